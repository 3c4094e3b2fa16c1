#include "shell/deep_links.h"

#include <gtest/gtest.h>

#include "fake_service.h"
#include "log_capture.h"
#include "windows_fixture.h"

namespace orv::app {
namespace {

TEST(AppPath, AcceptedExactlyAsGivenOrRefused) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"/dashboard", true},
      {"/dashboard/task-engine/tasks?x=1#y", true},
      {"/", true},
      {"/a%2F..%2Fb", true},
      {"/" + std::string(511, 'a'), true},
      {"/" + std::string(512, 'a'), false},
      {"", false},
      {"dashboard", false},
      {"//evil.example/x", false},
      {"/\\evil.example", false},
      {"/a\\b", false},
      {std::string("/a\0b", 4), false},
      {"/a\nb", false},
      {"/a\x1f", false},
      {"/a\x7f", false},
      {"/a\xC2\x85", false},   // U+0085
      {"/a\xC2\x9F", false},   // U+009F
      {"/a\xC2\xA0", true},    // U+00A0 is no control character
      {"/\xC3\xA4", true},
  };
  for (const auto& [path, accepted] : rows) {
    auto clean = sanitize_app_path(path);
    EXPECT_EQ(clean.has_value(), accepted) << path;
    if (clean) {
      EXPECT_EQ(*clean, path);
    }
  }
}

TEST(AppPath, NavigatingTheMainWindowCreatesItAndStaysOnTheAppOrigin) {
  // The app URL is the fake service's, so the main window's offline probes find it reachable.
  orv::test::FakeService service;
  test::WindowsApp w(service.url() + "/dashboard");
  w.on_main([&] { navigate_main_window(*w.app, "/dashboard/settings"); });
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.app->window("main")->url, service.url() + "/dashboard/settings");
  w.on_main([&] { navigate_main_window(*w.app, "//evil.example/x"); });
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.app->window("main")->url, service.url() + "/dashboard");
  EXPECT_TRUE(w.app->window("main")->visible);
}

TEST(DeepLinkPath, OpenLinksGiveTheirAcceptedPath) {
  const std::string long_path = "/" + std::string(511, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"orvanta://open?path=/dashboard/task-engine/tasks", "/dashboard/task-engine/tasks"},
      {"orvanta://open", "/dashboard"},
      {"orvanta://open?x=1", "/dashboard"},
      {"orvanta://open?", "/dashboard"},
      {"orvanta://open/?path=/a#fragment", "/a"},
      {"ORVANTA://open?path=/dashboard", "/dashboard"},
      {"orvanta://open?path=%2Fdashboard%2Fsettings", "/dashboard/settings"},
      {"orvanta://open?path=/a+b", "/a b"},
      {"orvanta://open?path=/%E2%82%AC", "/\xE2\x82\xAC"},
      {"orvanta://open?path=/%FF", "/\xEF\xBF\xBD"},  // invalid UTF-8 is replaced
      {"orvanta://open?path=/a&path=/b", "/a"},
      {"orvanta://open?path=/a&path=b", "/a"},
      {"orvanta://open?x=1&path=/b", "/b"},
      {"orvanta://open?path=" + long_path, long_path},
      // Refused: another host, scheme or no host at all.
      {"orvanta://OPEN?path=/dashboard", std::nullopt},
      {"orvanta://settings?path=/dashboard", std::nullopt},
      {"https://open?path=/dashboard", std::nullopt},
      {"orvanta:open?path=/dashboard", std::nullopt},
      {"orvanta:///open?path=/dashboard", std::nullopt},
      {"not a link", std::nullopt},
      {"", std::nullopt},
      // Refused: paths that break a rule.
      {"orvanta://open?path=a+b", std::nullopt},
      {"orvanta://open?path=", std::nullopt},
      {"orvanta://open?path=" + long_path + "a", std::nullopt},
      {"orvanta://open?path=//evil.example/x", std::nullopt},
      {"orvanta://open?path=/a%5Cb", std::nullopt},
      {"orvanta://open?path=/a%0Ab", std::nullopt},
      {"orvanta://open?path=b&path=/a", std::nullopt},
  };
  for (const auto& [link, expected] : rows) EXPECT_EQ(deep_link_path(link), expected) << link;
}

TEST(DeepLinkPath, OnlyTheFirstLaunchLinkCounts) {
  EXPECT_EQ(first_deep_link_path({}), std::nullopt);
  EXPECT_EQ(first_deep_link_path({"orvanta://open?path=/a", "orvanta://open?path=/b"}), "/a");
  EXPECT_EQ(first_deep_link_path({"https://example.com/", "orvanta://open?path=/b"}), std::nullopt);
}

// The application with the deep-link facility, its listener installed as the setup hook does.
struct DeepLinks : ::testing::Test {
  DeepLinks() {
    app.register_facility(platform::Facility::DeepLinks);
    app.deep_links().enable({"orvanta"});
  }
  std::string start() {
    std::string url;
    w.on_main([&] { url = start_deep_links(app); });
    return url;
  }
  void deliver(const std::string& payload) {
    app.deliver_deep_links(payload);
    ASSERT_TRUE(w.settle());
  }
  std::vector<std::string> warnings() { return logs.lines("ignored a link"); }

  orv::test::FakeService service;
  std::string app_url = service.url() + "/dashboard";
  test::WindowsApp w{app_url};
  platform::headless::HeadlessApp& app = *w.app;
  orv::test::LogCapture logs;
};

TEST_F(DeepLinks, TheLaunchLinksFirstOpenLinkIsWhereTheMainWindowStarts) {
  struct Row {
    const char* name;
    std::vector<std::string> links;
    std::string start;
  };
  const std::vector<Row> rows = {
      {"no links", {}, app_url},
      {"an open link", {"orvanta://open?path=/dashboard/settings"}, service.url() + "/dashboard/settings"},
      {"an open link with a query", {"orvanta://open?path=/dashboard/tasks%3Fid%3D7"}, service.url() + "/dashboard/tasks?id=7"},
      {"a first link that isn't an open link", {"orvanta://settings", "orvanta://open?path=/x"}, app_url},
      {"a refused path", {"orvanta://open?path=//evil.example/"}, app_url},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app.set_launch_urls(row.links);
    EXPECT_EQ(start(), row.start);
  }
  app.inject_failure("deep_links.launch_urls", "not available");
  EXPECT_EQ(start(), app_url);
  // At launch nothing is logged, whatever the link.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(DeepLinks, ALinkWhileRunningOpensItsPageInTheMainWindow) {
  start();
  // No main window yet: it is built at the link's page.
  deliver(R"(["orvanta://open?path=/dashboard/task-engine/tasks"])");
  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, service.url() + "/dashboard/task-engine/tasks");

  // A hidden main window is navigated, shown and focused.
  w.on_main([&] { (void)app.windows().hide("main"); });
  deliver(R"(["orvanta://open?path=%2Fdashboard%2Fsettings", "orvanta://open?path=/ignored"])");
  main = app.window("main");
  EXPECT_EQ(main->url, service.url() + "/dashboard/settings");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DeepLinks, ALinkThatIsntAnOpenLinkIsLoggedAndOpensNothing) {
  start();
  ASSERT_TRUE(create_main_window(app, app_url));
  ASSERT_TRUE(w.settle());
  w.on_main([&] { (void)app.windows().hide("main"); });
  auto before = app.window("main")->navigations;
  for (const char* payload : {
           R"(["orvanta://OPEN?path=/dashboard"])",
           R"(["orvanta://settings?path=/dashboard"])",
           R"(["orvanta://open?path=//evil.example/"])",
           R"(["https://example.com/"])",
           // Only the first link counts, even when a later one would be accepted.
           R"(["orvanta://open?path=a", "orvanta://open?path=/dashboard/settings"])",
       }) {
    SCOPED_TRACE(payload);
    std::size_t before_count = warnings().size();
    deliver(payload);
    ASSERT_EQ(warnings().size(), before_count + 1);
    EXPECT_EQ(warnings().back(), "ignored a link that isn't an orvanta://open link");
  }
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, "orvanta_desktop_lib");
    EXPECT_EQ(r.level, LogLevel::Warn);
  }
  EXPECT_EQ(app.window("main")->navigations, before);
  EXPECT_FALSE(app.window("main")->visible);
}

TEST_F(DeepLinks, APayloadThatCantBeReadIsIgnoredSilently) {
  start();
  const std::string huge = R"([")" + std::string(70 * 1024, 'a') + R"("])";
  for (const std::string& payload : std::vector<std::string>{"", "not json", "{}", "\"orvanta://open\"", "[]", "[1]", "[null]",
                                    R"([["orvanta://open"]])", R"(["orvanta://open", "not a URL"])",
                                    R"(["orvanta://open"] trailing)", huge}) {
    SCOPED_TRACE(payload.substr(0, 40));
    deliver(payload);
  }
  EXPECT_FALSE(app.window("main"));
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace orv::app
