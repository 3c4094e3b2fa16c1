#include "shell/notify.h"

#include "orv/log.h"
#include "shell/log_targets.h"

namespace orv::app {

void notify(platform::App& app, const std::string& title, const std::string& body) {
  // The facility may find the failure only later, on a thread of its own: logged the same way.
  auto failed = [](const std::string& error) { log_warn(kLogApp, "notification: {}", error); };
  if (auto shown = app.notifications().show(title, body, failed); !shown) failed(shown.error());
}

}  // namespace orv::app
