// The relay as a whole process: the harness against the fake service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "fake_service.h"
#include "harness_process.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

bool is_status(const Json& e) { return e.value("event", "") == "status"; }

TEST(RelayHarness, PollsReportsStatusAndShutsDownAtEndOfInput) {
  FakeService svc;
  HarnessProcess harness({{"ORVANTA_URL", svc.url()}, {"HARNESS_COOKIES", "s=1"}, {"HARNESS_PERMISSIONS", "10"},
                          {"CUA_DRIVER_PATH", "/nonexistent/cua-driver"}, {"ORVANTA_COMPUTER_ENGINE", "cua-driver"}});
  auto first = harness.wait_event(is_status);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["status"]["link"], "starting");
  EXPECT_EQ((*first)["status"]["permissions"], Json::parse(R"({"accessibility":true,"screenRecording":false})"));
  ASSERT_TRUE(harness.wait_event([](const Json& e) { return is_status(e) && e["status"]["link"] == "connected"; }));
  ASSERT_TRUE(svc.wait_for("/api/computer/poll", 1));
  auto token = svc.requests("/api/computer/token").at(0);
  EXPECT_EQ(token.body, R"({"deviceId":"harness-device","label":"harness","platform":"darwin"})");
  EXPECT_EQ(token.header("cookie"), "s=1");

  // With both permissions the engine is wanted; its helper is missing, so it reports the error.
  harness.send("permissions 11");
  harness.send("wake");
  auto err = harness.wait_event([](const Json& e) { return is_status(e) && e["status"]["engine"]["status"] == "error"; });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["status"]["engine"]["error"],
            "The computer-control component is missing from this install. Reinstall Orvanta.");

  harness.send("disable");
  ASSERT_TRUE(harness.wait_event([](const Json& e) { return is_status(e) && e["status"]["enabled"] == false; }));

  auto before = std::chrono::steady_clock::now();
  harness.close_input();
  auto st = harness.wait_exit(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  // Well before the poll's 30 s hold would end on its own (a busy machine is slow to exit).
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
}

TEST(RelayHarness, SigtermEndsAHeldPollAndExitsCleanly) {
  FakeService svc;
  svc.set_default("/api/computer/poll", reply(200, "{}", 30s));
  HarnessProcess harness({{"ORVANTA_URL", svc.url()}, {"HARNESS_SESSION_TOKEN", "sess"}, {"HARNESS_ENABLED", "0"}});
  ASSERT_TRUE(svc.wait_for("/api/computer/poll", 1));
  auto before = std::chrono::steady_clock::now();
  harness.child().kill(SIGTERM);
  auto st = harness.wait_exit(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  // Well before the poll's 30 s hold would end on its own (a busy machine is slow to exit).
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_EQ(svc.requests("/api/computer/token").at(0).header("authorization"), "Bearer sess");
}

}  // namespace
}  // namespace orv::test
