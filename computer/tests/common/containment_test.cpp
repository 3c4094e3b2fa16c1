#include "common/containment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "orv/process.h"

namespace orv {
namespace {

// The folder the application's control groups are made in (found through one of them).
std::filesystem::path groups_folder() {
  auto group = containment::ControlGroup::create(4);
  return group ? group->procs_file().parent_path().parent_path() : std::filesystem::path();
}

// A child given a task limit gets its program (found on PATH) and its arguments exactly as it
// would without one, runs inside a group of its own, and the group is gone once it is reaped.
TEST(Containment, AContainedChildRunsItsProgramUnchangedInAGroupOfItsOwn) {
  if (!task_limits_available()) GTEST_SKIP() << "no control group with a task limit can be made here";
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", R"(printf '%s|' "$0" "$@"; grep -h pids /proc/self/cgroup)", "$0 -c", "two  words", "\"$@\"", "*"};
  o.cwd = "/";
  o.task_limit = 8;
  auto run = run_process(o);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  const std::string prefix = "$0 -c|two  words|\"$@\"|*|";
  ASSERT_TRUE(run->out.starts_with(prefix)) << run->out;
  const std::string line = run->out.substr(prefix.size());
  auto name_at = line.find("/orvanta-command-");
  ASSERT_NE(name_at, std::string::npos) << line;
  const std::string name = line.substr(name_at + 1, line.find('\n') - name_at - 1);
  EXPECT_FALSE(std::filesystem::exists(groups_folder() / name)) << name;

  o.program = "no-such-helper-anywhere";
  auto missing = run_process(o);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProcessFailure::SpawnFailed);
  EXPECT_EQ(missing.error().message, std::strerror(ENOENT));
}

// A group left by a run of the application that has ended is removed when the next one is
// made; one whose maker still runs is left alone.
TEST(Containment, GroupsOfAnEndedRunAreRemovedOnTheNextStart) {
  if (!task_limits_available()) GTEST_SKIP() << "no control group with a task limit can be made here";
  ProcessOptions o;
  o.program = "/bin/true";
  auto ended = Child::spawn(o);
  ASSERT_TRUE(ended.has_value());
  const pid_t ended_pid = (*ended)->pid();
  (void)(*ended)->wait();
  const std::filesystem::path folder = groups_folder();
  const auto stale = folder / fmt::format("orvanta-command-{}-0", ended_pid);
  const auto live = folder / fmt::format("orvanta-command-{}-999999", ::getppid());
  ASSERT_EQ(::mkdir(stale.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(live.c_str(), 0755), 0);
  (void)containment::ControlGroup::create(4);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  ::rmdir(stale.c_str());
  ::rmdir(live.c_str());
}

}  // namespace
}  // namespace orv
