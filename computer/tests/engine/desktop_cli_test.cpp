/*
 * Tests of the runner that starts the agent-desktop program and reads the one JSON envelope it
 * prints, and of the helpers that turn envelope errors into tool text. parse_envelope and
 * envelope_succeeded are checked on raw text. CliRunner is run against the fake program, whose
 * replies come from a FakeScenario folder, and is checked for arguments, environment, standard
 * input, size and time limits, and cancellation. When no envelope can be read, it is checked for
 * the NO_ANSWER envelope it builds. envelope_error_text and error_message_or_default are checked
 * on hand-built errors.
 */
#include "engine/desktop_cli.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_clock.h"
#include "fake_scenario.h"
#include "orv/text.h"
#include "test_paths.h"

namespace orv::computer::engine {
namespace {

using namespace std::chrono_literals;
using orv::test::FakeScenario;
using orv::test::fixture_path;

// A helper path, when given, is passed to the child as AGENT_DESKTOP_MACOS_HELPER_PATH.
CliRunner fake_runner(std::optional<std::filesystem::path> helper = std::nullopt) {
  return CliRunner(fixture_path("fake_agent_desktop"), std::move(helper));
}

// Empty both when there is no error record and when the record has no message.
std::optional<std::string> message_of(const Envelope& e) { return e.error ? e.error->message : std::nullopt; }

TEST(EnvelopeReading, SuccessFollowsTheTruthinessOfOk) {
  struct Case {
    std::string text;
    bool succeeded;
  };
  // "ok" counts by truthiness: any value other than false, zero, the empty string or null
  // succeeds, empty arrays and objects included, and a missing "ok" fails. Blanks around the
  // envelope are allowed.
  const Case cases[] = {
      {" \n\t{\"ok\": 1}\r\n ", true},
      {R"({"ok":true,"data":{"a":1}})", true},
      {R"({"ok":"yes"})", true},
      {R"({"ok":[]})", true},
      {R"({"ok":{}})", true},
      {R"({"ok":0})", false},
      {R"({"ok":0.0})", false},
      {R"({"ok":""})", false},
      {R"({"ok":null})", false},
      {R"({"ok":false})", false},
      {R"({"data":1})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    auto env = parse_envelope(c.text);
    ASSERT_TRUE(env.has_value()) << c.text;
    EXPECT_EQ(envelope_succeeded(*env), c.succeeded) << c.text;
  }
}

TEST(EnvelopeReading, MembersAreReadAndOtherKeysIgnored) {
  // A null message reads as absent, a missing data member reads as null, and unknown keys are
  // ignored at both levels.
  auto env = parse_envelope(R"({"ok":false,"extra":[1],"error":{"code":"E","message":null,"other":3}})");
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->data.is_null());
  EXPECT_EQ(env->error, (EnvelopeError{"E", std::nullopt, std::nullopt}));
  auto with_null_error = parse_envelope(R"({"ok":true,"data":[1,2],"error":null})");
  ASSERT_TRUE(with_null_error.has_value());
  EXPECT_FALSE(with_null_error->error.has_value());
  EXPECT_EQ(with_null_error->data, Json::parse("[1,2]"));
}

TEST(EnvelopeReading, WhatIsNotAnEnvelope) {
  // Each text must be rejected as a whole, with nothing partly read: a second value, a repeated
  // key, trailing text, wrong member types, a non-object, empty text or invalid UTF-8.
  const std::string cases[] = {
      R"({"ok":true}{"ok":true})",       // two envelopes
      R"({"ok":true,"ok":false})",       // a repeated member
      R"({"ok":true} x)",                // trailing text
      R"({"ok":true,"error":{"code":5}})",  // a number where a text belongs
      R"({"ok":true,"error":"bad"})",    // a text where the error record belongs
      R"([{"ok":true}])",                // not an object
      "",
      "{\"ok\":\"\xff\"}",               // invalid UTF-8
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_envelope(text).has_value()) << text;
}

TEST(CliRunner, PassesArgumentsEnvironmentAndStandardInput) {
  FakeScenario s;
  auto runner = fake_runner("/opt/helpers/agent-desktop-macos-helper");
  ::setenv("AGENT_DESKTOP_MACOS_HELPER_PATH", "inherited", 1);
  // The request fields are the argument list, the standard input text, the timeout and the cancel
  // token, in that order.
  Envelope with_input = runner.run(DesktopCliRequest{{"clipboard-set", "--stdin"}, "secret text\n", {}, {}});
  Envelope without_input = runner.run(DesktopCliRequest{{"--headed", "press", "cmd+v", "--force"}, {}, {}, {}});
  ::unsetenv("AGENT_DESKTOP_MACOS_HELPER_PATH");
  EXPECT_TRUE(envelope_succeeded(with_input));
  EXPECT_TRUE(envelope_succeeded(without_input));

  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"], Json::parse(R"(["clipboard-set","--stdin"])"));
  EXPECT_EQ(runs[0]["stdin"], "secret text\n");
  EXPECT_EQ(runs[0]["env"]["AGENT_DESKTOP_MACOS_HELPER_PATH"], "/opt/helpers/agent-desktop-macos-helper");
  EXPECT_EQ(runs[0]["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(runs[1]["argv"], Json::parse(R"(["--headed","press","cmd+v","--force"])"));
  EXPECT_EQ(runs[1]["stdin"], "");  // the null device: end of input at once
}

TEST(CliRunner, WithoutAHelperPathTheVariableIsNotSetAtAll) {
  FakeScenario s;
  ::unsetenv("AGENT_DESKTOP_MACOS_HELPER_PATH");
  (void)fake_runner().run(DesktopCliRequest{{"permissions"}, {}, {}, {}});
  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0]["env"].contains("AGENT_DESKTOP_MACOS_HELPER_PATH"));
}

TEST(CliRunner, RepliesOfTheHelper) {
  struct Case {
    const char* name;
    Json reply;
    std::optional<bool> succeeded;      // set when the helper's own envelope comes back
    std::optional<std::string> no_answer;  // else the NO_ANSWER message
  };
  // An envelope on standard output is kept whatever the exit status or signal. Unreadable output
  // becomes NO_ANSWER, whose message is the trimmed standard error, or the default sentence when
  // standard error is blank.
  const Case cases[] = {
      {"envelope then failure status", {{"stdout", R"({"ok":true,"data":{"x":1}})"}, {"exit", 1}}, true, {}},
      {"envelope then crash", {{"stdout", R"({"ok":true})"}, {"signal", SIGSEGV}}, true, {}},
      {"failed envelope", {{"stdout", R"({"ok":false,"error":{"code":"X","message":"m"}})"}}, false, {}},
      {"two envelopes", {{"stdout", R"({"ok":true}{"ok":true})"}}, {}, "No answer from computer control."},
      {"repeated member", {{"stdout", R"({"ok":true,"ok":true})"}}, {}, "No answer from computer control."},
      {"garbage with stderr", {{"stdout", "garbage"}, {"stderr", " \n  window server gone \n\n"}}, {}, "window server gone"},
      {"nothing at all", {{"exit", 3}}, {}, "No answer from computer control."},
      {"blank stderr", {{"stderr", " \n\t "}}, {}, "No answer from computer control."},
  };
  for (const auto& c : cases) {
    FakeScenario s;
    s.reply("list-apps", c.reply);
    Envelope env = fake_runner().run(DesktopCliRequest{{"list-apps"}, {}, {}, {}});
    if (c.succeeded) {
      EXPECT_EQ(envelope_succeeded(env), *c.succeeded) << c.name;
      // A readable helper envelope must never be replaced by a NO_ANSWER one.
      EXPECT_NE(env.error ? env.error->code : std::nullopt, std::optional<std::string>("NO_ANSWER")) << c.name;
    } else {
      EXPECT_FALSE(envelope_succeeded(env)) << c.name;
      EXPECT_EQ(env.ok, Json(false)) << c.name;
      EXPECT_TRUE(env.data.is_null()) << c.name;
      ASSERT_TRUE(env.error) << c.name;
      EXPECT_EQ(env.error->code, "NO_ANSWER") << c.name;
      EXPECT_EQ(env.error->message, c.no_answer) << c.name;
      EXPECT_EQ(env.error->suggestion, std::nullopt) << c.name;
    }
  }
}

TEST(CliRunner, StandardErrorIsCutToThreeHundredCharacters) {
  FakeScenario s;
  std::string long_err;
  // 1000 characters alternating "a" and the two-byte "é". The cut counts characters, so it keeps
  // 300 characters, not 300 bytes, and splits no "é".
  for (int i = 0; i < 1000; ++i) long_err += (i % 2) ? "é" : "a";  // multi-byte characters among them
  s.reply("list-apps", {{"stderr", long_err}});
  Envelope env = fake_runner().run(DesktopCliRequest{{"list-apps"}, {}, {}, {}});
  ASSERT_TRUE(message_of(env));
  EXPECT_EQ(count_chars(*message_of(env)), 300u);
  EXPECT_EQ(*message_of(env), truncate_chars(long_err, 300));
}

TEST(CliRunner, AReplyPastTheSizeLimitIsNoAnswer) {
  FakeScenario s;
  // Blanks around an envelope are allowed, so only the size makes this one unreadable.
  s.reply("snapshot", Json::array({{{"pad_stdout", 1000}, {"stdout", R"({"ok":true})"}},
                                   {{"pad_stdout", kMaxHelperReplyBytes}, {"stdout", R"({"ok":true})"}}}));
  auto runner = fake_runner();
  EXPECT_TRUE(envelope_succeeded(runner.run(DesktopCliRequest{{"snapshot"}, {}, {}, {}})));
  Envelope too_big = runner.run(DesktopCliRequest{{"snapshot"}, {}, {}, {}});
  EXPECT_FALSE(envelope_succeeded(too_big));
  EXPECT_EQ(message_of(too_big), "No answer from computer control.");
}

// A generous wait: a loaded machine may take seconds to reap a killed helper.
bool process_gone(int pid) { return orv::test::eventually([&] { return ::kill(pid, 0) != 0; }, 30s); }

TEST(CliRunner, TimeLimitKillsTheHelper) {
  FakeScenario s;
  // The helper would sleep 20 s; the 300 ms limit must end the run after at least 300 ms and
  // within 5 s, and the helper must be killed.
  s.reply("launch", {{"sleep_ms", 20000}, {"stdout", R"({"ok":true})"}});
  auto t0 = std::chrono::steady_clock::now();
  Envelope env = fake_runner().run(DesktopCliRequest{{"launch", "Notes"}, {}, 300ms, {}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(env.ok, Json(false));
  EXPECT_EQ(message_of(env), "Computer control didn't answer in time.");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(process_gone(runs[0]["pid"].get<int>()));
}

TEST(CliRunner, CancellationEndsTheRunAtOnce) {
  FakeScenario s;
  s.reply("launch", {{"sleep_ms", 20000}});
  std::stop_source source;
  // The stop comes once the helper is running (a fixed delay could come before a loaded
  // machine has even started it); the run must end at once after it, not with the helper.
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  // Waits up to 60 s for the run to be recorded, notes the time and then stops the run. Its own
  // stop token lets it quit early if the jthread is destroyed first.
  std::jthread canceller([&](std::stop_token done) {
    if (!orv::test::eventually([&] { return done.stop_requested() || !s.runs().empty(); }, 60s)) return;
    stopped_at = std::chrono::steady_clock::now();
    source.request_stop();
  });
  Envelope env = fake_runner().run(DesktopCliRequest{{"launch", "Notes"}, {}, {}, source.get_token()});
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(source.stop_requested()) << "the helper was never seen running";
  // Measured from the stop, not from the start of the run.
  EXPECT_LT(ended - stopped_at.load(), 5s);
  EXPECT_EQ(message_of(env), "The operation was aborted.");
  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(process_gone(runs[0]["pid"].get<int>()));
}

TEST(CliRunner, AProgramThatCannotStartGivesTheSystemsText) {
  // The program can't be started, so the message is the system's error text; the default timeout
  // is checked here too.
  CliRunner runner("/nonexistent/agent-desktop", std::nullopt);
  Envelope env = runner.run(DesktopCliRequest{{"permissions"}, {}, {}, {}});
  EXPECT_EQ(env.error->code, "NO_ANSWER");
  EXPECT_EQ(message_of(env), "No such file or directory");
  EXPECT_EQ(kDesktopCliDefaultTimeout, 25s);
}

TEST(EnvelopeErrorText, Forms) {
  struct Case {
    std::optional<EnvelopeError> error;
    std::string text;
    Json structured;
  };
  // Message and suggestion are joined with a space. Only a missing message, not an empty one, is
  // replaced by the default sentence. The code is reported whenever it is present, even when
  // empty.
  const Case cases[] = {
      {EnvelopeError{"NOT_FOUND", "No such window.", "List the windows first."},
       "No such window. List the windows first.", {{"code", "NOT_FOUND"}}},
      {EnvelopeError{std::nullopt, "", std::nullopt}, "", Json::object()},
      {EnvelopeError{std::nullopt, "", "Try again."}, "Try again.", Json::object()},
      {EnvelopeError{"", std::nullopt, "Try again."}, "That didn't work on this computer. Try again.", {{"code", ""}}},
      {EnvelopeError{"C", std::nullopt, ""}, "That didn't work on this computer.", {{"code", "C"}}},
      {std::nullopt, "That didn't work on this computer.", Json::object()},
  };
  for (const auto& c : cases) {
    ToolOutput out = envelope_error_text(c.error);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.structured, c.structured);
    EXPECT_TRUE(out.failed);
    EXPECT_FALSE(out.image.has_value());
  }
  ToolOutput long_one = envelope_error_text(EnvelopeError{std::nullopt, std::string(500, 'm'), std::string(500, 's')});
  // The 500-character message is kept whole, while the suggestion is cut to 99 characters.
  EXPECT_EQ(long_one.text, std::string(500, 'm') + " " + std::string(99, 's'));
}

TEST(EnvelopeErrorText, MessageOrDefault) {
  // Trailing periods and blanks are trimmed, the ideographic space U+3000 included. A missing
  // message or error gives the default phrase. A message of only periods and blanks gives the
  // empty text.
  EXPECT_EQ(error_message_or_default(EnvelopeError{std::nullopt, "The app quit... ", std::nullopt}), "The app quit");
  EXPECT_EQ(error_message_or_default(EnvelopeError{std::nullopt, "Gone. \u3000.\n", std::nullopt}), "Gone");
  EXPECT_EQ(error_message_or_default(EnvelopeError{"CODE", std::nullopt, "s"}), "the Mac didn't answer");
  EXPECT_EQ(error_message_or_default(std::nullopt), "the Mac didn't answer");
  EXPECT_EQ(error_message_or_default(EnvelopeError{std::nullopt, "", std::nullopt}), "");
  EXPECT_EQ(error_message_or_default(EnvelopeError{std::nullopt, " . ", std::nullopt}), "");
}

}  // namespace
}  // namespace orv::computer::engine
