// The voice overlay in the whole application, its pages' calls going through the capabilities'
// gate and the application's command handler.
#include <gtest/gtest.h>

#include "../bridge/running_app.h"
#include "platform/local_pages.h"
#include "voice/controller.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::Caller;
using test::RunningApp;

TEST(VoiceApp, ACallFromTheTrayShowsThePanelOnceThePageIsReadyThroughTheGate) {
  RunningApp r;
  r.start();
  // Main window subscribes to state events now, so the publish below can be counted.
  ASSERT_TRUE(r.app->subscribe("main", "voice://state")->ok);

  // As the tray and the talk shortcut start it.
  (void)platform::run_query(r.app->main_thread(), [&]() -> platform::Result<bool> {
    // start_voice_call runs inside run_query on the app's main thread; the true result only fills
    // the query's Result type.
    start_voice_call(*r.app, VoiceSource::Tray);
    return true;
  });
  ASSERT_TRUE(eventually([&] {
    auto w = r.app->window("voice");
    return w && w->url == r.page("/overlay/voice");
  }));
  // The window exists at the overlay page but stays hidden until the page reports ready.
  EXPECT_FALSE(r.app->window("voice")->visible);

  // The overlay page listens and reports ready: it gets "start", and the panel shows.
  ASSERT_TRUE(r.app->subscribe("voice", "voice-overlay://command")->ok);
  // The subscription comes first, so the start command sent on ready reaches the page.
  auto ready = r.call("voice", "voice_overlay_ready");
  ASSERT_TRUE(ready && ready->ok) << (ready ? ready->body : "no answer");
  ASSERT_TRUE(eventually([&] { auto w = r.app->window("voice"); return w && w->visible; }));
  EXPECT_EQ(r.received("voice", "voice-overlay://command"), std::vector<Json>{"start"});
  EXPECT_EQ(r.app->panel("voice")->ordered_front, 1);

  // Its layout and its state.
  ASSERT_TRUE(r.call("voice", "voice_overlay_layout", Json{{"width", 240}, {"height", 300}})->ok);
  ASSERT_TRUE(eventually([&] { return !r.app->panel("voice")->backdrop_frames.empty(); }));
  // A 240 by 300 card in the 360 by 600 panel is centred, x = (360 - 240) / 2 = 60, and sits at
  // the bottom, y = 600 - 300 = 300.
  EXPECT_EQ(r.app->panel("voice")->backdrop_frames.back(), (platform::LogicalRect{60, 300, 240, 300}));
  ASSERT_TRUE(r.call("voice", "voice_overlay_publish", Json{{"snapshot", {{"phase", "live"}}}})->ok);
  // At least two state events have arrived, and the last comes from this publish.
  ASSERT_TRUE(eventually([&] { return r.received("main", "voice://state").size() >= 2; }));
  EXPECT_EQ(r.app->received("main").back().payload, R"({"phase":"live","muted":false,"agentSpeaking":false,"source":"tray"})");

  // What the gate lets through and what it doesn't.
  EXPECT_EQ(r.call("voice", "voice_overlay_attest")->error_text(), "computer_off");
  // The capability gate refuses commands outside the voice page's set, and the overlay commands
  // when they come from main. Its refusal is an ACL message, not the handler's Not allowed.
  EXPECT_EQ(r.call("voice", "computer_status")->error_text(), "Command computer_status not allowed by ACL");
  EXPECT_EQ(r.call("main", "voice_overlay_ready")->error_text(), "Command voice_overlay_ready not allowed by ACL");
  auto state = r.call("main", "voice_state");
  ASSERT_TRUE(state && state->ok);
  EXPECT_EQ(state->body, R"({"phase":"live","muted":false,"agentSpeaking":false,"source":"tray"})");

  // The web app ends it: "end" to the page, the panel hidden.
  auto ended = r.call("main", "voice_request", Json{{"request", "end"}});
  ASSERT_TRUE(ended && ended->ok);
  EXPECT_EQ(ended->body, R"({"phase":"idle","muted":false,"agentSpeaking":false})");
  ASSERT_TRUE(eventually([&] { return !r.app->window("voice")->visible; }));
  EXPECT_EQ(r.received("voice", "voice-overlay://command").back(), "end");
}

TEST(VoiceApp, TheEmbeddedVoicePageMayReportButNotAttestAndTheWakeWordExplainsItself) {
  RunningApp r;
  r.start();
  (void)platform::run_query(r.app->main_thread(), [&]() -> platform::Result<bool> {
    start_voice_call(*r.app, VoiceSource::App);
    return true;
  });
  ASSERT_TRUE(eventually([&] {
    auto w = r.app->window("voice");
    return w && w->url == r.page("/overlay/voice");
  }));
  // Swaps the overlay to the local voice page.
  r.app->set_page_url("voice", platform::local_page_url("voice.html"));
  EXPECT_TRUE(r.call("voice", "voice_overlay_ready")->ok);
  EXPECT_TRUE(r.call("voice", "voice_overlay_publish", Json{{"snapshot", {{"phase", "connecting"}}}})->ok);
  // On this page the gate itself refuses attestation, while ready and publish pass.
  EXPECT_EQ(r.call("voice", "voice_overlay_attest")->error_text(), "Command voice_overlay_attest not allowed by ACL");

  auto wake = r.call("main", "wake_word_set_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(wake && wake->ok);
  // Enabling the wake word still answers with success, but reports enabled as false with an error
  // saying the model isn't there.
  EXPECT_EQ(Json::parse(wake->body)["error"], "The \u201cHey Orvant\u201d model isn't in this version of the app yet.");
  // rfind at position 0 checks that the body starts with these keys.
  EXPECT_EQ(wake->body.rfind(R"({"enabled":false,"phrase":"Hey Orvant",)", 0), 0u) << wake->body;
}

}  // namespace
}  // namespace orv::app::voice
