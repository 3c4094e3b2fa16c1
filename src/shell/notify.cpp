#include "shell/notify.h"

#include "orv/log.h"
#include "shell/log_targets.h"

namespace orv::app {

void notify(platform::App& app, const std::string& title, const std::string& body) {
  if (auto shown = app.notifications().show(title, body); !shown)
    log_warn(kLogApp, "notification: {}", shown.error());
}

}  // namespace orv::app
