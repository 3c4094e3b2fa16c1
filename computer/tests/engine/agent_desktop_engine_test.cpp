/*
 * Tests AgentDesktopEngine against a fake helper program run as a child process. FakeScenario
 * scripts the helper's replies and records each run's argv and stdin. Availability rests on one
 * permissions run, whose reply must be a single JSON document with a truthy ok and
 * accessibility.state exactly "granted". Start, stop and perform track whether the engine is
 * running, token state must survive a restart, and step commands pass secret input only on
 * standard input.
 */
#include "engine/agent_desktop_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_fixture.h"
#include "engine/engine_text.h"
#include "fake_scenario.h"
#include "test_paths.h"

namespace orv::computer::engine {
namespace {

using namespace std::chrono_literals;
using orv::test::FakeScenario;
using orv::test::fixture_path;

TEST(AgentDesktopEngine, AvailableOnlyWhenAccessibilityIsGranted) {
  struct Case {
    std::string reply;
    bool available;
  };
  // ok is judged by truthiness: 1, a non-empty string and even an empty array count, while 0, an
  // empty string, null or a missing key do not. The state match is case-sensitive, and a second
  // document after the first makes the reply unreadable.
  const Case cases[] = {
      {R"({"ok":true,"data":{"accessibility":{"state":"granted"}}})", true},
      {R"({"ok":1,"data":{"accessibility":{"state":"granted"},"screen_recording":{"state":"denied"}}})", true},
      {R"({"ok":"yes","data":{"accessibility":{"state":"granted"}}})", true},
      {R"({"ok":[],"data":{"accessibility":{"state":"granted"}}})", true},
      {R"({"ok":0,"data":{"accessibility":{"state":"granted"}}})", false},
      {R"({"ok":"","data":{"accessibility":{"state":"granted"}}})", false},
      {R"({"ok":null,"data":{"accessibility":{"state":"granted"}}})", false},
      {R"({"data":{"accessibility":{"state":"granted"}}})", false},
      {R"({"ok":true,"data":{"accessibility":{"state":"Granted"}}})", false},
      {R"({"ok":true,"data":{"accessibility":"granted"}})", false},
      {R"({"ok":true,"data":{"accessibility":{"state":"denied"}}})", false},
      {R"({"ok":true,"data":{"accessibility":{"state":"granted"}}}{"ok":true})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    FakeScenario s;
    s.reply("permissions", {{"stdout", c.reply}});
    // A fresh scenario and engine per case, so each case is expected to cause exactly one helper
    // run with the single permissions argument.
    AgentDesktopEngine engine(fixture_path("fake_agent_desktop"), std::nullopt);
    EXPECT_EQ(engine.available({}), c.available) << c.reply;
    auto runs = s.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], Json::parse(R"(["permissions"])"));
  }
}

TEST(AgentDesktopEngine, PermissionsRunHasItsTenSecondLimitAndNoInput) {
  FakeScenario s;
  auto recorder = std::make_shared<RecordingRunner>(
      std::make_shared<CliRunner>(fixture_path("fake_agent_desktop"), std::nullopt));
  // RecordingRunner wraps a real CliRunner, so the helper still runs while the request's
  // arguments, timeout and stdin are captured for the checks below.
  AgentDesktopEngine engine(fixture_path("fake_agent_desktop"), recorder);
  (void)engine.available({});
  ASSERT_EQ(recorder->requests.size(), 1u);
  EXPECT_EQ(recorder->requests[0].args, std::vector<std::string>{"permissions"});
  EXPECT_EQ(recorder->requests[0].timeout, std::optional(10'000ms));
  EXPECT_FALSE(recorder->requests[0].stdin_data.has_value());
}

TEST(AgentDesktopEngine, NotAvailableWithoutARegularProgramFile) {
  FakeScenario s;
  // An empty fixture path names the fixtures folder, which is not a regular file. None of the
  // three engines may launch anything, as the empty run list shows.
  AgentDesktopEngine folder(fixture_path(""), std::nullopt);
  AgentDesktopEngine missing(std::filesystem::path("/nonexistent/agent-desktop"), std::nullopt);
  AgentDesktopEngine none(std::nullopt, std::nullopt);
  EXPECT_FALSE(folder.available({}));
  EXPECT_FALSE(missing.available({}));
  EXPECT_FALSE(none.available({}));
  EXPECT_TRUE(s.runs().empty());
}

TEST(AgentDesktopEngine, AHangingPermissionsRunEndsWithTheCaller) {
  FakeScenario s;
  s.reply("permissions", {{"sleep_ms", 20000}});
  AgentDesktopEngine engine(fixture_path("fake_agent_desktop"), std::nullopt);
  std::stop_source source;
  // The helper sleeps 20 s; the caller's stop at 200 ms must end the check with false well inside
  // 5 s.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.available(source.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(AgentDesktopEngine, StartStopAndPerformBeforeStart) {
  AgentDesktopEngine engine(std::filesystem::path("/nonexistent/agent-desktop"), std::nullopt);
  EXPECT_EQ(engine.name(), "agent-desktop");
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(engine.perform("list_apps", Json::object(), {}).error(), "Computer control isn't running.");
  EXPECT_EQ(engine.start({}), "1.4.0");  // even with the program missing on disk
  EXPECT_TRUE(engine.is_running());
  engine.stop();
  EXPECT_FALSE(engine.is_running());

  AgentDesktopEngine without_program(std::nullopt, std::nullopt);
  EXPECT_EQ(without_program.perform("list_apps", Json::object(), {}).error(), "Computer control isn't running.");
  (void)without_program.start({});
  // With no program path at all, a started engine refuses perform with the missing-component text
  // instead of the not-running text it gave before start.
  EXPECT_EQ(without_program.perform("list_apps", Json::object(), {}).error(), kMissingComponentText);
}

TEST(AgentDesktopEngine, StateSurvivesStopAndStart) {
  AgentDesktopEngine engine(fixture_path("fake_agent_desktop"), std::nullopt);
  // A token minted before the first start must still resolve to its ref after a stop and a second
  // start.
  std::string token = mint_token(engine, "ref-1");
  (void)engine.start({});
  engine.stop();
  (void)engine.start({});
  Json t(token);
  EXPECT_EQ(resolve_token(engine.state(), &t), "ref-1");
}

TEST(AgentDesktopEngine, StepCommandsCarryInputOnlyOnStandardInput) {
  FakeScenario s;
  AgentDesktopEngine engine(fixture_path("fake_agent_desktop"), std::nullopt);
  std::stop_source step;
  // The secret text is passed apart from argv. The test checks it arrives on the fake's stdin and
  // appears in no argument.
  Envelope typed = engine.run_desktop_command_with_input({"type", "@e3", "--stdin", "--session", "orvanta"},
                                                         "hunter2", step.get_token());
  EXPECT_TRUE(envelope_succeeded(typed));
  auto runs = s.runs("type");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["stdin"], "hunter2");
  for (const auto& a : runs[0]["argv"]) EXPECT_EQ(a.get<std::string>().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace orv::computer::engine
