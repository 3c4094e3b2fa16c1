// An application with Shell for the voice overlay's tests: the headless backend on a main thread
// of its own (so that background tasks' queries are answered as in the application), the panels,
// opener and window-state facilities, a fake clock, a main window on the app origin, two
// monitors, and the application's command handler behind an authority that admits every call (the
// caller checks under test are the commands' own). The app URL is a fake service's on
// 127.0.0.1, so that the main window's offline probes find it reachable.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_service.h"
#include "platform/headless/headless_app.h"
#include "shell/app_windows.h"
#include "shell/background_tasks.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "startup/app_commands.h"
#include "temp_dir.h"
#include "voice/controller.h"

namespace orv::app::voice::test {

using namespace std::chrono_literals;
using orv::test::eventually;
using platform::headless::Caller;
using platform::headless::HeadlessApp;

inline constexpr const char* kVoiceHtml = "orv-app://local/voice.html";

// Two monitors side by side: "Built-in" (1440 x 900 points at 2x) and "Studio" (2560 x 1440 at 1x).
inline std::vector<platform::Monitor> two_monitors() {
  return {platform::Monitor{"Built-in", {0, 0}, {2880, 1800}, 2.0},
          platform::Monitor{"Studio", {2880, 0}, {2560, 1440}, 1.0}};
}

class VoiceApp {
 public:
  explicit VoiceApp(bool with_main_window = true) {
    platform::headless::HeadlessOptions options;
    options.root = root.path();
    options.clock = clock;
    app = std::make_unique<HeadlessApp>(options);
    for (auto f : {platform::Facility::Opener, platform::Facility::WindowState, platform::Facility::Panels})
      app->register_facility(f);
    app->window_state().enable(platform::kStateAll, root.path() / "config" / ".window-state.json");
    app->manage(std::make_shared<Shell>(*Url::parse(url("/dashboard")), SettingsStore::load(root.path() / "config")));
    shell = app->state<Shell>();
    shell->set_tray_refresh([this] { tray_refreshes.fetch_add(1); });
    app->ipc().set_authority([](const platform::IpcAdmission&) { return std::optional<std::string>(); });
    app->ipc().set_invoke_handler(make_invoke_handler(*app, app_commands()));
    app->set_monitors(two_monitors(), 0);
    app->set_cursor(platform::PhysicalPosition{100, 100});
    auto keep_running = [](platform::App&, platform::RunEvent& event) {
      if (event.kind == platform::RunEvent::Kind::ExitRequested && !event.exit_code) event.prevent_exit();
    };
    loop = std::jthread([this, keep_running] { app->run(nullptr, keep_running); });
    while (app->main_thread().is_main_thread()) std::this_thread::yield();
    if (with_main_window) {
      on_main([&] { EXPECT_TRUE(create_main_window(*app, url("/dashboard"))); });
      app->subscribe("main", "voice://state");
      app->subscribe("main", "wakeword://status");
      app->subscribe("main", "voice://navigate");
    }
  }
  ~VoiceApp() {
    app->request_exit(0);
    loop.join();
    app.reset();
  }
  VoiceApp(const VoiceApp&) = delete;
  VoiceApp& operator=(const VoiceApp&) = delete;

  // A URL on the app origin, and on the same host with another port or scheme.
  std::string url(const std::string& path) const { return service.url() + path; }
  std::string other_port(const std::string& path) const { return "http://127.0.0.1:1" + path; }
  std::string other_scheme(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(service.port()) + path;
  }

  // Runs f on the main thread and waits for it.
  template <class F>
  void on_main(F f) {
    (void)platform::run_query(app->main_thread(), [&]() -> platform::Result<bool> {
      f();
      return true;
    });
  }
  // Waits until n waits of that length have begun on the clock (so that advancing it ends them).
  bool sleeps_begun(std::chrono::milliseconds length, std::size_t n) {
    return eventually([&] {
      auto sleeps = clock->sleeps();
      return static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), length)) >= n;
    });
  }

  // Waits until the main thread has run everything posted so far (and what that posted).
  void settle() { ASSERT_TRUE(app->pump_until_idle()); }

  // A command as the tray, the shortcut or a window event would send it, on the main thread.
  void command(VoiceCommand c) {
    on_main([&] { handle_voice_command(*app, c); });
    settle();
  }

  // The overlay page's calls, as the window "voice" on its page.
  platform::IpcAnswer overlay_call(const std::string& name, Json args = Json::object()) {
    auto answer = app->call(Caller("voice"), name, std::move(args)).wait();
    settle();
    return answer.value_or(platform::IpcAnswer{false, "\"no answer\""});
  }
  platform::IpcAnswer main_call(const std::string& name, Json args = Json::object()) {
    auto answer = app->call(Caller("main"), name, std::move(args)).wait();
    settle();
    return answer.value_or(platform::IpcAnswer{false, "\"no answer\""});
  }
  // The overlay's page loaded and reporting ready (the window exists once a start asked for it).
  void page_ready() {
    ASSERT_TRUE(app->window("voice").has_value());
    app->subscribe("voice", "voice-overlay://command");
    auto answer = overlay_call("voice_overlay_ready");
    ASSERT_TRUE(answer.ok) << answer.body;
  }
  void publish(const std::string& snapshot_json) {
    auto answer = overlay_call("voice_overlay_publish", Json{{"snapshot", Json::parse(snapshot_json)}});
    ASSERT_TRUE(answer.ok) << answer.body;
  }

  std::vector<std::string> payloads(const std::string& label, const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& e : app->received(label))
      if (e.event == event) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> page_commands() const { return payloads("voice", "voice-overlay://command"); }
  std::vector<std::string> states() const { return payloads("main", "voice://state"); }
  // What was sent to the main window, also while its page wasn't listening (a page just loaded).
  std::vector<std::string> sent_states() const {
    std::vector<std::string> out;
    for (const auto& e : app->emitted())
      if (e.label == "main" && e.event == "voice://state") out.push_back(e.payload);
    return out;
  }
  bool panel_visible() const {
    auto w = app->window("voice");
    return w && w->visible;
  }

  orv::test::FakeService service;
  orv::test::TempDir root;
  std::shared_ptr<orv::test::FakeClock> clock = std::make_shared<orv::test::FakeClock>();
  std::unique_ptr<HeadlessApp> app;
  std::shared_ptr<Shell> shell;
  std::atomic<int> tray_refreshes{0};
  std::jthread loop;
};

}  // namespace orv::app::voice::test
