/*
 * Tests the quick-ask window: it is built hidden on its first toggle, placed at the centre of the
 * monitor under the pointer and then shown and focused. A shortcut press toggles it and a release
 * does not. Losing focus hides it. Showing it again goes back to the chat only if the window left
 * it, and its own page can hide it through a command that checks the caller. The fixture drives a
 * headless app through `toggle()`, which runs on the main thread and waits for the app to settle,
 * so each assertion sees finished effects.
 */
#include "shell/quick_ask.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "../bridge/running_app.h"
#include "bridge/commands.h"
#include "fake_service.h"
#include "log_capture.h"
#include "startup/shortcuts.h"
#include "windows_fixture.h"

namespace orv::app {
namespace {

using platform::LogicalPosition;
using platform::LogicalRect;
using platform::LogicalSize;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::ShortcutState;
using platform::WindowEffect;
using platform::headless::Caller;
using test::WindowsApp;

const std::string kLabel = "quick-ask";

// The app URL is the fake service's, so every offline probe finds it reachable.
struct QuickAskTest : ::testing::Test {
  // The constructor body runs after every member is built, so `app` is already bound. One 1440x900
  // monitor at scale 1 gives the default centre (380, 190) that several tests expect.
  QuickAskTest() {
    app.register_facility(platform::Facility::GlobalShortcuts);
    app.register_facility(platform::Facility::Notifications);
    app.set_monitors({Monitor{"Built-in", {0, 0}, {1440, 900}, 1.0}});
    app.set_cursor(PhysicalPosition{700, 400});
  }
  // Toggling through `on_main` matches how the shortcut handler calls it. `settle()` must succeed
  // before any window state is read, or the show and focus requests may still be pending.
  void toggle() {
    w.on_main([&] { toggle_quick_ask(app); });
    ASSERT_TRUE(w.settle());
  }
  // Checks that the window exists before reading it, so this returns false before the first build
  // instead of dereferencing nothing.
  bool visible() { return app.window(kLabel) && app.window(kLabel)->visible; }

  // Member order matters: `app_url` and `chat_url` read `service.url()`, and `w` reads `app_url`,
  // so the service must be declared first.
  orv::test::FakeService service;
  std::string app_url = service.url() + "/dashboard";
  std::string chat_url = service.url() + "/dashboard/task-engine/chat";
  WindowsApp w{app_url};
  platform::headless::HeadlessApp& app = *w.app;
  orv::test::LogCapture logs;
};

TEST_F(QuickAskTest, IsBuiltOnFirstUseWithItsSettingsThenShownFocusedOnTheChat) {
  EXPECT_FALSE(app.window(kLabel));
  toggle();

  auto window = app.window(kLabel);
  ASSERT_TRUE(window);
  const auto& plan = window->plan;
  EXPECT_EQ(plan.title, "Quick ask");
  EXPECT_EQ(plan.url, chat_url);
  EXPECT_EQ(plan.inner_size, (LogicalSize{680, 520}));
  EXPECT_TRUE(plan.resizable);
  EXPECT_FALSE(plan.visible);  // built hidden, shown once placed
  EXPECT_FALSE(plan.decorations);
  EXPECT_TRUE(plan.transparent);
  EXPECT_TRUE(plan.always_on_top);
  EXPECT_TRUE(plan.shadow);
  EXPECT_EQ(plan.effects, (std::vector<WindowEffect>{WindowEffect::HudWindow, WindowEffect::Acrylic}));
  EXPECT_EQ(plan.corner_radius, 14);
  EXPECT_FALSE(plan.persist_state);
  EXPECT_TRUE(plan.webview.transparent);
  ASSERT_EQ(plan.webview.init_scripts.size(), 1u);
  EXPECT_EQ(plan.webview.init_scripts[0], desktop_bridge_script(*Url::parse(app_url), kLabel));
  EXPECT_TRUE(plan.webview.on_navigation && plan.webview.on_response && plan.webview.on_new_window &&
              plan.webview.on_download && plan.webview.on_page_load);

  EXPECT_EQ(window->url, chat_url);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  // Centred on the 1440x900 monitor: x = (1440 - 680) / 2 = 380 and y = (900 - 520) / 2 = 190.
  EXPECT_EQ(window->position, (LogicalPosition{380, 190}));
  EXPECT_EQ(window->requests, (std::vector<std::string>{"show", "set_focus"}));
}

// Each press must settle before the next one. Otherwise two presses could merge into one toggle
// and the visibility checks would test the wrong state.
TEST_F(QuickAskTest, TheShortcutTogglesOnEachPressAndNeverOnTheRelease) {
  w.on_main([&] { register_quick_ask_shortcut(app); });
  auto press = [&](ShortcutState state) {
    ASSERT_TRUE(app.press_shortcut("Alt+Space", state));
    ASSERT_TRUE(w.settle());
  };
  press(ShortcutState::Pressed);
  EXPECT_TRUE(visible());
  press(ShortcutState::Released);
  EXPECT_TRUE(visible());
  press(ShortcutState::Pressed);
  EXPECT_FALSE(visible());
  press(ShortcutState::Released);
  EXPECT_FALSE(visible());
  press(ShortcutState::Pressed);
  EXPECT_TRUE(visible());
  // The window is built once and afterwards only hidden and shown.
  EXPECT_EQ(app.window(kLabel)->navigations, (std::vector<std::string>{chat_url}));
}

TEST_F(QuickAskTest, ItIsCentredOnTheMonitorUnderThePointer) {
  const Monitor built_in{"Built-in", {0, 0}, {1440, 900}, 1.0};
  const Monitor retina{"Retina", {0, 0}, {2880, 1800}, 2.0};
  const Monitor right{"Right", {1440, 0}, {1920, 1080}, 1.0};
  const Monitor left_odd{"Left", {-1441, 0}, {1441, 901}, 1.0};
  const Monitor narrow{"Narrow", {0, 0}, {600, 900}, 1.0};
  const Monitor tiny{"Tiny", {100, 50}, {500, 300}, 1.0};
  const Monitor scaled_right{"Scaled", {2880, 0}, {3840, 2160}, 2.0};
  struct Row {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<PhysicalPosition> cursor;
    LogicalPosition expected;
  };
  // Worked rows: on "Right", x = 1440 + (1920 - 680) / 2 = 2060 and y = (1080 - 520) / 2 = 280. At
  // scale 2, physical sizes are halved first, so 2880x1800 acts as 1440x900. On "Left", x = -1441
  // + 761 / 2 = -1060.5, which becomes -1061, and y = 381 / 2 = 190.5, which becomes 191. A
  // monitor smaller than the window puts it at that monitor's origin.
  const std::vector<Row> rows = {
      {"one monitor", {built_in}, PhysicalPosition{10, 10}, {380, 190}},
      {"scale 2: logical points", {retina}, PhysicalPosition{10, 10}, {380, 190}},
      {"the pointer's monitor, not the primary", {built_in, right}, PhysicalPosition{2000, 500}, {1440 + 620, 280}},
      {"a second monitor at scale 2", {retina, scaled_right}, PhysicalPosition{3000, 10}, {1440 + 620, 280}},
      {"halves round away from zero", {built_in, left_odd}, PhysicalPosition{-5, 5}, {-1061, 191}},
      {"narrower than the window: at its left edge", {narrow}, PhysicalPosition{5, 5}, {0, 190}},
      {"smaller both ways: at its top-left corner", {tiny}, PhysicalPosition{200, 100}, {100, 50}},
      {"pointer on no monitor: the primary", {built_in, right}, PhysicalPosition{-500, -500}, {380, 190}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app.set_monitors(row.monitors, 0);
    app.set_cursor(row.cursor);
    toggle();  // shown and placed
    EXPECT_EQ(app.window(kLabel)->position, row.expected);
    // Hiding between rows makes the next row's toggle a fresh show, which places the window again
    // for that row's monitors.
    toggle();  // hidden again
    ASSERT_FALSE(visible());
  }
}

// The window was first placed at (380, 190) on the default monitor. After the monitor list changes
// to "Right" only and the cursor becomes unreadable, it stays there, because without a pointer
// nothing is placed.
TEST_F(QuickAskTest, WithoutAMonitorAreaTheWindowKeepsItsPlace) {
  toggle();
  toggle();
  // The pointer can't be read: nothing is placed, the window still shows.
  app.set_monitors({Monitor{"Right", {1440, 0}, {1920, 1080}, 1.0}});
  app.set_cursor(std::nullopt);
  toggle();
  EXPECT_TRUE(visible());
  EXPECT_EQ(app.window(kLabel)->position, (LogicalPosition{380, 190}));
}

TEST(QuickAskGeometry, SizeIsTheOuterSizeInPointsOrTheDefault) {
  using R = platform::Result<PhysicalSize>;
  using S = platform::Result<double>;
  // 1360x1040 physical at scale 2 is 680x520 points. If either the size or the scale fails, the
  // 680x520 default is used.
  EXPECT_EQ(quick_ask_size(R(PhysicalSize{1360, 1040}), S(2.0)), (LogicalSize{680, 520}));
  EXPECT_EQ(quick_ask_size(R(PhysicalSize{900, 600}), S(1.0)), (LogicalSize{900, 600}));
  EXPECT_EQ(quick_ask_size(R(platform::fail("gone")), S(2.0)), (LogicalSize{680, 520}));
  EXPECT_EQ(quick_ask_size(R(PhysicalSize{900, 600}), S(platform::fail("gone"))), (LogicalSize{680, 520}));
  // An area whose extent can't be compared keeps the window's extent.
  double nan = std::numeric_limits<double>::quiet_NaN();
  // Any comparison with NaN is false, so the width check cannot fall back to the left edge and x
  // stays NaN. y is still (900 - 520) / 2 = 190.
  auto p = quick_ask_position(LogicalRect{0, 0, nan, 900}, {680, 520});
  EXPECT_TRUE(std::isnan(p.x));
  EXPECT_EQ(p.y, 190);
}

TEST_F(QuickAskTest, ShowingAgainReturnsToTheChatOnlyWhenTheWindowLeftIt) {
  struct Row {
    const char* name;
    std::optional<std::string> page;  // none: the URL can't be read
    bool back_to_chat;
  };
  const std::vector<Row> rows = {
      {"a chat the person had open", chat_url + "/thread/42?x=1", false},
      {"the chat itself", chat_url, false},
      {"another page of the app", service.url() + "/dashboard/settings", true},
      {"the chat path on another origin", "https://elsewhere.example/dashboard/task-engine/chat", true},
      {"a blank page", "about:blank", true},
      {"an unreadable URL", std::nullopt, true},
  };
  // The first toggle builds and shows the window. Each row then hides it, sets the page, and shows
  // it again.
  toggle();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    toggle();
    ASSERT_FALSE(visible());
    // The chat check compares origin as well as path: a sub-page of the chat stays, while the same
    // path on another origin goes back.
    if (row.page) {
      app.set_page_url(kLabel, *row.page);
    } else {
      app.set_page_url(kLabel, chat_url + "/thread/1");
      // The URL read fails for this row only. It is cleared right after the show, so later rows
      // read URLs normally. An unreadable URL counts as having left the chat.
      app.inject_failure("windows.url:quick-ask", "no page");
    }
    std::size_t before = app.window(kLabel)->requests.size();
    toggle();
    app.clear_failure("windows.url:quick-ask");
    auto window = app.window(kLabel);
    ASSERT_TRUE(window->visible);
    // Only the requests made by this showing are kept, so `front()` is the first thing this show
    // asked for.
    std::vector<std::string> made(window->requests.begin() + static_cast<std::ptrdiff_t>(before), window->requests.end());
    EXPECT_EQ(made.front() == "navigate " + chat_url, row.back_to_chat) << made.front();
    EXPECT_EQ(window->url, row.back_to_chat ? chat_url : row.page.value_or(chat_url + "/thread/1"));
  }
}

// Focusing the main window hides quick ask. The next show is placed by the pointer at (2000, 10)
// on "Right": 1440 + 620 = 2060 and y = 280.
TEST_F(QuickAskTest, LosingTheFocusHidesItAndTheNextToggleShowsItOnThePointersMonitor) {
  ASSERT_TRUE(create_main_window(app, app_url));
  toggle();
  ASSERT_TRUE(visible());
  // The person clicks into the main window.
  w.on_main([&] { (void)app.windows().set_focus("main"); });
  ASSERT_TRUE(w.settle());
  EXPECT_FALSE(visible());

  app.set_monitors({Monitor{"Built-in", {0, 0}, {1440, 900}, 1.0}, Monitor{"Right", {1440, 0}, {1920, 1080}, 1.0}});
  app.set_cursor(PhysicalPosition{2000, 10});
  toggle();
  EXPECT_TRUE(visible());
  EXPECT_EQ(app.window(kLabel)->position, (LogicalPosition{2060, 280}));

  // Clicking into another application.
  app.focus_window(kLabel, false);
  ASSERT_TRUE(w.settle());
  EXPECT_FALSE(visible());
}

// A failed build leaves no window and logs one line under the windows target. Once the failure is
// cleared, the next toggle builds again.
TEST_F(QuickAskTest, AFailedBuildIsLoggedAndTheNextToggleTriesAgain) {
  app.inject_failure("windows.create:quick-ask", "no display");
  toggle();
  EXPECT_FALSE(app.window(kLabel));
  EXPECT_EQ(logs.lines("quick ask: "), (std::vector<std::string>{"quick ask: no display"}));
  for (const auto& r : logs.records()) {
    if (r.text.starts_with("quick ask: ")) {
      EXPECT_EQ(r.target, "orvanta_desktop_lib::windows");
    }
  }

  app.clear_failure("windows.create:quick-ask");
  toggle();
  EXPECT_TRUE(visible());
}

TEST_F(QuickAskTest, ThePageHidesItsOwnWindowOnly) {
  ASSERT_TRUE(create_main_window(app, app_url));
  // The platform's gate admits every call: the command's own caller check is under test.
  app.ipc().set_authority([](const platform::IpcAdmission&) { return std::optional<std::string>(); });
  app.ipc().set_invoke_handler(make_invoke_handler(app, quick_ask_commands()));
  toggle();
  ASSERT_TRUE(visible());

  struct Row {
    const char* name;
    Caller caller;
    std::optional<std::string> error;  // none: null, and the window is hidden
  };
  // Only quick ask's own page on the app origin passes. The main window, a foreign origin and an
  // unreadable URL are all refused and leave the window visible.
  const std::vector<Row> rows = {
      {"the main window on the app origin", Caller("main"), "Not allowed."},
      {"quick ask on another origin", Caller(kLabel).at("https://elsewhere.example/x"), "Not allowed."},
      {"quick ask with an unreadable URL", Caller(kLabel).at(std::nullopt), "Not allowed."},
      {"quick ask's own page", Caller(kLabel), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // `wait()` blocks until the command answers, so visibility is read after the hide has run.
    auto answer = app.call(row.caller, "quick_ask_hide").wait();
    ASSERT_TRUE(answer);
    if (row.error) {
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->error_text(), *row.error);
      EXPECT_TRUE(visible());
    } else {
      EXPECT_TRUE(answer->ok);
      EXPECT_EQ(answer->body, "null");
      EXPECT_FALSE(visible());
    }
  }
}

// Runs the full application, so the command's permissions are the real ones, not those of the stub
// gate used above.
TEST(QuickAskInTheApplication, ItsPageHidesItAndNoOtherWindowsPageMay) {
  test::RunningApp r;
  r.start();
  // The press is sent only after both shortcuts are registered. An earlier press could find no
  // handler and the window would never show.
  ASSERT_TRUE(orv::test::eventually([&] { return r.app->registered_shortcuts().size() == 2; }));
  ASSERT_TRUE(r.app->press_shortcut("Alt+Space", ShortcutState::Pressed));
  ASSERT_TRUE(r.app->pump_until_idle());
  ASSERT_TRUE(r.app->window(kLabel)->visible);

  // The main window's page isn't granted the command at all.
  auto refused = r.call("main", "quick_ask_hide");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_TRUE(r.app->window(kLabel)->visible);

  auto hidden = r.call(kLabel, "quick_ask_hide");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->ok) << hidden->body;
  EXPECT_EQ(hidden->body, "null");
  // The hide is only requested by the command, so the app is pumped before the window is checked.
  ASSERT_TRUE(r.app->pump_until_idle());
  EXPECT_FALSE(r.app->window(kLabel)->visible);
}

}  // namespace
}  // namespace orv::app
