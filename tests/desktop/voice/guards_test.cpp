/*
 * Tests the voice overlay's guards on what its window may load and use. Each case starts a call
 * from the tray, marks the page ready and publishes a live phase, then loads a page or frame, or
 * asks for media, in the "voice" window. It checks three things: what the load or request returns,
 * whether the main window took the URL, and whether the call and its overlay survived. A refusal
 * that hands the page to the main window closes the overlay and resets the call; any other refusal
 * leaves everything as it was.
 */
#include "voice/guards.h"

#include <gtest/gtest.h>

#include "voice_fixture.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::VoiceApp;

TEST(OverlayGuards, TheOverlayShowsOnlyItsPagesAndSendsTheServicesOthersToTheMainWindow) {
  // App builds the URL on the service's own origin through v.url; OtherPort and OtherScheme change
  // one part of that origin; AsIs takes the string unchanged.
  enum Where { App, OtherPort, OtherScheme, AsIs };
  struct Row {
    Where where;
    const char* url;
    bool loads;
    // to_main is set only on refused rows: the URL goes to the main window and the overlay closes
    // with its call. A refused row without it just stays where it was.
    bool to_main;
  };
  // Only paths under "/overlay/" with the slash load, matched case by case, so "/overlay",
  // "/OVERLAY/voice" and a ".." escape go to main. about:, data: and blob: pages load, and any
  // other origin or scheme is refused without reaching main.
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
    // A fresh app per row, because a to_main row closes the overlay and would spoil the rows after
    // it.
    VoiceApp v;
    std::string url = row.where == App         ? v.url(row.url)
                      : row.where == OtherPort   ? v.other_port(row.url)
                      : row.where == OtherScheme ? v.other_scheme(row.url)
                                                 : std::string(row.url);
    v.command(VoiceCommand::Start{VoiceSource::Tray});
    v.page_ready();
    // With the call live, a close shows up as the snapshot falling back to its default.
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
      // "/dashboard" is the main window's first page; kept rows must never navigate it.
      EXPECT_EQ(v.app->window("main")->url, v.url("/dashboard"));
      EXPECT_TRUE(v.app->window("voice"));
      EXPECT_EQ(voice_snapshot(*v.shell).phase, VoicePhase::Live);
    }
  }
}

// A frame inside the overlay's page is held to the same pages, but refusing one never closes the
// overlay nor moves the main window.
TEST(OverlayGuards, AFrameInTheOverlayIsRefusedWithoutClosingIt) {
  struct Row {
    std::string path_or_url;
    bool app_path;
    bool shows;
  };
  const std::vector<Row> rows = {
      {"/overlay/voice/card", true, true},   {"/dashboard/settings", true, false},
      {"/overlay", true, false},             {"https://evil.example/overlay/voice", false, false},
      {"data:text/html,hi", false, true},    {"about:blank", false, true},
      {"mailto:someone@example.com", false, false},
  };
  // One app serves every row, because no refused frame may close the overlay. Each row checks the
  // overlay is still there with its page and a live call.
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  v.page_ready();
  v.publish(R"({"phase":"live"})");
  std::string overlay_page = v.app->window("voice")->url;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path_or_url);
    std::string url = row.app_path ? v.url(row.path_or_url) : row.path_or_url;
    EXPECT_EQ(v.app->load_frame("voice", url, true), row.shows);
    v.settle();
    ASSERT_TRUE(v.app->window("voice"));
    EXPECT_EQ(v.app->window("voice")->url, overlay_page);
    EXPECT_EQ(v.app->window("main")->url, v.url("/dashboard"));
    EXPECT_EQ(voice_snapshot(*v.shell).phase, VoicePhase::Live);
    // A refused frame is not passed to any other opener either.
    EXPECT_TRUE(v.app->opened_urls().empty());
  }
}

// The overlay's own page setting out for another page of the service moves it to the main window
// also when the service doesn't answer, and when the page is reached through a redirect.
TEST(OverlayGuards, TheOverlaysOwnPageLeavesItOnceWhateverTheAnswer) {
  using Answer = platform::headless::PageLoadOptions;
  struct Row {
    const char* name;
    std::string url;
    Answer load;
    // main_page is the service path the main window must end on.
    std::string main_page;
  };
  // Redirects are given as paths of the service.
  const std::vector<Row> rows = {
      {"unreachable", "/dashboard/settings", Answer().answered_by(Answer::Answer::Unreachable), "/dashboard/settings"},
      {"redirected", "/overlay/voice/next", Answer().redirected_to({"/dashboard/tasks", "/dashboard/x"}),
       "/dashboard/tasks"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VoiceApp v;
    v.command(VoiceCommand::Start{VoiceSource::Tray});
    v.page_ready();
    v.publish(R"({"phase":"live"})");
    Answer load = row.load;
    // Redirects are written as service paths and turned into full URLs here, before the load.
    for (auto& r : load.redirects) r = v.url(r);
    EXPECT_FALSE(v.app->load_page("voice", v.url(row.url), load));
    v.settle();
    v.settle();
    EXPECT_EQ(v.app->window("main")->url, v.url(row.main_page));
    // The main window ends on the first redirect target, the first one outside "/overlay/", so the
    // later redirect never reaches it.
    EXPECT_EQ(v.app->window("main")->navigations.size(), 2u);  // its first page, then this one
    EXPECT_FALSE(v.app->window("voice"));
    EXPECT_EQ(voice_snapshot(*v.shell), VoiceSnapshot{});
  }
}

TEST(OverlayGuards, TheMicrophoneOnlyForTheServicesPageAndTheCameraNever) {
  // One app for all rows; only the page's URL, or the failure to read it, changes per row.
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
    // Cleared on every row so an injected read failure never carries over, whatever the row order.
    v.app->clear_failure("windows.url:voice");
    if (row.page)
      v.app->set_page_url("voice", *row.page);
    else
      v.app->inject_failure("windows.url:voice", "gone");
    // Granted only for a microphone without a camera on the service's overlay page. A camera in
    // the request denies it even with the microphone, and so does an unreadable URL.
    EXPECT_EQ(v.app->request_media("voice", row.microphone, row.camera), row.granted);
  }
}

}  // namespace
}  // namespace orv::app::voice
