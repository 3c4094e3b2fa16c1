/*
 * Exercises the shell's window functions against a headless app whose app URL lies on a fake
 * service, so offline probes find it reachable. Tests build windows with create_main_window,
 * create_child_window, show_main_window and load_main_window. They then read back each window's
 * plan, URL and recorded requests, and the log records caught by LogCapture. Failures are set per
 * operation name with inject_failure and removed with clear_failure. Most tests end by asserting
 * w.settle().
 */
#include "shell/app_windows.h"

#include <gtest/gtest.h>

#include "fake_service.h"
#include "log_capture.h"
#include "shell/navigation.h"
#include "shell/windows_book.h"
#include "windows_fixture.h"

namespace orv::app {
namespace {

using platform::LogicalPosition;
using platform::LogicalSize;
using platform::Rgba;
using test::WindowsApp;

// The app URL is the fake service's, so every offline probe of these tests finds it reachable.
struct AppWindowsTest : ::testing::Test {
  // Members are built in declaration order: first the service, then the URL read from it, then the
  // app given that URL. Reordering them would read a member not yet built.
  orv::test::FakeService service;
  std::string app_url = service.url() + "/dashboard";
  WindowsApp w{app_url};
  // A reference into w, valid only as long as the fixture lives.
  platform::headless::HeadlessApp& app = *w.app;
  orv::test::LogCapture logs;
};

TEST_F(AppWindowsTest, MainAndChildWindowsAreBuiltWithTheirSettings) {
  ASSERT_TRUE(create_main_window(app, app_url));
  create_child_window(app, service.url() + "/api/export", true);
  create_child_window(app, service.url() + "/dashboard/tasks/7", false);
  ASSERT_TRUE(w.settle());

  auto main = app.window("main");
  ASSERT_TRUE(main);
  const auto& m = main->plan;
  EXPECT_EQ(m.title, "Orvanta");
  EXPECT_EQ(m.inner_size, (LogicalSize{1240, 820}));
  EXPECT_EQ(m.min_inner_size, (LogicalSize{760, 540}));
  EXPECT_TRUE(m.title_bar.transparent);
  EXPECT_TRUE(m.title_bar.title_hidden);
  EXPECT_EQ(m.title_bar.buttons_inset, (LogicalPosition{18, 14}));
  EXPECT_EQ(m.theme, platform::Theme::Dark);
  EXPECT_EQ(m.background, (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(m.webview.background, (Rgba{0, 0, 0, 255}));
  EXPECT_TRUE(m.persist_state);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->url, app_url);

  struct Child {
    std::string label;
    std::string url;
    double width;
  };
  // Children are numbered from 1 in creation order. The one created with true is 1000 wide and the
  // other 1100, both 760 tall, with a plain title bar and the default theme.
  for (const auto& c : {Child{"child-1", service.url() + "/api/export", 1000},
                        Child{"child-2", service.url() + "/dashboard/tasks/7", 1100}}) {
    SCOPED_TRACE(c.label);
    auto child = app.window(c.label);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->url, c.url);
    EXPECT_EQ(child->plan.title, "Orvanta");
    EXPECT_EQ(child->plan.inner_size, (LogicalSize{c.width, 760}));
    EXPECT_EQ(child->plan.min_inner_size, (LogicalSize{480, 360}));
    EXPECT_FALSE(child->plan.title_bar.transparent);
    EXPECT_EQ(child->plan.theme, platform::Theme::Default);
    EXPECT_EQ(child->plan.background, (Rgba{0, 0, 0, 255}));
    EXPECT_TRUE(child->plan.persist_state);
  }

  // Main and child windows carry the bridge script and every handler.
  for (const std::string label : {"main", "child-1"}) {
    SCOPED_TRACE(label);
    const auto webview = app.window(label)->plan.webview;
    ASSERT_EQ(webview.init_scripts.size(), 1u);
    // The one init script is built from the app URL and the window's own label, so it differs for
    // each window.
    EXPECT_EQ(webview.init_scripts[0], desktop_bridge_script(*Url::parse(app_url), label));
    EXPECT_TRUE(webview.on_navigation && webview.on_response && webview.on_new_window && webview.on_download &&
                webview.on_page_load);
  }
}

TEST_F(AppWindowsTest, ShowAndLoadMakeTheirRequestsInOrderAndCreateAMissingMainWindow) {
  // No main window: shown at the app URL, or loaded at the URL given.
  show_main_window(app);
  ASSERT_TRUE(app.window("main"));
  EXPECT_EQ(app.window("main")->url, app_url);
  app.close_window("main");
  load_main_window(app, service.url() + "/dashboard/settings");
  ASSERT_TRUE(app.window("main"));
  EXPECT_EQ(app.window("main")->url, service.url() + "/dashboard/settings");

  using Requests = std::vector<std::string>;
  // Keeps only the requests recorded from index from onward, leaving out those made while the
  // window was created.
  auto requests_after = [&](std::size_t from) {
    auto all = app.window("main")->requests;
    return Requests(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  std::size_t seen = app.window("main")->requests.size();
  show_main_window(app);
  // For an existing window, show asks in this order to unminimize, show and focus it.
  EXPECT_EQ(requests_after(seen), (Requests{"unminimize", "show", "set_focus"}));

  // A failing request doesn't stop the next ones.
  seen = app.window("main")->requests.size();
  // Even with unminimize set to fail, load records navigate, show and set_focus in that order, and
  // no log line mentions the main window.
  app.inject_failure("windows.unminimize", "not now");
  load_main_window(app, service.url() + "/dashboard/inbox");
  EXPECT_EQ(requests_after(seen), (Requests{"navigate " + service.url() + "/dashboard/inbox", "show", "set_focus"}));
  EXPECT_EQ(app.window("main")->url, service.url() + "/dashboard/inbox");
  ASSERT_TRUE(w.settle());
  EXPECT_TRUE(logs.lines("main window").empty());
}

TEST_F(AppWindowsTest, BuildFailuresAreLoggedAndDropped) {
  // While creation fails, both main-window attempts log at Error and the child at Warn, each
  // prefixed by its kind of window, and no window is left.
  app.inject_failure("windows.create", "no display");
  show_main_window(app);
  load_main_window(app, app_url);
  create_child_window(app, app_url, false);
  EXPECT_TRUE(app.windows().labels().empty());
  std::vector<std::pair<LogLevel, std::string>> lines;
  for (const auto& r : logs.records())
    if (r.target == "orvanta_desktop_lib::windows") lines.emplace_back(r.level, r.text);
  EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, std::string>>{{LogLevel::Error, "main window: no display"},
                                                                  {LogLevel::Error, "main window: no display"},
                                                                  {LogLevel::Warn, "child window: no display"}}));
  // The failed child took its number all the same.
  app.clear_failure("windows.create");
  // The failed child still used number 1, so the next child is child-2.
  create_child_window(app, app_url, false);
  EXPECT_TRUE(app.window("child-2"));
}

TEST_F(AppWindowsTest, ChildWindowsAndPopupsShareOneNumberSequence) {
  ASSERT_TRUE(create_main_window(app, app_url));
  create_child_window(app, app_url, false);
  // A sign-in popup asked for by the main window's page takes the next number.
  HandlerContext main_context{&app, "main", AppOrigin::of(*Url::parse(app_url)), WindowKind::Main};
  // Popups draw on the same counter as child windows, so the sequence runs child-1, popup-2,
  // child-3.
  EXPECT_EQ(on_new_window(main_context, "https://accounts.google.com/o/oauth2/auth", {}), "popup-2");
  create_child_window(app, app_url, false);
  EXPECT_TRUE(app.window("child-1"));
  EXPECT_TRUE(app.window("child-3"));
  ASSERT_TRUE(w.settle());
}

TEST_F(AppWindowsTest, ClosingAChildWindowEndsItsWatchButClosingTheMainWindowDoesNot) {
  ASSERT_TRUE(create_main_window(app, app_url));
  create_child_window(app, app_url, false);
  // Watches are kept by label. Closing child-1 removes its watch, but the main watch is still
  // there after main closes.
  auto book = windows_book(app);
  ASSERT_TRUE(book->watches.find("main"));
  ASSERT_TRUE(book->watches.find("child-1"));
  app.close_window("child-1");
  EXPECT_FALSE(book->watches.find("child-1"));
  app.close_window("main");
  EXPECT_TRUE(book->watches.find("main"));
  ASSERT_TRUE(w.settle());
}

TEST_F(AppWindowsTest, WindowStateIsKeptForMainAndChildWindowsOnly) {
  ASSERT_TRUE(create_main_window(app, app_url));
  ASSERT_TRUE(w.create_quick_ask());
  for (const std::string label : {"main", "quick-ask"}) {
    // Both windows are moved and closed, then made again. Only main comes back at the saved
    // position; quick-ask has none.
    app.move_window(label, {300, 200});
    app.close_window(label);
  }
  ASSERT_TRUE(create_main_window(app, app_url));
  ASSERT_TRUE(w.create_quick_ask());
  EXPECT_EQ(app.window("main")->position, (LogicalPosition{300, 200}));
  EXPECT_EQ(app.window("quick-ask")->position, std::nullopt);
  ASSERT_TRUE(w.settle());
}

}  // namespace
}  // namespace orv::app
