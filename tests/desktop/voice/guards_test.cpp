#include "voice/guards.h"

#include <gtest/gtest.h>

#include "voice_fixture.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::VoiceApp;

TEST(OverlayGuards, TheOverlayShowsOnlyItsPagesAndSendsTheServicesOthersToTheMainWindow) {
  enum Where { App, OtherPort, OtherScheme, AsIs };
  struct Row {
    Where where;
    const char* url;
    bool loads;
    bool to_main;
  };
  const std::vector<Row> rows = {
      {App, "/overlay/voice", true, false},
      {App, "/overlay/voice?session=1#top", true, false},
      {App, "/overlay/voice/call", true, false},
      {App, "/overlay/other", true, false},
      {App, "/overlay/", true, false},
      {App, "/overlay", false, true},
      {App, "/OVERLAY/voice", false, true},
      {App, "/dashboard/settings", false, true},
      {App, "/overlay/../dashboard/settings", false, true},
      {OtherPort, "/overlay/voice", false, false},
      {OtherScheme, "/overlay/voice", false, false},
      {AsIs, "https://evil.example/overlay/voice", false, false},
      {AsIs, "about:blank", true, false},
      {AsIs, "data:text/html,<script>alert(1)</script>", true, false},
      {AsIs, "blob:https://evil.example/6f1c", true, false},
      {AsIs, "orv-app://local/voice.html", false, false},
      {AsIs, "file:///etc/passwd", false, false},
      {AsIs, "javascript:alert(1)", false, false},
      {AsIs, "not a url", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    VoiceApp v;
    std::string url = row.where == App         ? v.url(row.url)
                      : row.where == OtherPort   ? v.other_port(row.url)
                      : row.where == OtherScheme ? v.other_scheme(row.url)
                                                 : std::string(row.url);
    v.command(VoiceCommand::Start{VoiceSource::Tray});
    v.page_ready();
    v.publish(R"({"phase":"live"})");
    EXPECT_EQ(v.app->load_page("voice", url), row.loads);
    v.settle();
    v.settle();
    if (row.to_main) {
      // The page opens in the main window and the overlay is closed, its call with it.
      EXPECT_EQ(v.app->window("main")->url, url);
      EXPECT_TRUE(v.app->window("main")->visible);
      EXPECT_FALSE(v.app->window("voice"));
      EXPECT_EQ(voice_snapshot(*v.shell), VoiceSnapshot{});
    } else {
      EXPECT_EQ(v.app->window("main")->url, v.url("/dashboard"));
      EXPECT_TRUE(v.app->window("voice"));
      EXPECT_EQ(voice_snapshot(*v.shell).phase, VoicePhase::Live);
    }
  }
}

TEST(OverlayGuards, TheMicrophoneOnlyForTheServicesPageAndTheCameraNever) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  struct Row {
    std::optional<std::string> page;  // none: the URL can't be read
    bool microphone, camera, granted;
  };
  const std::vector<Row> rows = {
      {v.url("/overlay/voice"), true, false, true},
      {v.url("/overlay/voice"), false, true, false},
      {v.url("/overlay/voice"), true, true, false},
      {"data:text/html,<audio>", true, false, false},
      {v.other_port("/overlay/voice"), true, false, false},
      {"orv-app://local/voice.html", true, false, false},
      {std::nullopt, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page.value_or("(unreadable)"));
    v.app->clear_failure("windows.url:voice");
    if (row.page)
      v.app->set_page_url("voice", *row.page);
    else
      v.app->inject_failure("windows.url:voice", "gone");
    EXPECT_EQ(v.app->request_media("voice", row.microphone, row.camera), row.granted);
  }
}

}  // namespace
}  // namespace orv::app::voice
