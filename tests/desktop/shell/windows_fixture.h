// An application with Shell for a given app URL, for the tests of the app windows, the navigation
// policy, the offline watch and downloads. The opener and window-state persistence are registered
// (its file under a temporary folder); the clock is a fake one.
//
// Driven on the test's own thread by default: handlers run inline and settle() runs what they
// posted and waits for the background tasks. With a loop thread, the loop runs as the main thread
// and every window call of the test is posted to it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "fake_clock.h"
#include "log_capture.h"
#include "platform/headless/headless_app.h"
#include "shell/app_windows.h"
#include "shell/background_tasks.h"
#include "shell/offline_watch.h"
#include "shell/quick_ask.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "shell/webview_config.h"
#include "temp_dir.h"
#include "orv/url.h"

namespace orv::app::test {

class WindowsApp {
 public:
  explicit WindowsApp(const std::string& app_url, bool loop_thread = false) {
    platform::headless::HeadlessOptions options;
    options.root = root.path();
    options.clock = clock;
    app = std::make_unique<platform::headless::HeadlessApp>(options);
    app->register_facility(platform::Facility::Opener);
    app->register_facility(platform::Facility::WindowState);
    app->window_state().enable(platform::kStateAll, root.path() / "config" / ".window-state.json");
    auto url = Url::parse(app_url);
    if (!url) throw std::runtime_error("not a URL: " + app_url);
    app->manage(std::make_shared<Shell>(*url, SettingsStore::load(root.path() / "config")));
    // As the application does: closing the last window doesn't end it.
    auto keep_running = [](platform::App&, platform::RunEvent& event) {
      if (event.kind == platform::RunEvent::Kind::ExitRequested && !event.exit_code) event.prevent_exit();
    };
    if (loop_thread) {
      loop = std::jthread([this, keep_running] { app->run(nullptr, keep_running); });
      while (app->main_thread().is_main_thread()) std::this_thread::yield();
    } else {
      app->set_run_event_handler(keep_running);
    }
  }
  ~WindowsApp() {
    if (loop.joinable()) {
      app->request_exit(0);
      loop.join();
    }
    app.reset();
  }
  WindowsApp(const WindowsApp&) = delete;
  WindowsApp& operator=(const WindowsApp&) = delete;

  // Runs what the handlers posted and waits for the background tasks, until neither has work.
  bool settle() {
    auto tasks = background_tasks(*app);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!app->pump_until_idle()) return false;
      if (tasks->wait_idle(std::chrono::milliseconds(5)) && app->pump_until_idle() &&
          tasks->wait_idle(std::chrono::milliseconds(0)))
        return true;
    }
    return false;
  }

  // Runs f on the main thread (inline, or posted to the loop and waited for).
  template <class F>
  void on_main(F f) {
    (void)platform::run_query(app->main_thread(), [&]() -> platform::Result<bool> {
      f();
      return true;
    });
  }

  // The quick ask window as the application builds it (at the chat page), shown or not.
  platform::Result<void> create_quick_ask(bool visible = true) {
    platform::Result<void> created;
    on_main([&] {
      created = create_quick_ask_window(*app);
      if (created && visible) (void)app->windows().show(std::string(kQuickAskWindow));
    });
    return created;
  }

  orv::test::TempDir root;
  std::shared_ptr<orv::test::FakeClock> clock = std::make_shared<orv::test::FakeClock>();
  std::unique_ptr<platform::headless::HeadlessApp> app;
  std::jthread loop;
};

}  // namespace orv::app::test
