/*
 * Tests the voice overlay's command handlers with a VoiceApp fixture. clean_text and
 * read_overlay_snapshot reduce JSON sent by the overlay page to bounded text and a fixed snapshot
 * shape. check_voice_overlay_caller admits only the voice webview on the app origin or a local
 * page. The commands built on these parts answer the overlay and the main window, and each refused
 * call is checked to leave the call's state as it was. The attestation tests attach a relay that
 * talks to a FakeService, and each such test shuts that relay down itself.
 */
#include "voice/overlay_commands.h"

#include <gtest/gtest.h>

#include "fake_host.h"
#include "fake_service.h"
#include "scripted_engine.h"
#include "voice_fixture.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::Caller;
using test::kVoiceHtml;
using test::VoiceApp;
using orv::test::reply;

// A relay against its own fake service, set as the application's (the caller shuts it down).
void start_relay_for(VoiceApp& v, orv::test::FakeService& service, std::shared_ptr<orv::test::FakeHost> host,
                     bool enabled) {
  // Points the relay at the fake service. When enabled is false, the attestation tests read the
  // relay's answer back as computer_off.
  computer::RelayConfig config;
  config.base_url = service.url();
  config.device_id = "device-1";
  config.label = "Test Mac";
  config.app_version = "0.2.0";
  config.enabled = enabled;
  computer::RelayOptions options;
  // Shares the fixture's clock, so the relay's timing follows the same controlled clock as the
  // rest of the app.
  options.clock = v.clock;
  // A false return records a fatal failure and returns from this helper only, so the calling test
  // carries on.
  ASSERT_TRUE(v.shell->set_relay(
      computer::start_relay(config, std::move(host), std::make_shared<orv::test::ScriptedEngine>(), options)));
}

TEST(CleanText, WhiteSpaceCollapsedAndCutAtEitherEnd) {
  // Wraps clean_text so each case can pass a temporary Json by address. The null-pointer case
  // below calls clean_text directly.
  auto clean = [](const Json& v, std::size_t limit, KeepEnd keep) { return clean_text(&v, limit, keep); };
  // Runs of spaces, newlines and tabs become one space, and both ends are trimmed.
  EXPECT_EQ(clean(Json("  one \n\t two   "), 280, KeepEnd::End), "one two");
  EXPECT_EQ(clean(Json("a\u00A0b\u2028c\u3000d\u0085e\u200Bf"), 280, KeepEnd::End), "a b c d e\u200Bf")
      << "Unicode White_Space splits; a zero-width space is no white space";
  // Text that is all white space, an empty string, a non-string value and a null pointer each give
  // nullopt, not an empty string.
  EXPECT_EQ(clean(Json(" \t\n "), 280, KeepEnd::End), std::nullopt);
  EXPECT_EQ(clean(Json(""), 280, KeepEnd::End), std::nullopt);
  EXPECT_EQ(clean(Json(5), 280, KeepEnd::End), std::nullopt);
  EXPECT_EQ(clean_text(nullptr, 280, KeepEnd::End), std::nullopt);
  std::string three_hundred = std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c');
  // Three hundred characters with limit 280 and KeepEnd::End lose their first 20. What stays is
  // the last 80 a's, all the b's and all the c's.
  EXPECT_EQ(clean(Json(three_hundred), 280, KeepEnd::End), three_hundred.substr(20));
  std::string three_oh_one(301, 'e');
  three_oh_one.back() = 'z';
  // KeepEnd::Start keeps the first 300 of 301 characters, so the final 'z' is the one cut.
  EXPECT_EQ(clean(Json(three_oh_one), 300, KeepEnd::Start), std::string(300, 'e'));
  // Characters, not bytes: two-byte letters are cut whole.
  EXPECT_EQ(clean(Json("a\xC3\xA4  b\xC3\xA4 \n c\xC3\xA4"), 5, KeepEnd::End), "b\xC3\xA4 c\xC3\xA4");
  // The collapsed text is a, ä, space, b, ä, space, c, ä: eight characters. Start with limit 4
  // keeps a, ä, space, b and never splits a two-byte ä.
  EXPECT_EQ(clean(Json("a\xC3\xA4  b\xC3\xA4 \n c\xC3\xA4"), 4, KeepEnd::Start), "a\xC3\xA4 b");
}

TEST(PublishedSnapshot, ReducedToAFixedShapeOrIgnored) {
  // Each row pairs raw JSON from the page with the snapshot it must reduce to, or with nullopt
  // when the whole publish is ignored.
  struct Row {
    const char* value;
    std::optional<OverlaySnapshot> want;
  };
  // Builds an expected snapshot with every field left unset at its default: not muted, agent not
  // speaking, no error and no caption.
  auto snap = [](OverlayPhase phase, bool muted = false, bool speaking = false, std::optional<std::string> error = {},
                 std::optional<Caption> caption = {}) { return OverlaySnapshot{phase, muted, speaking, error, caption}; };
  // The phase may be a lowercase string or an object with one key whose value is null. muted and
  // agentSpeaking count only as real booleans. An error is cleaned like text, and an empty one is
  // dropped. A caption with an unknown speaker, blank text or a non-object form is dropped on its
  // own while the phase stays. An unknown, upper-case or absent phase, or a value that isn't an
  // object, rejects the whole snapshot.
  const std::vector<Row> rows = {
      {R"({"phase":"live"})", snap(OverlayPhase::Live)},
      {R"({"phase":{"connecting":null}})", snap(OverlayPhase::Connecting)},
      {R"({"phase":"error","error":"  No \n microphone "})", snap(OverlayPhase::Error, false, false, "No microphone")},
      {R"({"phase":"live","muted":true,"agentSpeaking":true})", snap(OverlayPhase::Live, true, true)},
      {R"({"phase":"live","muted":"true","agentSpeaking":1})", snap(OverlayPhase::Live)},
      {R"({"phase":"live","caption":{"speaker":"you","text":" hi  there "}})",
       snap(OverlayPhase::Live, false, false, {}, Caption{Speaker::You, "hi there"})},
      {R"({"phase":"live","caption":{"speaker":{"agent":null},"text":"ok"}})",
       snap(OverlayPhase::Live, false, false, {}, Caption{Speaker::Agent, "ok"})},
      {R"({"phase":"live","caption":{"speaker":"robot","text":"ok"}})", snap(OverlayPhase::Live)},
      {R"({"phase":"live","caption":{"speaker":"agent","text":" \t "}})", snap(OverlayPhase::Live)},
      {R"({"phase":"live","caption":"hello"})", snap(OverlayPhase::Live)},
      {R"({"phase":"idle","error":""})", snap(OverlayPhase::Idle)},
      {R"({"phase":"opening"})", std::nullopt},
      {R"({"phase":"LIVE"})", std::nullopt},
      {R"({"phase":{"live":1}})", std::nullopt},
      {R"({"phase":{"live":null,"idle":null}})", std::nullopt},
      {R"({"muted":true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["live"])", std::nullopt},
      {R"("live")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  // Streaming the raw JSON names the row that failed.
  for (const auto& row : rows) EXPECT_EQ(read_overlay_snapshot(Json::parse(row.value)), row.want) << row.value;
}

TEST(OverlayCaller, OnlyTheVoiceWebViewOnTheAppOriginOrTheLocalVoicePage) {
  // The origin the checker compares against. Its path plays no part, since rows with other paths
  // are still allowed.
  const Url app_url = *Url::parse("https://app.orvanta.test/dashboard");
  struct Row {
    const char* webview;
    std::optional<std::string> url;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"voice", "https://app.orvanta.test/overlay/voice?x=1", true},
      {"voice", "https://app.orvanta.test:443/anything", true},
      {"voice", std::string(kVoiceHtml), true},
      {"voice", "orv-app://local/offline.html", true},
      {"main", "https://app.orvanta.test/overlay/voice", false},
      {"voice-2", "https://app.orvanta.test/overlay/voice", false},
      {"Voice", "https://app.orvanta.test/overlay/voice", false},
      {"voice", "https://app.orvanta.test:8443/overlay/voice", false},
      {"voice", "http://app.orvanta.test/overlay/voice", false},
      {"voice", "https://evil.example/overlay/voice", false},
      {"voice", "orv-app://other/voice.html", false},
      {"voice", "data:text/html,hi", false},
      {"voice", std::nullopt, false},
      {"voice", "not a url", false},
  };
  for (const auto& row : rows) {
    // Only the webview label and the page URL vary between rows.
    platform::IpcCaller caller{"voice", row.webview, row.url};
    auto checked = check_voice_overlay_caller(caller, app_url);
    EXPECT_EQ(checked.has_value(), row.allowed) << row.webview << " " << row.url.value_or("(unreadable)");
    if (!checked) {
      // Every refusal carries the same text, whichever part of the check failed.
      EXPECT_EQ(checked.error(), "Not allowed.");
    }
  }
}

TEST(OverlayCommands, ReadyAndPublishFromTheOverlayOnlyAndAnUnusablePublishIsDropped) {
  VoiceApp v;
  // From the main window, on the app origin: refused, and nothing happens.
  auto refused = v.main_call("voice_overlay_ready");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "Not allowed.");
  // A refused ready must not mark the overlay ready.
  EXPECT_FALSE(v.shell->voice.overlay_ready());

  // Starting from the app and reporting ready gives a ready overlay for the publishes below.
  v.command(VoiceCommand::Start{VoiceSource::App});
  v.page_ready();
  // A missing snapshot is an argument error even for a caller that would be refused.
  auto missing = v.main_call("voice_overlay_publish");
  // Arguments are checked before the caller. The main window gets the argument error, and only a
  // well-formed call reaches the Not allowed refusal.
  EXPECT_EQ(missing.error_text(), "Command voice_overlay_publish needs the argument snapshot");
  EXPECT_EQ(v.main_call("voice_overlay_publish", Json{{"snapshot", {{"phase", "live"}}}}).error_text(), "Not allowed.");
  // Counts the state events so far, to prove that the unusable publishes below emit none.
  auto emitted = v.states().size();
  // Snapshots the reader rejects are still answered with success and a null body, not with an
  // error.
  for (const char* unusable : {R"({"phase":"opening"})", R"("live")", R"({})", R"(42)"}) {
    auto answer = v.overlay_call("voice_overlay_publish", Json{{"snapshot", Json::parse(unusable)}});
    EXPECT_TRUE(answer.ok) << unusable;
    EXPECT_EQ(answer.body, "null");
  }
  EXPECT_EQ(v.states().size(), emitted);
  v.publish(R"({"phase":"live"})");
  // The state is written in a fixed key order, with defaults filled in and the call's source
  // added; here the source is app, from the Start command.
  EXPECT_EQ(v.states().back(), R"({"phase":"live","muted":false,"agentSpeaking":false,"source":"app"})");

  // The overlay window showing another origin is refused.
  v.app->set_page_url("voice", "https://evil.example/overlay/voice");
  EXPECT_EQ(v.overlay_call("voice_overlay_ready").error_text(), "Not allowed.");
}

TEST(OverlayCommands, TheWebAppReadsAndDrivesTheCall) {
  VoiceApp v;
  auto state = v.main_call("voice_state");
  ASSERT_TRUE(state.ok);
  // With no call, the state has no source key.
  EXPECT_EQ(state.body, R"({"phase":"idle","muted":false,"agentSpeaking":false})");
  // A start request answers at once with the new state, already opening, with source app.
  auto started = v.main_call("voice_request", Json{{"request", "start"}});
  EXPECT_EQ(started.body, R"({"phase":"opening","muted":false,"agentSpeaking":false,"source":"app"})");
  // Mute while not live: the unchanged snapshot.
  EXPECT_EQ(v.main_call("voice_request", Json{{"request", "toggle-mute"}}).body, started.body);

  struct Row {
    const char* name;
    Caller caller;
    Json args;
    std::string error;
  };
  // A bad request value is reported before the caller is checked, even for the voice webview. A
  // missing argument is reported before the origin check. The main window on another origin, on
  // the local offline page or with no readable URL is refused.
  const std::vector<Row> rows = {
      {"unknown request, refused caller", Caller("voice"), Json{{"request", "pause"}},
       R"(Command voice_request: the argument request must be "start", "end" or "toggle-mute")"},
      {"missing request", Caller("main").at("https://evil.example/"), Json::object(),
       "Command voice_request needs the argument request"},
      {"another origin", Caller("main").at("https://evil.example/"), Json{{"request", "end"}}, "Not allowed."},
      {"the offline page", Caller("main").at("orv-app://local/offline.html?retry=x"), Json{{"request", "end"}},
       "Not allowed."},
      {"unreadable URL", Caller("main").at(std::nullopt), Json{{"request", "end"}}, "Not allowed."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // wait() gives an optional answer, and ASSERT_TRUE makes sure one came before its error text
    // is read.
    auto answer = v.app->call(row.caller, "voice_request", row.args).wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error_text(), row.error);
  }
  EXPECT_EQ(voice_snapshot(*v.shell).phase, VoicePhase::Opening) << "nothing refused changed the call";
  // voice_state applies the same origin check as voice_request.
  EXPECT_EQ(v.app->call(Caller("main").at("https://evil.example/"), "voice_state").wait()->error_text(), "Not allowed.");
  // End goes straight back to idle and drops the source key.
  EXPECT_EQ(v.main_call("voice_request", Json{{"request", "end"}}).body,
            R"({"phase":"idle","muted":false,"agentSpeaking":false})");
}

TEST(OverlayCommands, NavigateRoutesInTheWebAppOrLoadsTheMainWindow) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::App});
  v.page_ready();
  // Refused paths include protocol-relative, relative, backslash, control-character, empty and
  // Unicode next-line paths. Each one gives the same error.
  for (const char* bad : {"//evil.example/x", "dashboard", "/a\\b", "/a\nb", "", "/\u0085"}) {
    auto answer = v.overlay_call("voice_overlay_navigate", Json{{"path", bad}});
    EXPECT_EQ(answer.error_text(), "Not an in-app path.") << bad;
  }
  // A path that isn't a string gets the argument type error instead of the path error.
  EXPECT_EQ(v.overlay_call("voice_overlay_navigate", Json{{"path", 5}}).error_text(),
            "Command voice_overlay_navigate: the argument path must be a string");
  // Only the overlay may navigate, so the main window itself is refused.
  EXPECT_EQ(v.main_call("voice_overlay_navigate", Json{{"path", "/dashboard"}}).error_text(), "Not allowed.");

  // The web app in the main window routes itself; every app window but the overlay hears it.
  v.on_main([&] { (void)v.app->windows().hide("main"); });
  // The main window was hidden first, so this call must show it again.
  auto routed = v.overlay_call("voice_overlay_navigate", Json{{"path", "/dashboard/task-engine/tasks?x=1"}});
  ASSERT_TRUE(routed.ok) << routed.body;
  EXPECT_EQ(routed.body, "null");
  // The path reaches the main window as a JSON string payload. Its URL stays /dashboard because
  // the web app routes itself.
  EXPECT_EQ(v.payloads("main", "voice://navigate"), std::vector<std::string>{R"("/dashboard/task-engine/tasks?x=1")"});
  for (const auto& e : v.app->emitted()) EXPECT_FALSE(e.label == "voice" && e.event == "voice://navigate");
  EXPECT_TRUE(v.app->window("main")->visible);
  EXPECT_EQ(v.app->window("main")->url, v.url("/dashboard"));

  // The main window on the offline page: it loads the page itself, and nothing is sent.
  auto navigate_events = [&] {
    auto all = v.app->emitted();
    return std::count_if(all.begin(), all.end(), [](const auto& e) { return e.event == "voice://navigate"; });
  };
  auto sent = navigate_events();
  // On the offline page there is no web app to route, so the main window's URL is replaced and the
  // event count stays the same.
  v.app->set_page_url("main", "orv-app://local/offline.html?retry=x");
  ASSERT_TRUE(v.overlay_call("voice_overlay_navigate", Json{{"path", "/dashboard/settings"}}).ok);
  EXPECT_EQ(v.app->window("main")->url, v.url("/dashboard/settings"));
  EXPECT_EQ(navigate_events(), sent);
  // No main window: one is made at the page.
  v.app->close_window("main");
  ASSERT_TRUE(v.overlay_call("voice_overlay_navigate", Json{{"path", "/dashboard"}}).ok);
  EXPECT_EQ(v.app->window("main")->url, v.url("/dashboard"));
}

TEST(OverlayCommands, AttestationIsTheServicePagesAloneAndReportsTheRelaysAnswer) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::App});
  v.page_ready();
  // Without a relay.
  EXPECT_EQ(v.overlay_call("voice_overlay_attest").error_text(), "unavailable");
  // The embedded voice page may report ready and publish, but not attest.
  v.app->set_page_url("voice", kVoiceHtml);
  EXPECT_TRUE(v.overlay_call("voice_overlay_ready").ok);
  EXPECT_TRUE(v.overlay_call("voice_overlay_publish", Json{{"snapshot", {{"phase", "connecting"}}}}).ok);
  EXPECT_EQ(v.overlay_call("voice_overlay_attest").error_text(), "Not allowed.");
  // The main window can't attest either.
  EXPECT_EQ(v.main_call("voice_overlay_attest").error_text(), "Not allowed.");

  // A relay with computer control off.
  orv::test::FakeService service;
  auto host = std::make_shared<orv::test::FakeHost>();
  start_relay_for(v, service, host, false);
  // Back on the app origin, the caller check passes and the relay's answer is what comes back.
  v.app->set_page_url("voice", v.url("/overlay/voice"));
  EXPECT_EQ(v.overlay_call("voice_overlay_attest").error_text(), "computer_off");
  // The relay belongs to the shell, so it is shut down here, before the fake service declared
  // after v is destroyed.
  v.shell->relay()->shutdown_relay();
}

// With computer control on, each answer of the service's voice-attestation endpoint (and a relay
// without a device token) reaches the overlay page as its own text.
TEST(OverlayCommands, AttestationAnswersEachOutcomeOfTheService) {
  constexpr auto kAttest = "/api/computer/voice-attest";
  // orvat_ followed by 43 characters is the shape answered as granted, while the shorter
  // orvat_short below is rejected.
  const std::string token = "orvat_" + std::string(43, 'z');
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::App});
  v.page_ready();
  orv::test::FakeService service;
  auto host = std::make_shared<orv::test::FakeHost>();  // signed out: no credential of any kind
  // Control is on, so every failure below comes from credentials or the service, not from the
  // switch.
  start_relay_for(v, service, host, true);

  // Without a device token the relay can't ask: "unavailable", and the service hears nothing.
  EXPECT_EQ(v.overlay_call("voice_overlay_attest").error_text(), "unavailable");
  EXPECT_EQ(service.count(kAttest), 0u);
  // Once the host has a session cookie, the rows below reach the attest endpoint.
  host->set_cookies("session=abc");

  struct Row {
    const char* name;
    std::vector<orv::test::ScriptedAnswer> answers;
    bool ok;
    std::string body_or_error;
  };
  const std::vector<Row> rows = {
      // The service's key order is not the answer's: "attestation" comes first.
      {"granted", {reply(200, R"({"expiresAt":1767225600000,"attestation":")" + token + R"("})")}, true,
       R"({"attestation":")" + token + R"(","expiresAt":1767225600000})"},
      {"a server error", {reply(500, "")}, false, "relay_error"},
      {"a malformed attestation", {reply(200, R"({"attestation":"orvat_short","expiresAt":1})")}, false,
       "relay_error"},
      {"control off at the service", {reply(409, "")}, false, "computer_off"},
      {"the device token refused twice", {reply(401, ""), reply(401, "")}, false, "unavailable"},
  };
  // Each row queues its answers before one overlay call, and that call uses them up in order.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& answer : row.answers) service.queue(kAttest, answer);
    auto answer = v.overlay_call("voice_overlay_attest");
    EXPECT_EQ(answer.ok, row.ok);
    // A success is compared by its body and a failure by its error text.
    EXPECT_EQ(row.ok ? answer.body : answer.error_text(), row.body_or_error);
  }
  // Shut down by the test, since the relay was handed to the shell.
  v.shell->relay()->shutdown_relay();
}
}  // namespace
}  // namespace orv::app::voice
