// A terminal command whose supervisor ends before it does, through the whole relay process (the
// harness against the fake service): the supervisor killed from outside, or by the command
// itself. What is left of the command is killed at once, the result says so, and nothing of the
// command is left a second after its result, with the relay running and after it is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "fake_clock.h"
#include "fake_service.h"
#include "harness_process.h"
#include "orv/clock.h"
#include "orv/process.h"
#include "process_probe.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSupervisionEnded =
    "The command's supervision ended before the command did, so what was left of it was stopped.";

bool runs_supervisor(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() ==
         "orvanta-supervisor";
}

struct Row {
  const char* name;
  // Sleeps of durations no other test uses, so that a leftover is known by its command line.
  const char* command;
  // The sleeps that run once the command has started (the test then kills the supervisor);
  // none: the command ends its supervision itself.
  std::vector<std::string> killed_from_outside_once_running;
  // A process of the command leaves its process group: only a control group finds it once the
  // supervisor has gone.
  bool leaves_the_group = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Supervision : public ::testing::Test {
 protected:
  // Starts the relay and gives it the command at its first poll.
  void run_command(const std::string& line) {
    harness = std::make_unique<HarnessProcess>(std::vector<std::pair<std::string, std::string>>{
        {"ORVANTA_URL", service.url()},
        {"HARNESS_COOKIES", "s=1"},
        {"HARNESS_PERMISSIONS", "00"},
        {"SHELL", "/bin/sh"},
        {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}});
    Json command = {{"id", "supervision-1"},
                    {"tool", "run_command"},
                    {"args", {{"command", line}, {"timeout_seconds", 120}}},
                    {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 120000}};
    service.queue("/api/computer/poll", reply(200, Json{{"command", command}}.dump()));
  }
  // The posted result, waiting for it.
  Json result() {
    if (!service.wait_for("/api/computer/result", 1, 60s)) return Json();
    return Json::parse(service.requests("/api/computer/result")[0].body);
  }
  // Every process of the harness carries the mark: the relay, the supervisor, the command.
  std::vector<pid_t> left_of_the_command() {
    auto found = processes_marked(marker);
    std::erase(found, harness->child().pid());
    return found;
  }
  std::string describe(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids) text += (text.empty() ? "" : ", ") + command_line(pid);
    return text;
  }

  const std::string marker = unique_marker("supervision-ends");
  // Declared first, so ended last: whatever a failure leaves is killed.
  MarkedEndAtExit end_all{marker};
  FakeService service;
  std::unique_ptr<HarnessProcess> harness;
};

class SupervisionEnds : public Supervision, public ::testing::WithParamInterface<Row> {};

TEST_P(SupervisionEnds, WhatIsLeftOfTheCommandIsKilledAtOnce) {
  const Row& row = GetParam();
  if (row.leaves_the_group && !task_limits_available())
    GTEST_SKIP() << "no control group can be made here: a process that left the group is not found once "
                    "its supervisor has gone";
  run_command(row.command);

  if (!row.killed_from_outside_once_running.empty()) {
    auto running = [&] {
      std::size_t n = 0;
      for (pid_t pid : left_of_the_command())
        n += std::ranges::count(row.killed_from_outside_once_running, command_line(pid));
      return n == row.killed_from_outside_once_running.size();
    };
    ASSERT_TRUE(eventually(running, 60s)) << "the command did not start: " << describe(left_of_the_command());
    std::vector<pid_t> supervisors;
    for (pid_t pid : left_of_the_command())
      if (runs_supervisor(pid)) supervisors.push_back(pid);
    ASSERT_EQ(supervisors.size(), 1u);
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, supervisors[0], 0));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0), 0);
    ::close(fd);
  }

  Json r = result();
  const auto result_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(r.is_null()) << "no result";
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["result"]["structured"]["exitCode"].is_null()) << r.dump();
  EXPECT_TRUE(r["result"]["text"].get<std::string>().starts_with("Exit code null.")) << r.dump();
  EXPECT_TRUE(r["result"]["structured"]["stderr"].get<std::string>().ends_with(kSupervisionEnded)) << r.dump();
  EXPECT_TRUE(r["result"]["text"].get<std::string>().ends_with("stderr:\n" + std::string(kSupervisionEnded)))
      << r.dump();

  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = left_of_the_command()).empty(); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             1s - (std::chrono::steady_clock::now() - result_at))))
      << "left running with the relay up: " << describe(left);

  harness->child().kill(SIGKILL);
  ASSERT_TRUE(harness->wait_exit(kPatientWait));
  EXPECT_TRUE(eventually([&] { return (left = processes_marked(marker)).empty(); }, 1s))
      << "left running after the relay was killed: " << describe(left);
}

// The command's own `kill -KILL 0` reaches its process group, which its supervisor has left
// before anything of the command ran: the command ends by the signal as any command may, and
// its supervisor tells that end. (The sleep is killed with the group unless it has left it
// first; then it runs on as the background jobs of any command that ends on its own do, and is
// ended with the test.)
TEST_F(Supervision, AKillOfTheCommandsGroupDoesNotReachItsSupervisor) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    run_command("(setsid sleep 3023 &); kill -KILL 0");
    Json r = result();
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["result"]["text"], "Exit code null.") << r.dump();
    EXPECT_EQ(r["result"]["structured"]["stderr"], "") << r.dump();
    harness.reset();
    service.clear_requests();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SupervisionEnds,
    ::testing::Values(Row{"SupervisorKilledFromOutside", "sleep 3041 & sleep 3042", {"sleep 3041", "sleep 3042"}},
                      Row{"SupervisorKilledFromOutsideWithAProcessOutsideTheGroup",
                          "sleep 3043 & setsid sleep 3044 & sleep 3045",
                          {"sleep 3043", "sleep 3044", "sleep 3045"},
                          true},
                      Row{"TheCommandKillsItsParent",
                          "sleep 3021 & s=$(awk '{print $4}' /proc/$$/stat); kill -9 $s; sleep 3022",
                          {}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::test
