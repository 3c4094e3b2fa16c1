/*
 * Drives a relay through RelayFixture against the fake service, host, engine and clock, and checks
 * what it publishes and sends during a session. The areas covered are which credential gets the
 * device token, the poll body and how poll answers are read, and the wait before each next poll.
 * They also include back-off after failures and its reset, token caching and refresh, abandoning a
 * held poll on restart, the engine following control and permissions, and voice attestation. Each
 * session wait shows up as a sleep on the fake clock: tests read it with wait_for_sleep and
 * release it with advance, stepping the loop one wait at a time. Some tests call build_poll_body,
 * parse_poll_response and next_poll_delay directly with tables of cases.
 */
#include <gtest/gtest.h>

#include <thread>

#include "command/device_token.h"
#include "relay/poll.h"
#include "relay/relay_fixture.h"

namespace orv::computer::testing {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::reply;

// Token exchange for a session token or cookies, the exchange for a cloud credential, and the
// poll.
constexpr auto kToken = "/api/computer/token";
constexpr auto kCloud = "/api/computer/cloud-token";
constexpr auto kPoll = "/api/computer/poll";

class RelaySession : public RelayFixture {};

// With control disabled, the first status published still reports the host's platform and
// permissions, link Starting and engine Off.
TEST_F(RelaySession, PublishesTheStartStatusOnce) {
  host->set_permissions(true, false);
  auto cfg = config();
  cfg.enabled = false;
  start(cfg);
  auto first = host->statuses().front();
  EXPECT_EQ(first.link, LinkState::Starting);
  EXPECT_EQ(first.engine.status, EngineState::Off);
  EXPECT_FALSE(first.last_action.has_value());
  EXPECT_EQ(first.platform, Platform::Darwin);
  EXPECT_TRUE(first.permissions.accessibility);
  EXPECT_FALSE(first.permissions.screen_recording);
  EXPECT_FALSE(first.enabled);
}

// Order of precedence is cloud credential, then session token, then cookies. A cloud credential
// goes as a bearer to the cloud path with only deviceId and no desktop header. A session token
// goes as a bearer with label, platform and the desktop header. Cookies alone go in the cookie
// header.
TEST_F(RelaySession, TokenRequestUsesTheFirstCredentialThereIs) {
  struct Case {
    std::optional<std::string> cloud, session, cookies;
    std::string path, authorization_or_cookie;
    bool desktop_header;
    std::string body;
  } cases[] = {
      {"orvcc_" + std::string(43, 'c'), "sess", "c=1", kCloud, "Bearer orvcc_" + std::string(43, 'c'), false,
       R"({"deviceId":"device-1"})"},
      {std::nullopt, "sess", "c=1", kToken, "Bearer sess", true,
       R"({"deviceId":"device-1","label":"Test Mac","platform":"darwin"})"},
      {std::nullopt, std::nullopt, "c=1; d=2", kToken, "c=1; d=2", true,
       R"({"deviceId":"device-1","label":"Test Mac","platform":"darwin"})"},
  };
  for (const auto& c : cases) {
    // Each case gets its own service and host, so requests and credential calls are not mixed
    // between cases; only the clock and engine are shared.
    FakeService svc;
    auto h = std::make_shared<test::FakeHost>();
    h->set_cloud_credential(c.cloud);
    h->set_session_token(c.session);
    h->set_cookies(c.cookies);
    svc.queue(kCloud, reply(200, FakeService::token_answer(FakeService::device_token(), unix_millis(std::chrono::system_clock::now()) + 600000)));
    auto cfg = config();
    cfg.base_url = svc.url();
    RelayOptions opts;
    opts.clock = clock;
    auto relay = start_relay(cfg, h, engine, opts);
    ASSERT_TRUE(svc.wait_for(kPoll, 1));
    relay->shutdown_relay();
    auto tokens = svc.requests(c.path);
    ASSERT_EQ(tokens.size(), 1u) << c.path;
    const auto& r = tokens[0];
    // The cookie case is the token path without a session token: the cookies must pass verbatim
    // and no authorization header may be sent.
    if (c.path == kToken && !c.session) {
      EXPECT_EQ(r.header("cookie"), c.authorization_or_cookie);
      EXPECT_EQ(r.header("authorization"), std::nullopt);
    } else {
      EXPECT_EQ(r.header("authorization"), c.authorization_or_cookie);
    }
    EXPECT_EQ(r.header("x-orvanta-desktop").has_value(), c.desktop_header);
    EXPECT_EQ(r.body, c.body);
    // Whatever credential was used, the poll itself carries the device token as a bearer and no
    // desktop header.
    auto poll = svc.requests(kPoll)[0];
    EXPECT_EQ(poll.header("authorization"), "Bearer " + FakeService::device_token());
    EXPECT_EQ(poll.header("x-orvanta-desktop"), std::nullopt);
    // With a session token present, cookies are never read, so the credential lookup stops at the
    // first one found.
    if (c.session) {
      EXPECT_EQ(h->credential_calls("cookies"), 0) << "cookies are not asked for once a session token came";
    }
  }
}

TEST_F(RelaySession, WithoutCredentialIsSignedOutSendsNothingAndRetriesEvery20s) {
  host->set_cookies(std::nullopt);
  start();
  // With no credential at all the session publishes SignedOut and sleeps 20 s. After one advance,
  // a second 20 s sleep shows a retry, with cookies asked for once per attempt, no request sent
  // and no error logged.
  EXPECT_EQ(clock->wait_for_sleep(1), 20000ms);
  EXPECT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.link == LinkState::SignedOut; }));
  clock->advance(20000ms);
  EXPECT_EQ(clock->wait_for_sleep(2), 20000ms);
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_EQ(host->credential_calls("cookies"), 2);
  EXPECT_TRUE(logs.lines("computer-relay-error").empty());
}

// A cloud credential not of the expected form is not used, yet the session token is not tried
// either: no session call is made and the link is SignedOut.
TEST_F(RelaySession, CloudCredentialOfTheWrongFormCountsAsNone) {
  host->set_cloud_credential("not-a-credential");
  host->set_session_token("sess");
  start();
  EXPECT_EQ(clock->wait_for_sleep(1), 20000ms);
  EXPECT_EQ(host->credential_calls("session"), 0);
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_EQ(host->last_status()->link, LinkState::SignedOut);
}

TEST_F(RelaySession, PollBodyWithControlOnAndOff) {
  auto browser = std::make_shared<test::StandInBrowser>();
  RelayOptions opts;
  opts.phone_consent_epoch = 7;
  opts.allow_phone_calls = true;
  opts.browser_engine = browser;
  engine->set_start_result(std::string("2.0.1"));
  start(config(), opts);
  ASSERT_TRUE(service.wait_for(kPoll, 1));
  EXPECT_EQ(body_of(service.requests(kPoll)[0]),
            Json::parse(R"({"state":{"enabled":true,"permissions":{"accessibility":true,"screenRecording":true},
               "driver":{"status":"ready","engine":"scripted","version":"2.0.1"},
               "browser":{"status":"error","engine":"agent-browser",
                          "error":"The browser component is missing from this install. Reinstall Orvanta."},
               "appVersion":"1.2.3","allowPhoneCalls":true,"phoneConsentEpoch":7},
               "capabilities":{"adaptivePoll":true,"protocolVersion":"2026-12-01.1","guard":3}})"));
  // Enabled, with no nextPollMs in the answer, the next poll waits the normal 2 s.
  EXPECT_EQ(clock->wait_for_sleep(1), 2000ms);

  // Turning control and phone calls off with epoch 9 leads to a poll whose body drops
  // allowPhoneCalls. The wait below also requires the session to be sleeping again, so the sleep
  // read at the end belongs to that poll.
  handle->set_relay_enabled(false, 9);
  handle->set_relay_allow_phone_calls(false, 9);
  ASSERT_TRUE(test::eventually([&] {
    auto polls = service.requests(kPoll);
    return polls.size() >= 2 && !body_of(polls.back())["state"].contains("allowPhoneCalls") && clock->sleeping();
  }));
  Json off = body_of(service.requests(kPoll).back());
  EXPECT_EQ(off["state"]["enabled"], false);
  EXPECT_EQ(off["state"]["driver"], Json::parse(R"({"status":"off","engine":"scripted","version":"2.0.1"})"));
  EXPECT_EQ(off["state"]["phoneConsentEpoch"], 9);
  EXPECT_EQ(clock->sleeps().back(), 12000ms) << "control off polls every 12 s";
}

TEST_F(RelaySession, BrowserMemberFollowsTheEngineFacts) {
  // The helper only has to be an existing regular file.
  auto helper = std::filesystem::path(ORV_SOURCE_DIR) / "CMakeLists.txt";  // any regular file
  struct Case {
    std::optional<std::filesystem::path> helper, executable;
    BrowserMode mode;
    std::string expected;
  } cases[] = {
      {helper, "/usr/bin/chromium", BrowserMode::LaunchOwn, R"({"engine":"agent-browser","status":"ready","version":"0.45.0"})"},
      {helper, std::nullopt, BrowserMode::LaunchOwn,
       R"({"engine":"agent-browser","status":"error","error":"Install Google Chrome or Microsoft Edge so your Orvanta can use the web here."})"},
      {helper, std::nullopt, BrowserMode::AttachToPort, R"({"engine":"agent-browser","status":"ready","version":"0.45.0"})"},
      {"/nonexistent/agent-browser", "/usr/bin/chromium", BrowserMode::LaunchOwn,
       R"({"engine":"agent-browser","status":"error","error":"The browser component is missing from this install. Reinstall Orvanta."})"},
  };
  // Ready needs an existing helper plus either a browser executable or attach-to-port mode. A
  // missing helper reports the reinstall error even when an executable exists, and launching its
  // own browser with no executable reports the install error.
  PollFacts facts;
  for (const auto& c : cases) {
    auto b = std::make_shared<test::StandInBrowser>();
    b->helper = c.helper;
    b->executable = c.executable;
    b->browser_mode = c.mode;
    facts.browser = b.get();
    EXPECT_EQ(build_poll_body(ComputerStatus{}, facts)["state"]["browser"], Json::parse(c.expected));
  }
  // desktop_only with no browser drops both the browser and phoneConsentEpoch members from state.
  facts.browser = nullptr;
  facts.desktop_only = true;
  Json body = build_poll_body(ComputerStatus{}, facts);
  EXPECT_FALSE(body["state"].contains("browser"));
  EXPECT_FALSE(body["state"].contains("phoneConsentEpoch"));
}

// The object form sets paused, controlHeld and phoneCall only for JSON true (a string or 1 leaves
// them false). nextPollMs loses its fraction, a huge number clamps to the int64 maximum, and a
// non-number is ignored, as are unknown members and a null command. The array form fills the same
// fields by position. An empty array is valid, while seven elements, a string or null are
// malformed.
TEST(PollAnswer, ReadsMembersAndTheArrayForm) {
  struct Case {
    const char* body;
    bool ok;
    bool paused = false, held = false, phone = false;
    std::optional<std::int64_t> next = std::nullopt;
    bool has_command = false;
  } cases[] = {
      {R"({})", true, false, false, false, std::nullopt, false},
      {R"({"paused":"true","controlHeld":1,"phoneCall":true})", true, false, false, true, std::nullopt, false},
      {R"({"paused":true,"nextPollMs":1500.9})", true, true, false, false, 1500, false},
      {R"({"nextPollMs":1e300})", true, false, false, false, std::numeric_limits<std::int64_t>::max(), false},
      {R"({"nextPollMs":"soon","command":null})", true, false, false, false, std::nullopt, false},
      {R"({"command":{"id":"x"},"other":1})", true, false, false, false, std::nullopt, true},
      {R"([null,true,true,5,false,700])", true, true, true, false, 700, false},
      {R"([])", true, false, false, false, std::nullopt, false},
      {R"([1,2,3,4,5,6,7])", false},
      {R"("text")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto r = parse_poll_response(Json::parse(c.body));
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error(), "poll: malformed");
      continue;
    }
    EXPECT_EQ(r->paused, c.paused) << c.body;
    EXPECT_EQ(r->control_held, c.held) << c.body;
    EXPECT_EQ(r->phone_call, c.phone) << c.body;
    EXPECT_EQ(r->next_poll_ms, c.next) << c.body;
    EXPECT_EQ(r->command.has_value(), c.has_command) << c.body;
  }
}

// A positive nextPollMs is used up to a 30 s cap, whatever the poll took; zero or negative counts
// as absent. Without it the wait is 2 s when enabled and neither paused nor held, else 12 s. A
// poll that took 3 s or more is followed at once, even when paused or disabled.
TEST(PollAnswer, NextPollDelayTable) {
  struct Case {
    std::optional<std::int64_t> next;
    bool enabled, paused, held;
    std::chrono::milliseconds took, expected;
  } cases[] = {
      {45000, true, false, false, 0ms, 30000ms},  {500, true, false, false, 0ms, 500ms},
      {1500, true, false, false, 5000ms, 1500ms}, {0, true, false, false, 0ms, 2000ms},
      {-5, true, false, false, 0ms, 2000ms},      {std::nullopt, true, false, false, 2900ms, 2000ms},
      {std::nullopt, true, true, false, 2900ms, 12000ms}, {std::nullopt, true, false, true, 0ms, 12000ms},
      {std::nullopt, false, false, false, 0ms, 12000ms},  {std::nullopt, true, false, false, 3000ms, 0ms},
      {std::nullopt, false, false, false, 20000ms, 0ms},  {0, true, true, false, 3500ms, 0ms},
  };
  for (const auto& c : cases) {
    ComputerStatus s;
    s.enabled = c.enabled;
    s.paused = c.paused;
    s.control_held = c.held;
    PollResponse r;
    r.next_poll_ms = c.next;
    EXPECT_EQ(next_poll_delay(s, r, c.took), c.expected) << c.next.value_or(-999) << " took " << c.took.count();
  }
}

TEST_F(RelaySession, PollHeldThreeSecondsIsFollowedAtOnceAndNextPollMsIsCapped) {
  auto advance_3s = reply(200, "{}");
  // The first answer advances the fake clock 3 s while in flight, so the second poll goes out with
  // no sleep. The second answer asks for 45 s and is capped at 30 s, and the third, paused, gives
  // 12 s.
  advance_3s.on_arrival = [this](const test::RecordedRequest&) { clock->advance(3000ms); };
  service.queue(kPoll, advance_3s);
  service.queue(kPoll, reply(200, R"({"nextPollMs":45000})"));
  service.queue(kPoll, reply(200, R"({"paused":true})"));
  start();
  ASSERT_TRUE(service.wait_for(kPoll, 2)) << "no wait after a 3 s poll";
  EXPECT_EQ(clock->wait_for_sleep(1), 30000ms);
  clock->advance(30000ms);
  EXPECT_EQ(clock->wait_for_sleep(2), 12000ms);
  EXPECT_TRUE(host->last_status()->paused);
  clock->advance(12000ms);
  ASSERT_TRUE(service.wait_for(kPoll, 4));
  EXPECT_TRUE(host->wait_status([](const ComputerStatus& s) { return !s.paused && s.link == LinkState::Connected; }))
      << "an answer without paused clears it";
}

// Answers are 500, duplicate keys, a seven-element array, 503, 500, 500, then success, then 500.
// Each failure doubles the wait from 4 s up to the 60 s cap, so 64 s becomes 60 s. The success
// resets the count to the normal 2 s, and the next failure starts again at 4 s.
TEST_F(RelaySession, FailuresBackOffExponentiallyAndAReadAnswerResetsTheCount) {
  service.queue(kPoll, reply(500, "<html>"));
  // A duplicate key is malformed, just like the seven-element array after it.
  service.queue(kPoll, reply(200, R"({"paused":true,"paused":false})"));
  service.queue(kPoll, reply(200, "[1,2,3,4,5,6,7]"));
  service.queue(kPoll, reply(503, ""));
  service.queue(kPoll, reply(500, ""));
  service.queue(kPoll, reply(500, ""));
  service.queue(kPoll, reply(200, "{}"));
  service.queue(kPoll, reply(500, ""));
  start();
  const std::chrono::milliseconds expected[] = {4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms, 2000ms, 4000ms};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto d = clock->wait_for_sleep(i + 1);
    ASSERT_TRUE(d.has_value()) << i;
    EXPECT_EQ(*d, expected[i]) << "sleep " << i;
    clock->advance(*d);
  }
  auto errors = logs.lines("computer-relay-error");
  ASSERT_GE(errors.size(), 7u);
  EXPECT_EQ(errors[0], "computer-relay-error error=poll 500");
  EXPECT_EQ(errors[1], "computer-relay-error error=poll: malformed");
  EXPECT_EQ(errors[2], "computer-relay-error error=poll: malformed");
  EXPECT_EQ(errors[3], "computer-relay-error error=poll 503");
  // After a failure the next session asks for a fresh token.
  EXPECT_GE(service.count(kToken), 7u);
  // Offline is published while polls keep failing.
  EXPECT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.link == LinkState::Offline; }));
}

// Waking during a back-off ends that wait without adding a failure or resetting the count: the
// second 500 still waits 8 s, and only two errors are logged.
TEST_F(RelaySession, BackOffWaitEndsOnWakeWithoutCountingAnything) {
  service.queue(kPoll, reply(500, ""));
  service.queue(kPoll, reply(500, ""));
  start();
  EXPECT_EQ(clock->wait_for_sleep(1), 4000ms);
  handle->wake_relay();
  EXPECT_EQ(clock->wait_for_sleep(2), 8000ms) << "the count stays as it was";
  EXPECT_EQ(logs.lines("computer-relay-error").size(), 2u);
}

TEST_F(RelaySession, Poll401ReTokensAtOnceButFreshTokensRefusedTimeAfterTimeBackOff) {
  // First poll with a fresh token succeeds; the second uses the cached token and gets 401:
  // the next session re-tokens at once. That fresh token is refused too, and the next session
  // re-tokens at once again; the second fresh token refused in a row is backed off from.
  service.queue(kPoll, reply(200, "{}"));
  service.queue(kPoll, reply(401, ""));
  service.queue(kPoll, reply(401, ""));
  service.queue(kPoll, reply(401, ""));
  start();
  // The first poll succeeds with a fresh token, so the normal 2 s wait follows.
  EXPECT_EQ(clock->wait_for_sleep(1), 2000ms);
  clock->advance(2000ms);
  ASSERT_TRUE(service.wait_for(kPoll, 4));
  // The first two 401s re-token without sleeping, so the second sleep is the 4 s back-off of the
  // third.
  EXPECT_EQ(clock->wait_for_sleep(2), 4000ms);
  EXPECT_EQ(service.count(kToken), 3u);
  // Exactly one error line is logged for three refused polls.
  EXPECT_EQ(logs.lines("computer-relay-error"), std::vector<std::string>{"computer-relay-error error=poll 401"});
}

// A run of bad answers, then a command: the waits are the back-off of the failures and the
// signed-out wait, no more; a poll refused once (401) counts for neither, also when the token
// it carried was issued after a failure.
TEST(RelaySessionRecovery, ARunOfBadAnswersDelaysTheNextCommandByTheBackOffAlone) {
  // Case one: the 500 backs off 4 s, and the poll's 401 re-tokens at once. The two bad token
  // answers then back off 8 s and 16 s. Case two: the refused token request signs the session out
  // for 20 s before the same 8 s and 16 s.
  struct Case {
    const char* name;
    bool token_refused;  // the 401 answers the token request; else the poll
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"401 to a poll", false, {4000ms, 8000ms, 16000ms}},
      {"401 to a token request", true, {4000ms, 20000ms, 8000ms, 16000ms}},
  };
  set_log_stdout(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    FakeService service;
    auto clock = std::make_shared<test::FakeClock>();
    auto host = std::make_shared<test::FakeHost>();
    host->set_cookies("session=abc");
    const std::string ok =
        FakeService::token_answer(FakeService::device_token(), unix_millis(clock->wall_now()) + 600000);
    auto html = reply(500, "<html><body>Internal Server Error</body></html>");
    html.content_type = "text/html";
    service.queue(kPoll, html);
    service.queue(kToken, reply(200, ok));
    if (c.token_refused) {
      service.queue(kToken, reply(401, ""));
    } else {
      service.queue(kToken, reply(200, ok));
      service.queue(kPoll, reply(401, ""));
    }
    // Two malformed token answers follow, logged with the last two error lines below.
    service.queue(kToken, reply(200, R"({"token":123})"));
    service.queue(kToken, reply(200, "{\"token\":\"\xff\xfe\",\"expiresAt\":1}"));
    Json command = {{"id", "after-the-run"},
                    {"tool", "run_command"},
                    {"args", {{"command", "true"}}},
                    {"deadlineAt", unix_millis(clock->wall_now()) + 600000}};
    // The poll after the run delivers a command; a result for it shows the session recovered.
    service.queue(kPoll, reply(200, Json{{"command", command}}.dump()));
    RelayOptions options;
    options.clock = clock;
    auto handle = start_relay(RelayConfig{service.url(), "device-1", "Test Mac", "1.2.3", true, Platform::Darwin},
                              host, std::make_shared<test::ScriptedEngine>(), std::move(options));
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      auto slept = clock->wait_for_sleep(i + 1);
      ASSERT_TRUE(slept.has_value()) << i;
      EXPECT_EQ(*slept, c.waits[i]) << "wait " << i;
      clock->advance(*slept);
    }
    EXPECT_EQ(logs.lines("computer-relay-error"),
              (std::vector<std::string>{"computer-relay-error error=poll 500",
                                        "computer-relay-error error=invalid type for `token`: expected a string",
                                        "computer-relay-error error=invalid type: null, expected a token answer"}));
    // The result is given a generous 60 s of real time.
    EXPECT_TRUE(service.wait_for("/api/computer/result", 1, 60s)) << "the command after the run got no result";
    handle->shutdown_relay();
  }
}

// The first token expires 120001 ms from now, so it is still valid at first. One fake millisecond
// later exactly 120000 ms remain, which is not enough to reuse it, so the woken poll fetches token
// b.
TEST_F(RelaySession, TokenCacheIsRefreshedWithExactlyTwoMinutesLeft) {
  auto now = unix_millis(clock->wall_now());
  service.queue(kToken, reply(200, FakeService::token_answer(FakeService::device_token('a'), now + 120001)));
  service.queue(kToken, reply(200, FakeService::token_answer(FakeService::device_token('b'), now + 120001 + 600000)));
  start();
  EXPECT_EQ(clock->wait_for_sleep(1), 2000ms);
  clock->advance(1ms);  // 120000 ms left now: not reused
  handle->wake_relay();
  ASSERT_TRUE(service.wait_for(kPoll, 2));
  EXPECT_EQ(service.count(kToken), 2u);
  EXPECT_EQ(service.requests(kPoll)[1].header("authorization"), "Bearer " + FakeService::device_token('b'));

  // An expiry clamped to the lowest 64-bit value is far past: a new token is fetched.
  ASSERT_TRUE(clock->wait_for_sleep(2));
  // The cache is emptied, then token c arrives with expiresAt -1e300, clamped to the int64 minimum
  // and so already expired. The following current() call fetches again instead of returning c.
  shared().tokens.invalidate();
  service.queue(kToken, reply(200, R"({"token":")" + FakeService::device_token('c') + R"(","expiresAt":-1e300})"));
  ASSERT_TRUE(shared().tokens.current({}).has_value());
  auto again = shared().tokens.current({});
  ASSERT_TRUE(again && *again);
  EXPECT_NE((*again)->token, FakeService::device_token('c'));
}

TEST_F(RelaySession, TokenAnswersAreChecked) {
  auto now = unix_millis(std::chrono::system_clock::now());
  struct Case {
    test::ScriptedAnswer answer;
    std::string error;  // empty: signed out, no error
  } cases[] = {
      {reply(503, ""), "token 503"},
      {reply(200, FakeService::token_answer("orvdt_" + std::string(42, 'a'), now + 600000)), "token: malformed"},
      {reply(200, R"({"token":"orvdt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"), "missing field `expiresAt`"},
      {reply(200, R"({"expiresAt":1})"), "missing field `token`"},
      {reply(200, R"({"token":"x","expiresAt":"soon"})"), "expected a finite number of milliseconds"},
      {reply(401, ""), ""},
  };
  start();
  ASSERT_TRUE(service.wait_for(kPoll, 1));
  for (const auto& c : cases) {
    // Each case starts from an empty cache, so current() makes one token request that takes the
    // queued answer.
    shared().tokens.invalidate();
    service.queue(kToken, c.answer);
    auto r = shared().tokens.current({});
    // A 401 is not an error: current() succeeds with no token and the link becomes SignedOut. Any
    // other failure returns its text and leaves nothing cached.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(host->last_status()->link, LinkState::SignedOut);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(shared().tokens.cached());
    }
  }
}

// A token answer naming another protocol version is only logged, with both versions; the session
// still goes on to poll.
TEST_F(RelaySession, ProtocolMismatchIsOnlyLogged) {
  auto now = unix_millis(std::chrono::system_clock::now());
  service.queue(kToken, reply(200, FakeService::token_answer(FakeService::device_token(), now + 600000, "2027-01-01.1")));
  start();
  ASSERT_TRUE(service.wait_for(kPoll, 1));
  EXPECT_EQ(logs.lines("computer-protocol-mismatch"),
            std::vector<std::string>{"computer-protocol-mismatch server=Some(\"2027-01-01.1\") client=2026-12-01.1"});
}

// Both polls are held by the service for 30 s. Restart must send a new poll well within that and
// shutdown must return as quickly, with no error logged and Offline never published.
TEST_F(RelaySession, RestartAndShutdownAbandonAHeldPollAtOnceWithoutAFailure) {
  service.queue(kPoll, reply(200, "{}", 30s));
  service.queue(kPoll, reply(200, "{}", 30s));
  start();
  ASSERT_TRUE(service.wait_for(kPoll, 1));
  auto before = std::chrono::steady_clock::now();
  handle->restart_relay_session();
  // "At once" is well before the held poll's 30 s, with room for a busy machine.
  ASSERT_TRUE(service.wait_for(kPoll, 2, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  before = std::chrono::steady_clock::now();
  handle->shutdown_relay();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(logs.lines("computer-relay-error").empty());
  for (const auto& s : host->statuses()) EXPECT_NE(s.link, LinkState::Offline);
}

// The engine starts once when the session is up. Revoking accessibility stops it to Off, keeping
// name and version, and restoring it starts the engine a second time.
TEST_F(RelaySession, EngineFollowsControlAndPermissions) {
  start();
  ASSERT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.engine.status == EngineState::Ready; }));
  EXPECT_EQ(engine->starts(), 1);
  EXPECT_EQ(logs.lines("computer-engine-ready"), std::vector<std::string>{"computer-engine-ready engine=scripted version=1.0.0"});

  host->set_permissions(false, true);
  // mark is the number of statuses published before the wake, handed to wait_status with each
  // check.
  std::size_t mark = host->statuses().size();
  handle->wake_relay();
  ASSERT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.engine.status == EngineState::Off; }, 10s, mark));
  EXPECT_FALSE(engine->is_running());
  auto off = host->last_status();
  EXPECT_EQ(off->engine.name, "scripted") << "name and version stay";

  host->set_permissions(true, true);
  mark = host->statuses().size();
  handle->wake_relay();
  ASSERT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.engine.status == EngineState::Ready; }, 10s, mark));
  EXPECT_EQ(engine->starts(), 2);
}

TEST_F(RelaySession, PermissionChangeWhileRunningRestartsTheEngineInOneSession) {
  start();
  ASSERT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.engine.status == EngineState::Ready; }));
  // Changing screen recording through the shared status while Ready makes the next pass stop the
  // engine and start it again. Between the two it publishes Starting.
  shared().status.publish([](ComputerStatus& s) { s.permissions.screen_recording = false; });
  std::size_t mark = host->statuses().size();
  handle->wake_relay();
  ASSERT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.engine.status == EngineState::Starting; }, 10s, mark));
  ASSERT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.engine.status == EngineState::Ready; }, 10s,
                                host->statuses().size() - 1));
  EXPECT_EQ(engine->stops(), 1);
  EXPECT_EQ(engine->starts(), 2);
}

TEST_F(RelaySession, FailedEngineStartIsBlockedFor300sUnlessPermissionsChange) {
  // A 1000-character start error is cut to 300 characters in the published status but logged in
  // full.
  engine->set_start_result(std::unexpected(std::string(1000, 'e')));
  start();
  ASSERT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.engine.status == EngineState::Error; }));
  EXPECT_EQ(host->last_status()->engine.error->size(), 300u);
  ASSERT_EQ(logs.lines("computer-engine-failed").size(), 1u);
  EXPECT_EQ(logs.lines("computer-engine-failed")[0].size(), std::string("computer-engine-failed error=").size() + 1000);

  EXPECT_EQ(clock->wait_for_sleep(1), 2000ms);
  // 299 s after the failure is still inside the 300 s block.
  clock->advance(299000ms);
  handle->wake_relay();
  // Every pass from here to the next advance runs at 299 s. The advance and the wake may each
  // end a wait, so the passes are not counted by sleeps below: the attempts are waited for.
  ASSERT_TRUE(clock->wait_for_sleep(2));
  EXPECT_EQ(engine->starts(), 1) << "no new attempt within 300 s";

  // One more second reaches 300 s, so the woken pass retries the start.
  clock->advance(1000ms);
  handle->wake_relay();
  // Waiting again after the retry: its pass has ended (its failure is recorded).
  ASSERT_TRUE(test::eventually([&] { return engine->starts() >= 2 && clock->sleeping(); }, 60s));
  EXPECT_EQ(engine->starts(), 2) << "retried once 300 s have passed";

  // Turning control on again clears the error, which the block does not cover.
  handle->set_relay_enabled(true, 0);
  ASSERT_TRUE(test::eventually([&] { return engine->starts() >= 3; }, 60s));
  EXPECT_EQ(engine->starts(), 3);
}

TEST_F(RelaySession, SetRelayEnabledOffStopsTheEngineAndStoresTheEpoch) {
  start();
  ASSERT_TRUE(host->wait_status([](const ComputerStatus& s) { return s.engine.status == EngineState::Ready; }));
  std::size_t before = host->statuses().size();
  handle->set_relay_enabled(false, 42);
  // The epoch is checked right after the call, without waiting, so it is stored before
  // set_relay_enabled returns.
  EXPECT_EQ(shared().phone_consent_epoch.load(), 42u);
  auto statuses = host->statuses();
  // Disabling publishes two statuses in order: first enabled false with the engine still Ready,
  // then engine Off with its version kept.
  ASSERT_GE(statuses.size(), before + 2);
  EXPECT_FALSE(statuses[before].enabled);
  EXPECT_EQ(statuses[before].engine.status, EngineState::Ready);
  EXPECT_EQ(statuses[before + 1].engine.status, EngineState::Off);
  EXPECT_EQ(statuses[before + 1].engine.version, "1.0.0");
  EXPECT_FALSE(engine->is_running());
}

TEST_F(RelaySession, VoiceAttestation) {
  constexpr auto kAttest = "/api/computer/voice-attest";
  auto now = unix_millis(std::chrono::system_clock::now());
  start();
  ASSERT_TRUE(service.wait_for(kPoll, 1));

  service.queue(kAttest, reply(200, R"({"attestation":"orvat_)" + std::string(43, 'z') + R"(","expiresAt":)" +
                                        std::to_string(now + 1000) + "}"));
  // A 200 answer gives the attestation, and the request body is an empty object.
  auto ok = handle->fetch_voice_attestation();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->attestation, "orvat_" + std::string(43, 'z'));
  EXPECT_EQ(service.requests(kAttest)[0].body, "{}");

  std::size_t tokens = service.count(kToken);
  // Two refused answers give Unavailable after exactly one fresh token, fetched between them.
  service.queue(kAttest, reply(401, ""));
  service.queue(kAttest, reply(401, ""));
  EXPECT_EQ(handle->fetch_voice_attestation().error(), VoiceAttestError::Unavailable);
  EXPECT_EQ(service.count(kToken), tokens + 1) << "one fresh token after the first 401";

  // 409 means the computer is off.
  service.queue(kAttest, reply(409, ""));
  EXPECT_EQ(handle->fetch_voice_attestation().error(), VoiceAttestError::ComputerOff);
  // An attestation not in the expected form is a RelayError.
  service.queue(kAttest, reply(200, R"({"attestation":"bad","expiresAt":1})"));
  EXPECT_EQ(handle->fetch_voice_attestation().error(), VoiceAttestError::RelayError);

  // With control off, ComputerOff is returned without sending any request.
  handle->set_relay_enabled(false, 0);
  std::size_t sent = service.count(kAttest);
  EXPECT_EQ(handle->fetch_voice_attestation().error(), VoiceAttestError::ComputerOff);
  EXPECT_EQ(service.count(kAttest), sent);
}

}  // namespace
}  // namespace orv::computer::testing
