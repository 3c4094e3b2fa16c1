// The program started again in place of this one (the restart after an update) holds none of
// the descriptors of the run before it, whether or not they were marked close-on-exec (as
// libraries leave theirs): this test program restarts itself and reports what each run held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "orv/process.h"
#include "fake_clock.h"
#include "platform/backend.h"
#include "platform/inherited_children.h"
#include "temp_dir.h"

namespace orv::platform {
namespace {

// One line per descriptor of this process: "<run> <what it refers to>".
void report_descriptors(const std::string& report, const std::string& run) {
  std::ofstream out(report, std::ios::app);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) out << run << ' ' << target.string() << '\n';
  }
}

// Run by Restart.* only.
TEST(RestartChild, ReportsWhatEachRunHolds) {
  const char* report = std::getenv("ORV_RESTART_REPORT");
  if (report == nullptr) GTEST_SKIP() << "run by Restart.*";
  if (std::getenv("ORV_RESTART_AGAIN") == nullptr) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string held = std::filesystem::path(report).parent_path() / "held";
    ASSERT_GE(::open(held.c_str(), O_RDWR | O_CREAT, 0600), 0);
    report_descriptors(report, "before");
    ::setenv("ORV_RESTART_AGAIN", "1", 1);
    restart_process();
  }
  report_descriptors(report, "after");
}

TEST(Restart, TheProgramStartedAgainHoldsNothingOfTheRunBefore) {
  orv::test::TempDir dir;
  auto report = dir.path() / "report";
  ProcessOptions o;
  o.program = ORV_DESKTOP_TESTS_PATH;
  o.args = {"--gtest_filter=RestartChild.*"};
  o.env_set = {{"ORV_RESTART_REPORT", report.string()}};
  o.env_unset = {"ORV_RESTART_AGAIN"};
  o.timeout = std::chrono::seconds(60);
  auto ran = run_process(o);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->out;

  std::ifstream in(report);
  std::set<std::string> before, after;
  for (std::string run, target; in >> run >> target;) (run == "before" ? before : after).insert(target);
  ASSERT_TRUE(before.contains((dir.path() / "held").string())) << "the first run held the file";
  ASSERT_FALSE(after.empty()) << "the program started again";
  for (const auto& target : after) {
    if (target.starts_with("socket:") || target == (dir.path() / "held").string()) {
      EXPECT_FALSE(before.contains(target)) << target << " passed to the run started again";
    }
  }
}

// A child the process had when the object was made (as one a restarted image finds) is waited
// for once it ends; a child started afterwards is left to its owner, whose wait gets its status.
TEST(InheritedChildren, WaitsForTheChildrenThereAtStartOnly) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t earlier = ::fork();
  ASSERT_GE(earlier, 0);
  if (earlier == 0) {
    ::close(pipe_fds[1]);
    char c;
    (void)!::read(pipe_fds[0], &c, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  auto ended = [](pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };
  {
    InheritedChildren inherited;
    ProcessOptions later;
    later.program = "/bin/sh";
    later.args = {"-c", "exit 7"};
    auto ran = run_process(later);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 7);

    ::close(pipe_fds[1]);  // the earlier child ends
    EXPECT_TRUE(test::eventually([&] { return ended(earlier); }, std::chrono::seconds(30)))
        << "the earlier child stays a zombie";
  }
}

}  // namespace
}  // namespace orv::platform
