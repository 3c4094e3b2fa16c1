// A command from poll to posted result, through the real relay against the fake service,
// with a scripted desktop engine.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "command/step_runner.h"
#include "common/image.h"
#include "relay/relay_fixture.h"
#include "safety/step_target.h"

namespace orv::computer::testing {
namespace {

using namespace std::chrono_literals;
using test::reply;

constexpr auto kResult = "/api/computer/result";
constexpr auto kCheck = "/api/computer/check";

class CommandPath : public RelayFixture {};

TEST_F(CommandPath, GatesRefuseInTheirOrderWithTheirTexts) {
  start();
  struct Case {
    Json answer;
    Json cmd;
    std::function<void()> before;
    std::string error;
    bool floor_line;
  } cases[] = {
      {Json{{"paused", true}, {"controlHeld", true}}, command("get_screen_size"), nullptr,
       "A person has taken control of this computer, so nothing was done.", true},
      {Json{{"paused", true}}, command("get_screen_size"), nullptr,
       "Computer control is paused on the person's computer.", true},
      {Json::object(), command("get_screen_size", Json::object(), Json{{"callOrigin", "phone"}}), nullptr,
       "Calls from the phone are turned off on this computer.", true},
      {Json::object(), command("hotkey", Json{{"keys", Json::array({"cmd", "ctrl", "q"})}}), nullptr, "", true},
      {Json::object(), command("get_screen_size"), [&] { handle->set_relay_enabled(false, 1); },
       "Computer control was turned off on the person's computer.", false},
      {Json::object(), command("get_screen_size"),
       [&] {
         handle->set_relay_enabled(true, 1);
         engine->set_start_result(std::unexpected(std::string("no helper")));
         engine->stop();
       },
       "Computer control isn't running on the person's computer.", false},
  };
  int floor_lines = 0;
  for (auto& c : cases) {
    if (c.before) settle_after(c.before);
    Json r = run(c.cmd, c.answer);
    EXPECT_EQ(r["ok"], false) << c.cmd.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error) << c.cmd.dump();
    } else {
      EXPECT_FALSE(r["error"].get<std::string>().empty());
    }
    EXPECT_EQ(r["id"], c.cmd["id"]);
    if (c.floor_line) ++floor_lines;
  }
  auto lines = logs.lines("computer-command-floor");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(floor_lines));
  EXPECT_EQ(lines[0], "computer-command-floor tool=get_screen_size");
  EXPECT_EQ(lines[3], "computer-command-floor tool=hotkey");
  EXPECT_TRUE(engine->calls().empty()) << "no refused command reaches the engine";
  // Refusals are recorded as the last action, not ok.
  auto last = host->last_status()->last_action;
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->ok);
}

TEST_F(CommandPath, ExpiredAndUnanswerableCommandsGetNoResult) {
  Json expired = command("get_screen_size");
  expired["deadlineAt"] = unix_millis(clock->wall_now());
  send(expired);
  send(Json::array({1, 2}));
  send(Json{{"id", 5}, {"tool", "click"}});
  Json bad_id = command("get_screen_size");
  bad_id["id"] = "abc";
  bad_id["claimGeneration"] = 4;
  send(bad_id);
  clock->set_auto_advance(true);
  start();
  Json r = result(1);
  EXPECT_EQ(r, Json::parse(R"({"claimGeneration":4,"error":"Malformed command id.","id":"abc","ok":false})"));
  EXPECT_EQ(logs.lines("computer-command-expired"),
            (std::vector<std::string>{"computer-command-expired tool=get_screen_size"}));
  EXPECT_EQ(logs.lines("computer-command-refused").size(), 3u);
  EXPECT_EQ(service.count(kResult), 1u);
  // Each of the three unanswered ones is followed by the normal wait, not an immediate poll.
  auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 2000ms);
  EXPECT_EQ(sleeps[2], 2000ms);
}

TEST_F(CommandPath, SuccessIsPostedInItsExactFormAndRecordedAsTheLastAction) {
  engine->set_perform([](std::string_view, const Json&, std::stop_token) {
    return ToolOutput{std::string(60000, 'x'), std::nullopt, Json{{"w", 1}}, false};
  });
  Json r = run(command("get_screen_size", Json::object(), Json{{"claimGeneration", 7}}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["claimGeneration"], 7);
  EXPECT_EQ(r["result"]["text"].get<std::string>().size(), 50000u);
  EXPECT_EQ(r["result"]["structured"], (Json{{"w", 1}}));
  EXPECT_FALSE(r["result"].contains("image"));
  auto last = host->last_status()->last_action;
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->tool, "get_screen_size");
  EXPECT_TRUE(last->ok);
  EXPECT_EQ(last->at.size(), std::string("2026-12-14T10:32:33.000Z").size());

  Json plain = run(command("get_screen_size"));
  EXPECT_FALSE(plain.contains("claimGeneration"));
}

TEST_F(CommandPath, FailedOutputsAndLongFailuresAreShaped) {
  engine->set_perform([](std::string_view tool, const Json&, std::stop_token) -> std::expected<ToolOutput, std::string> {
    if (tool == "get_window_state") return error_output("  \n");
    return std::unexpected(std::string(5000, 'e'));
  });
  Json r = run(command("get_window_state"));
  EXPECT_EQ(r, Json::parse(R"({"error":"The computer couldn't do that.","id":"command-1","ok":false})"))
      << r.dump();
  r = run(command("list_apps"));
  EXPECT_EQ(r["error"].get<std::string>(), std::string(2000, 'e'));
}

TEST_F(CommandPath, OversizedSuccessLosesItsImageThenItsDetails) {
  // A valid tiny PNG whose base64 is padded out by a huge structured value.
  const std::string pixel = orv::encode_png(orv::RasterImage{1, 1, 3, {0, 0, 0}}).value();
  engine->set_perform([&](std::string_view tool, const Json&, std::stop_token) {
    ToolOutput out = text_output("shot");
    if (tool == "list_apps") {
      // Within the limit only without its picture.
      out.structured = Json{{"blob", std::string(3999700, 'z')}};
      out.image = ToolImage{pixel, "image/png", 1, 1, {}};
      return out;
    }
    out.structured = Json{{"blob", std::string(tool == "list_windows" ? 4100000 : 1000, 'z')}};
    out.image = ToolImage{std::string(5000000, 'A'), "image/png", 1, 1, {}};
    return out;
  });
  Json fits = run(command("list_apps"));
  EXPECT_EQ(fits["result"]["text"], "shot\n\n(The picture was too large to send.)");
  EXPECT_FALSE(fits["result"].contains("image"));
  EXPECT_EQ(fits["result"]["structured"]["blob"].get_ref<const std::string&>().size(), 3999700u);
  Json r = run(command("get_desktop_state"));
  // The image could not be decoded, so it went with the picture note already; the details fit.
  EXPECT_EQ(r["result"]["text"], "shot\n\n(The picture couldn't be sent.)");
  EXPECT_TRUE(r["result"].contains("structured"));
  r = run(command("list_windows"));
  EXPECT_EQ(r["result"]["text"], "shot\n\n(The picture couldn't be sent.)\n\n(The details were too large to send.)");
  EXPECT_FALSE(r["result"].contains("structured"));
}

// A window read that lists a "Buy now" button, so that a click on it needs the person's OK.
void script_shop_window(test::ScriptedEngine& engine) {
  engine.set_perform([](std::string_view tool, const Json&, std::stop_token) -> std::expected<ToolOutput, std::string> {
    if (tool == "get_window_state") {
      ToolOutput out = text_output("window");
      out.structured = Json{{"app_name", "Shop"},
                            {"window_title", "Store"},
                            {"elements", Json::array({Json{{"element_token", "s0123abcd:1"},
                                                           {"role", "AXButton"},
                                                           {"name", "Buy now"}}})}};
      return out;
    }
    if (tool == "click") return text_output("clicked");
    return std::unexpected(std::string("not here"));
  });
}

TEST_F(CommandPath, ApprovalCycle) {
  script_shop_window(*engine);
  ASSERT_EQ(run(command("get_window_state"))["ok"], true);

  Json click = command("click", Json{{"element_token", "s0123abcd:1"}});
  Json r = run(click);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "This step needs the person's OK before it runs on this computer: it may pay, buy, send, post, submit or "
            "delete.");
  Json approval = r["needsApproval"];
  EXPECT_EQ(approval["reason"], "it may pay, buy, send, post, submit or delete");
  EXPECT_EQ(approval["target"]["name"], "Buy now");
  EXPECT_EQ(approval["target"]["app"], "Shop");
  EXPECT_EQ(approval["targetHash"], safety::sha256_hex(to_compact(approval["target"])));
  EXPECT_EQ(logs.lines("computer-guard-needs-approval"), (std::vector<std::string>{"computer-guard-needs-approval tool=click"}));
  bool clicked = false;
  for (const auto& c : engine->calls()) clicked |= c.tool == "click";
  EXPECT_FALSE(clicked);

  Json approved = command("click", Json{{"element_token", "s0123abcd:1"}}, Json{{"approvedTarget", approval["targetHash"]}});
  r = run(approved);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["text"], "clicked");

  Json other = command("click", Json{{"element_token", "s0123abcd:1"}}, Json{{"approvedTarget", std::string(64, 'a')}});
  r = run(other);
  EXPECT_EQ(r["error"],
            "What this step would act on changed since it was approved, so nothing was done. Look again before trying it.");
}

TEST_F(CommandPath, ExpectedFocusIsReplacedByTheResolvedFingerprint) {
  engine->set_perform([](std::string_view tool, const Json&, std::stop_token) -> std::expected<ToolOutput, std::string> {
    if (tool == "get_focused_element") {
      ToolOutput out = text_output("");
      out.structured = Json{{"focused", {{"role", "AXTextArea"}, {"name", "Notes"}}},
                            {"window", {{"app_name", "Notes"}, {"bundle_id", "com.apple.Notes"}, {"title", "n"}}},
                            {"fingerprint", "fp-1"}};
      return out;
    }
    return text_output("typed");
  });
  Json r = run(command("type_text", Json{{"text", "hello"}, {"expected_focus", "forged"}}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "get_focused_element");
  EXPECT_EQ(calls[1].tool, "type_text");
  EXPECT_EQ(calls[1].expected_focus, "fp-1");
  EXPECT_FALSE(calls[1].args.contains("expected_focus")) << "the service's own value never reaches the engine";
  EXPECT_EQ(service.count(kCheck), 1u) << "one pre-check before acting";
}

TEST_F(CommandPath, PreCheckStopKeepsAnActingStepFromActing) {
  service.queue(kCheck, reply(200, R"({"stop":true})"));
  Json r = run(command("scroll", Json{{"direction", "down"}}));
  EXPECT_EQ(r, Json::parse(R"({"error":"Stopped by the person.","id":"command-1","inputStopped":true,"ok":false})"));
  EXPECT_TRUE(engine->calls().empty());
  // One more check tells the service the input was stopped.
  ASSERT_TRUE(service.wait_for(kCheck, 2));
  EXPECT_EQ(service.requests(kCheck)[1].body, R"({"id":"command-1","inputStopped":true})");

  service.queue(kCheck, reply(500, ""));
  r = run(command("scroll", Json{{"direction", "down"}}));
  EXPECT_EQ(r["error"],
            "The person's computer couldn't confirm this step was still wanted, so it stopped before doing anything.");
  EXPECT_FALSE(r.contains("uncertain"));
  EXPECT_EQ(r["inputStopped"], true);
}

TEST_F(CommandPath, WatchStopsAnActingStepPartway) {
  std::atomic<bool> in_engine{false};
  engine->set_perform([&](std::string_view tool, const Json&, std::stop_token stop) -> std::expected<ToolOutput, std::string> {
    if (tool != "scroll") return std::unexpected(std::string("not here"));
    in_engine = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return std::unexpected(std::string("aborted"));
  });
  Json cmd = command("scroll", Json{{"direction", "down"}});
  send(cmd);
  start();
  ASSERT_TRUE(test::eventually([&] {
    auto s = clock->sleeps();
    return in_engine.load() && std::find(s.begin(), s.end(), 3000ms) != s.end();
  }));
  // The watch's check 3 s in finds no service answer: an acting step is stopped partway.
  service.queue(kCheck, reply(503, ""));
  std::size_t n = clock->sleeps().size();
  clock->advance(3000ms);
  Json r = result(1);
  EXPECT_EQ(r["error"],
            "The person's computer couldn't confirm this step was still wanted, so it stopped partway. It may or may "
            "not have happened.");
  EXPECT_EQ(r["uncertain"], true);
  EXPECT_EQ(r["inputStopped"], true);
  (void)n;
  ASSERT_TRUE(service.wait_for(kCheck, 3));
  EXPECT_EQ(service.requests(kCheck)[2].body, R"({"id":"command-1","inputStopped":true})");
}

TEST_F(CommandPath, WatchChecksEveryThreeSecondsAndStopsAReadOnlyOnStop) {
  engine->set_perform([](std::string_view, const Json&, std::stop_token stop) -> std::expected<ToolOutput, std::string> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return std::unexpected(std::string("aborted"));
  });
  service.queue(kCheck, reply(503, ""));                 // no answer: a read goes on
  service.queue(kCheck, reply(200, R"({"stop":"true"})"));  // not a boolean: same
  service.queue(kCheck, reply(200, R"({"stop":true})"));
  send(command("get_screen_size", Json::object(), Json{{"claimGeneration", 2}}));
  start();
  for (std::size_t checks = 1; checks <= 3; ++checks) {
    ASSERT_TRUE(test::eventually([&] {
      auto s = clock->sleeps();
      return std::count(s.begin(), s.end(), 3000ms) == static_cast<long>(checks);
    })) << checks;
    clock->advance(3000ms);
    ASSERT_TRUE(service.wait_for(kCheck, checks));
  }
  Json r = result(1);
  EXPECT_EQ(r, Json::parse(R"({"claimGeneration":2,"error":"Stopped by the person.","id":"command-1","ok":false})"));
  EXPECT_EQ(service.requests(kCheck)[0].body, R"({"claimGeneration":2,"id":"command-1"})");
  EXPECT_EQ(service.count(kCheck), 3u) << "no final check for a step that is not acting";
}

TEST_F(CommandPath, PersonsStopAndDeadlineEndAHangingStep) {
  engine->set_perform([](std::string_view, const Json&, std::stop_token) -> std::expected<ToolOutput, std::string> {
    std::this_thread::sleep_for(3s);  // ignores its token: the runner must abandon it
    return text_output("late");
  });
  start();
  send(command("get_screen_size"));
  handle->wake_relay();
  ASSERT_TRUE(test::eventually([&] { return !engine->calls().empty(); }));
  handle->cancel_running_step();
  EXPECT_EQ(result(1)["error"], "Stopped by the person.");

  Json soon = command("get_screen_size");
  soon["deadlineAt"] = unix_millis(clock->wall_now()) + 1500;  // under 2 s: a limit of 0
  Json r = run(soon);
  EXPECT_EQ(r["error"], "That took too long on the person's computer, so it was stopped.");
}

TEST(StepTimeLimit, FromDeadlineAndCap) {
  auto cmd = [](Tool tool, std::int64_t remaining, std::optional<std::uint16_t> timeout = std::nullopt) {
    RelayCommand c;
    c.tool.tool = tool;
    if (tool == Tool::RunCommand) {
      c.tool.payload = RunCommandArgs{"ls", std::nullopt, timeout};
    } else {
      c.tool.payload = Json::object();
    }
    c.deadline_ms = 1000000 + remaining;
    return step_time_limit(c, 1000000);
  };
  EXPECT_EQ(cmd(Tool::Click, 600000), 43000ms);
  EXPECT_EQ(cmd(Tool::RunCommand, 600000, 300), 318000ms);
  EXPECT_EQ(cmd(Tool::RunCommand, 600000), 138000ms);
  EXPECT_EQ(cmd(Tool::Click, 1500), 0ms);
  EXPECT_EQ(cmd(Tool::Click, 10000), 8000ms);
  EXPECT_EQ(cmd(Tool::Click, 45999), 43000ms);
  EXPECT_EQ(cmd(Tool::Click, 44999), 42999ms);
}

TEST_F(CommandPath, VoiceAttestationNeedsPhoneCallsAndVouches) {
  service.set_default("/api/computer/voice-attest", reply(200, "{}"));
  Json attest = command("voice_attest_for_phone", Json{{"request_id", "req-12345"}});
  Json r = run(attest);
  EXPECT_EQ(r["error"], "Calls from the phone are turned off on this computer.");
  settle_after([&] { handle->set_relay_allow_phone_calls(true, 5); });
  r = run(command("voice_attest_for_phone", Json{{"request_id", "req-12345"}}));
  EXPECT_EQ(r["result"]["text"], "Vouched for the call from the phone.");
  auto sent = service.requests("/api/computer/voice-attest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"phoneAttestationRequestId":"req-12345","phoneConsentEpoch":5})");
  service.queue("/api/computer/voice-attest", reply(403, ""));
  r = run(command("voice_attest_for_phone", Json{{"request_id", "req-12345"}}));
  EXPECT_EQ(r["error"], "This computer couldn't confirm the call from the phone.");
  EXPECT_EQ(logs.lines("computer-phone-call-not-vouched"), (std::vector<std::string>{"computer-phone-call-not-vouched status=403"}));
  for (const auto& s : host->statuses()) {
    if (s.last_action) {
      EXPECT_NE(s.last_action->tool, "voice_attest_for_phone");
    }
  }
}

// Withdrawing calls from the phone stops a step a phone call is running, before the withdrawal
// returns and with the phone's own sentence, and leaves a step of the desktop's own running.
TEST_F(CommandPath, WithdrawingPhoneCallsStopsOnlyAStepAPhoneCallIsRunning) {
  std::mutex mu;
  std::optional<std::stop_token> running;  // the running step's token
  std::atomic<bool> release{false};
  engine->set_perform([&](std::string_view, const Json&, std::stop_token stop) -> std::expected<ToolOutput, std::string> {
    {
      std::lock_guard lock(mu);
      running = stop;
    }
    while (!stop.stop_requested() && !release) std::this_thread::sleep_for(5ms);
    if (stop.stop_requested()) return std::unexpected(std::string("aborted"));
    return text_output("finished");
  });
  auto step = [&] {
    std::lock_guard lock(mu);
    return running;
  };
  start();
  struct Row {
    const char* origin;
    Json extra;
    bool stopped;
  };
  const std::vector<Row> rows = {{"phone", Json{{"callOrigin", "phone"}}, true}, {"desktop", Json::object(), false}};
  std::uint64_t epoch = 0;
  std::size_t results = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    settle_after([&] { handle->set_relay_allow_phone_calls(true, epoch); });
    {
      std::lock_guard lock(mu);
      running.reset();
    }
    release = false;
    send(command("get_screen_size", Json::object(), row.extra));
    handle->wake_relay();
    ASSERT_TRUE(test::eventually([&] { return step().has_value(); }));
    handle->set_relay_allow_phone_calls(false, ++epoch);
    EXPECT_EQ(step()->stop_requested(), row.stopped);
    release = true;
    Json r = result(++results);
    if (row.stopped) {
      EXPECT_EQ(r["error"], "Calls from the phone are turned off on this computer.") << r.dump();
    } else {
      EXPECT_EQ(r["result"]["text"], "finished") << r.dump();
    }
  }
}

TEST_F(CommandPath, OpenUrlAndRunCommandDoNotStartTheEngine) {
  engine->set_start_result(std::unexpected(std::string("broken")));
  host->set_permissions(false, false);
  Json r = run(command("open_url", Json{{"url", "https://example.com/a b"}}));
  EXPECT_EQ(r["result"]["text"], "Opened in the default browser.");
  EXPECT_EQ(host->opened_urls(), std::vector<std::string>{"https://example.com/a%20b"});
  host->set_open_url_error("no opener");
  EXPECT_EQ(run(command("open_url", Json{{"url", "https://example.com"}}))["error"], "no opener");
  EXPECT_EQ(engine->starts(), 0);
}

}  // namespace
}  // namespace orv::computer::testing
