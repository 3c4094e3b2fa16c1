// The application's windows and Shell without the rest of start-up (no relay), for the tests of
// the bridge's host operations and commands one at a time: WindowsApp with the dialogs and
// notifications facilities, a gate that admits every call (the command handler's own checks are
// what these tests look at), the application's command handler, and an AppHost.
#pragma once

#include <memory>
#include <string>

#include "../shell/windows_fixture.h"
#include "bridge/app_host.h"
#include "fake_service.h"
#include "platform/local_pages.h"
#include "shell/app_windows.h"
#include "startup/app_commands.h"

namespace orv::app::test {

using platform::headless::Caller;
using platform::headless::EmittedEvent;
using platform::headless::Notification;
using namespace std::chrono_literals;

// The app URL is the fake service's, so the offline watch finds every app page reachable.
struct BridgeParts {
  explicit BridgeParts(bool loop_thread = false) : w(service.url() + "/dashboard", loop_thread) {
    w.app->register_facility(platform::Facility::Dialogs);
    w.app->register_facility(platform::Facility::Notifications);
    w.app->ipc().set_authority([](const platform::IpcAdmission&) { return std::optional<std::string>(); });
    w.app->ipc().set_invoke_handler(make_invoke_handler(*w.app, app_commands()));
    shell = w.app->state<Shell>();
    shell->set_tray_refresh([this] { ++tray_refreshes; });
  }
  ~BridgeParts() { host.reset(); }

  std::string page(const std::string& path = "/dashboard") const { return service.url() + path; }

  // A plain window at the URL, built as the test says (no handlers of the application).
  void plain_window(const std::string& label, const std::string& url) {
    w.on_main([&] {
      platform::WindowSpec plan;
      plan.label = label;
      plan.url = url;
      ASSERT_TRUE(w.app->windows().create(std::move(plan)));
    });
  }

  std::vector<std::string> payloads(const std::string& label, const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& e : w.app->received(label))
      if (e.event == event) out.push_back(e.payload);
    return out;
  }

  orv::test::FakeService service;
  WindowsApp w;
  platform::headless::HeadlessApp& app = *w.app;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<AppHost> host = std::make_shared<AppHost>(*w.app);
  std::atomic<int> tray_refreshes{0};
};

}  // namespace orv::app::test
