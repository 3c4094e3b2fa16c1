// The program without windows (`orvanta --headless`) quits on SIGTERM as its Quit does: computer
// control is stopped, the running command with it, and the program exits with 0. This test
// program plays the program: started again as a child, it runs the application's own run() on
// the headless program backend, whose main web view holds a session cookie so that the relay
// gets a device token.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_clock.h"
#include "fake_service.h"
#include "orv/clock.h"
#include "orv/process.h"
#include "platform/backend.h"
#include "platform/headless/headless_app.h"
#include "process_probe.h"
#include "startup/run.h"
#include "temp_dir.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCookieVariable = "ORV_TEST_SESSION_COOKIE";

// Run by HeadlessQuit.* only.
TEST(HeadlessProgramChild, RunsAsTheProgram) {
  const char* cookie = std::getenv(kCookieVariable);
  if (cookie == nullptr) GTEST_SKIP() << "run by HeadlessQuit.*";
  run([cookie = std::string(cookie)](std::shared_ptr<platform::Updater> updater) {
    auto app = platform::make_headless_program_app({}, std::move(updater));
    static_cast<platform::headless::HeadlessApp&>(*app).set_cookies(std::getenv("ORVANTA_URL"),
                                                                     {{"session", cookie}});
    return app;
  });  // ends the process with the application's exit code
}

TEST(HeadlessQuit, SigtermWithACommandRunningQuitsWithZeroAndLeavesNothing) {
  test::FakeService service;
  test::TempDir home;
  std::filesystem::create_directories(home.path() / ".config/com.orvanta.desktop");
  std::ofstream(home.path() / ".config/com.orvanta.desktop/settings.json") << R"({"computerEnabled": true})";
  const std::string marker = test::unique_marker("headless-quit");
  test::MarkedEndAtExit end_all{marker};

  ProcessOptions o;
  o.program = ORV_DESKTOP_TESTS_PATH;
  o.args = {"--gtest_filter=HeadlessProgramChild.*"};
  o.env_set = {{"HOME", home.path().string()},
               {"ORVANTA_URL", service.url()},
               {kCookieVariable, "abc"},
               {"SHELL", "/bin/sh"},
               {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}};
  o.env_unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                 "AGENT_DESKTOP_PATH", "CUA_DRIVER_PATH", "AGENT_BROWSER_PATH", "ORVANTA_COMPUTER_ENGINE"};
  o.stdout_mode = StdioMode::Null;
  o.stderr_mode = StdioMode::Null;
  auto program = Child::spawn(o);
  ASSERT_TRUE(program) << program.error();

  Json command = {{"id", "headless-1"},
                  {"tool", "run_command"},
                  {"args", {{"command", "sleep 3051 & sleep 3052"}, {"timeout_seconds", 120}}},
                  {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 120000}};
  service.queue("/api/computer/poll", test::reply(200, Json{{"command", command}}.dump()));
  // The relay first asks the web app for a session (8 s without an answer), then reads the cookie.
  auto running = [&] {
    int sleeps = 0;
    for (pid_t pid : test::processes_marked(marker))
      sleeps += test::command_line(pid) == "sleep 3051" || test::command_line(pid) == "sleep 3052";
    return sleeps == 2;
  };
  ASSERT_TRUE(test::eventually(running, 60s)) << "the command did not start";

  (*program)->kill(SIGTERM);
  std::optional<int> status;
  ASSERT_TRUE(test::eventually([&] { return (status = (*program)->try_wait()).has_value(); }, test::kPatientWait))
      << "the program did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  std::vector<pid_t> left;
  EXPECT_TRUE(test::eventually([&] { return (left = test::processes_marked(marker)).empty(); }, 1s))
      << left.size() << " processes of the program left, the first "
      << (left.empty() ? "" : test::command_line(left[0]));
}

}  // namespace
}  // namespace orv::app
