// Children run under the command supervisor (orvanta-supervisor): they report as children that
// run alone do, the process group's signals reach the program and not the supervisor, and what
// the program started, also outside its process group, is ended when the supervisor's control
// pipe closes without a release (kill_all, or this program gone), and left to run after one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_clock.h"
#include "orv/process.h"
#include "orv/temp.h"
#include "process_probe.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

ProcessOptions sh(std::string script, bool supervised) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.supervised = supervised;
  return o;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Supervisor, IsBuiltBesideThePrograms) {
  ASSERT_TRUE(supervisor_program().has_value()) << "orvanta-supervisor is built beside the test programs";
}

TEST(Supervisor, ASupervisedRunReportsAsARunAlone) {
  auto folder = *unique_temp_path("orv-supervisor-test");
  std::ofstream(folder / "not-a-program") << "\x7f" "ELF no more";
  std::filesystem::permissions(folder / "not-a-program", std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    ProcessOptions (*make)(bool supervised, const std::filesystem::path& folder);
  };
  const Case cases[] = {
      {"output and exit code",
       [](bool s, const std::filesystem::path&) { return sh("echo out; echo err >&2; exit 3", s); }},
      {"ended by a signal", [](bool s, const std::filesystem::path&) { return sh("kill -TERM $$", s); }},
      {"input, environment and folder",
       [](bool s, const std::filesystem::path& f) {
         auto o = sh("cat; echo \"[$FOO]\"; pwd", s);
         o.stdin_data = "in:";
         o.env_set = {{"FOO", "x y"}};
         o.cwd = f;
         return o;
       }},
      {"a program found on PATH",
       [](bool s, const std::filesystem::path&) {
         ProcessOptions o;
         o.program = "echo";
         o.args = {"found"};
         o.supervised = s;
         return o;
       }},
      {"a missing program",
       [](bool s, const std::filesystem::path&) {
         ProcessOptions o;
         o.program = "/nonexistent/helper";
         o.supervised = s;
         return o;
       }},
      {"a file that is no program",
       [](bool s, const std::filesystem::path& f) {
         ProcessOptions o;
         o.program = f / "not-a-program";
         o.supervised = s;
         return o;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alone = run_process(c.make(false, folder));
    auto supervised = run_process(c.make(true, folder));
    ASSERT_EQ(alone.has_value(), supervised.has_value());
    if (!alone) {
      EXPECT_EQ(supervised.error().kind, alone.error().kind);
      EXPECT_EQ(supervised.error().message, alone.error().message);
      continue;
    }
    EXPECT_EQ(supervised->out, alone->out);
    EXPECT_EQ(supervised->err, alone->err);
    EXPECT_EQ(supervised->exit_code, alone->exit_code);
    EXPECT_EQ(supervised->signal, alone->signal);
  }
  remove_tree_quietly(folder);
}

// The group gets a signal as a whole: the program ends by it, the supervisor, which has left the
// group, lives on to tell so. The program's own `kill 0` at once after its start is no different.
TEST(Supervisor, TheGroupsSignalsReachTheProgramAndNotTheSupervisor) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    auto child = Child::spawn(sh("sleep 30", true));
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE((*child)->supervised());
    EXPECT_NE((*child)->program_pid(), (*child)->pid());
    (*child)->kill_group(sig);
    int status = (*child)->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE((*child)->supervision_lost());
  }
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    auto child = Child::spawn(sh("kill -KILL 0", true));
    ASSERT_TRUE(child) << child.error();
    int status = (*child)->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE((*child)->supervision_lost());
  }
}

// Without a control group, a process that left the process group is still ended: it stayed
// below the supervisor.
TEST(Supervisor, KillAllEndsWhatLeftTheProcessGroup) {
  const std::string marker = test::unique_marker("supervisor-escape");
  auto o = sh("setsid sleep 300 & echo $!; exec sleep 300", true);
  o.env_set = {{"ORV_TEST_MARK", marker.substr(marker.find('=') + 1)}};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  // The program and the process that left its group (the supervisor carries the mark too).
  auto marked = [&] {
    auto found = test::processes_marked(marker);
    std::erase(found, (*child)->pid());
    return found;
  };
  ASSERT_TRUE(test::eventually([&] { return marked().size() == 2; }));
  auto supervisor = (*child)->pid();
  auto start = std::chrono::steady_clock::now();
  // Generous for a busy machine; a process the supervisor missed would outlive the whole wait.
  EXPECT_TRUE((*child)->kill_all(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the supervisor ended it, not the fallback";
  EXPECT_TRUE(marked().empty());
  child->reset();
  EXPECT_FALSE(alive(supervisor));
  EXPECT_EQ(test::kill_marked(marker), 0u);
}

// A program that ended on its own may leave background jobs: they run on.
TEST(Supervisor, AReleasedSupervisorLeavesBackgroundJobsRunning) {
  const std::string marker = test::unique_marker("supervisor-release");
  auto o = sh("sleep 300 & echo $!", true);
  o.env_set = {{"ORV_TEST_MARK", marker.substr(marker.find('=') + 1)}};
  o.drain_after_exit = 50ms;
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  pid_t background = std::stoi(r->out);
  EXPECT_TRUE(alive(background));
  EXPECT_EQ(test::kill_marked(marker), 1u);
}

// A supervisor killed on its own (a command may kill its parent) tells nothing more: its end
// stands for the program's, nothing waits for ever, and the program is killed at once.
TEST(Supervisor, AKilledSupervisorEndsItsProgram) {
  const std::string marker = test::unique_marker("supervisor-killed");
  auto o = sh("exec sleep 300", true);
  o.env_set = {{"ORV_TEST_MARK", marker.substr(marker.find('=') + 1)}};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  // The program has become the sleep (while it changes, its mark can't be read).
  const pid_t program = (*child)->program_pid();
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream comm("/proc/" + std::to_string(program) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));
  (*child)->kill(SIGKILL);
  ASSERT_TRUE(test::eventually([&] {
    auto ended = (*child)->peek_exit();
    return ended && ended->has_value();
  }));
  EXPECT_TRUE((*child)->supervision_lost());
  // Killed at once: the signal is sent before the end is told, and only the kernel's own
  // teardown of the process may take a moment more.
  EXPECT_TRUE(test::eventually([&] { return test::processes_marked(marker).empty(); }, 1s))
      << "the program was left behind";
  int status = (*child)->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(test::kill_marked(marker), 0u);
}

}  // namespace
}  // namespace orv
