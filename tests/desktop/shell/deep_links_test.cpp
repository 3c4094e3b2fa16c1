#include "shell/deep_links.h"

#include <gtest/gtest.h>

#include "fake_service.h"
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
    if (clean) EXPECT_EQ(*clean, path);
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

}  // namespace
}  // namespace orv::app
