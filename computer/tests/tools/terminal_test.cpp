#include "tools/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "fake_clock.h"
#include "orv/process.h"
#include "orv/temp.h"
#include "process_probe.h"

namespace orv::computer::tools {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kReplacement = "\xEF\xBF\xBD";

using test::ScopedEnv;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CappedOutput, ExactLimitsAndMarker) {
  auto out = make_capped_output(60000, 18000);
  append_capped(out, std::string(60000, 'a'));
  EXPECT_EQ(render_capped_output(out), std::string(60000, 'a'));

  out = make_capped_output(60000, 18000);
  append_capped(out, std::string(18000, 'h') + std::string(1, 'x') + std::string(42000, 't'));
  EXPECT_EQ(render_capped_output(out), std::string(18000, 'h') + "\n\u2026 (1 characters cut) \u2026\n" + std::string(42000, 't'));

  auto err = make_capped_output(12000, 3600);
  append_capped(err, std::string(12001, 'e'));
  EXPECT_EQ(render_capped_output(err), std::string(3600, 'e') + "\n\u2026 (1 characters cut) \u2026\n" + std::string(8400, 'e'));
}

TEST(CappedOutput, CountsCharactersAndBoundsTheTail) {
  auto out = make_capped_output(10, 4);  // tail size 6
  for (int i = 0; i < 100; ++i) append_capped(out, "\u00e9\u20ac");
  EXPECT_LE(out.tail_count, 12u);
  EXPECT_EQ(out.total_chars, 200u);
  EXPECT_EQ(out.head_text, repeat("\u00e9\u20ac", 2));
  EXPECT_EQ(render_capped_output(out),
            repeat("\u00e9\u20ac", 2) + "\n\u2026 (190 characters cut) \u2026\n" + repeat("\u00e9\u20ac", 3));
}

TEST(PushUtf8Chunk, SplitAndInvalidSequences) {
  std::string pending;
  EXPECT_EQ(push_utf8_chunk(pending, "a\xC3"), "a");
  EXPECT_EQ(pending, "\xC3");
  EXPECT_EQ(push_utf8_chunk(pending, "\xA9z"), "\u00e9z");
  EXPECT_EQ(pending, "");
  EXPECT_EQ(push_utf8_chunk(pending, "\xF0\x9F"), "");
  EXPECT_EQ(push_utf8_chunk(pending, "\x98"), "");
  EXPECT_EQ(push_utf8_chunk(pending, "\x80!"), "\U0001F600!");
  // Invalid sequences: each as the decoder delimits it becomes one replacement character.
  EXPECT_EQ(push_utf8_chunk(pending, "\xFF"), kReplacement);
  EXPECT_EQ(push_utf8_chunk(pending, "\xE2\x82" "a"), kReplacement + "a");
  EXPECT_EQ(push_utf8_chunk(pending, "\xED\xA0\x80"), kReplacement + kReplacement + kReplacement);
  EXPECT_EQ(push_utf8_chunk(pending, "\xC0\xAF"), kReplacement + kReplacement);
  EXPECT_EQ(pending, "");
}

TEST(TerminalLimits, RealConstants) {
  TerminalLimits limits;
  EXPECT_EQ(limits.stdout_chars, 60000u);
  EXPECT_EQ(limits.stdout_head, 18000u);
  EXPECT_EQ(limits.stderr_chars, 12000u);
  EXPECT_EQ(limits.stderr_head, 3600u);
  EXPECT_EQ(limits.drain_after_exit, 250ms);
  EXPECT_EQ(limits.stop_wait, 1500ms);
  EXPECT_EQ(limits.hard_kill_after, 3000ms);
  EXPECT_EQ(limits.default_timeout_seconds, 120);
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = *unique_temp_path("orv-terminal-test"); }
  void TearDown() override { remove_tree_quietly(folder_); }

  ToolOutput run(std::string command, std::optional<std::uint16_t> timeout = std::nullopt,
                 std::stop_token stop = {}) {
    return run_command(RunCommandArgs{std::move(command), folder_.string(), timeout}, stop, background_, fast_);
  }

  std::string read_file(const std::string& name) {
    std::ifstream in(folder_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Gone, or a zombie waiting for whoever inherited it.
  static bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
  }

  static bool wait_gone(pid_t pid, std::chrono::milliseconds within) {
    auto until = SteadyClock::now() + within;
    while (SteadyClock::now() < until) {
      if (process_gone(pid)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return process_gone(pid);
  }

  ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::filesystem::path folder_;
  static TerminalLimits fast_limits() {
    TerminalLimits limits;
    limits.stop_wait = 300ms;
    limits.hard_kill_after = 800ms;
    return limits;
  }

  TerminalLimits fast_ = fast_limits();
  ThreadGroup background_;
};

TEST_F(Terminal, ExitCodesAndText) {
  auto out = run("printf 'hi\\n'");
  EXPECT_EQ(out.text, "Exit code 0.\n\nstdout:\nhi\n");
  EXPECT_FALSE(out.failed);
  EXPECT_EQ((*out.structured)["exitCode"], 0);
  EXPECT_EQ((*out.structured)["stdout"], "hi\n");
  EXPECT_EQ((*out.structured)["timedOut"], false);
  EXPECT_EQ((*out.structured)["cwd"], folder_.string());

  out = run("exit 3");
  EXPECT_EQ(out.text, "Exit code 3.");
  EXPECT_TRUE(out.failed);
  EXPECT_EQ((*out.structured)["exitCode"], 3);

  out = run("echo oops >&2; echo fine; exit 1");
  // Neither stream is trimmed: its own line break stays before the blank line.
  EXPECT_EQ(out.text, "Exit code 1.\n\nstdout:\nfine\n\n\nstderr:\noops\n");

  out = run("kill -9 $$");
  EXPECT_EQ(out.text, "Exit code null.");
  EXPECT_TRUE(out.failed);
  EXPECT_TRUE((*out.structured)["exitCode"].is_null());
}

TEST_F(Terminal, OutputCappedAtItsLimitsThroughRealPipes) {
  auto out = run("head -c 60000 /dev/zero | tr '\\0' a");
  EXPECT_EQ((*out.structured)["stdout"], std::string(60000, 'a'));

  out = run("head -c 18000 /dev/zero | tr '\\0' h; printf x; head -c 42000 /dev/zero | tr '\\0' t");
  EXPECT_EQ((*out.structured)["stdout"],
            std::string(18000, 'h') + "\n\u2026 (1 characters cut) \u2026\n" + std::string(42000, 't'));

  out = run("head -c 12001 /dev/zero | tr '\\0' e >&2");
  EXPECT_EQ((*out.structured)["stderr"],
            std::string(3600, 'e') + "\n\u2026 (1 characters cut) \u2026\n" + std::string(8400, 'e'));

  // Much more output than the cap stays bounded and keeps the last characters.
  out = run("head -c 3000000 /dev/zero | tr '\\0' z; printf END");
  std::string text = (*out.structured)["stdout"];
  EXPECT_TRUE(text.ends_with("zzzEND"));
  EXPECT_NE(text.find("(2940003 characters cut)"), std::string::npos);
}

TEST_F(Terminal, Utf8SplitAcrossReadsDecodesCleanly) {
  {
    std::ofstream f(folder_ / "text");
    f << std::string(16383, 'a') << repeat("\u00e9", 5) << std::string(16381, 'b') << "\U0001F600" << "\xFF";
  }
  auto out = run("cat text");
  std::string text = (*out.structured)["stdout"];
  EXPECT_EQ(text, std::string(16383, 'a') + repeat("\u00e9", 5) + std::string(16381, 'b') + "\U0001F600" + kReplacement);
}

TEST_F(Terminal, TimeoutKillsTheWholeGroupIncludingAGrandchildIgnoringTerm) {
  // The time-out runs on an injected clock that passes its second once both shells have told
  // their pids, however slowly a login shell starts on a busy machine.
  auto clock = std::make_shared<test::FakeClock>();
  fast_.clock = clock;
  SteadyClock::time_point timed_out;
  std::optional<std::chrono::milliseconds> slept;
  bool told = false;
  std::jthread mover([&] {
    slept = clock->wait_for_sleep(1, 30s);
    told = test::eventually([&] { return !read_file("inner").empty() && !read_file("outer").empty(); }, 30s);
    // Passed whatever came: the run must end either way.
    timed_out = SteadyClock::now();
    clock->advance(1s);
  });
  auto out = run("sh -c 'trap \"\" TERM; sleep 600 & echo $! > inner.tmp; mv inner.tmp inner; "
                 "echo $$ > outer.tmp; mv outer.tmp outer; wait' & wait",
                 1);
  auto ended = SteadyClock::now();
  mover.join();
  EXPECT_EQ(slept, 1s);
  ASSERT_TRUE(told) << "the shells did not tell their pids";
  EXPECT_EQ(out.text.substr(0, 27), "Stopped after 1s (timeout).");
  EXPECT_EQ((*out.structured)["timedOut"], true);
  EXPECT_TRUE(out.failed);
  EXPECT_LT(ended - timed_out, fast_.stop_wait + 700ms);

  pid_t outer = std::stoi(read_file("outer"));
  pid_t inner = std::stoi(read_file("inner"));
  // Still there after SIGTERM (it ignores it), gone once the group gets SIGKILL, which comes
  // on the same clock.
  EXPECT_FALSE(process_gone(inner));
  (void)clock->wait_for_sleep(2, 5s);
  clock->advance(fast_.hard_kill_after);
  EXPECT_TRUE(wait_gone(outer, 2s));
  EXPECT_TRUE(wait_gone(inner, 2s));
}

TEST_F(Terminal, TheDefaultTimeoutOf120sRunsOnAnInjectedClock) {
  auto clock = std::make_shared<test::FakeClock>();
  fast_.clock = clock;
  std::jthread mover([&] {
    ASSERT_EQ(clock->wait_for_sleep(1), 120s);
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(folder_ / "running"); }));
    clock->advance(120s);
  });
  auto start = SteadyClock::now();
  auto out = run("echo started; touch running; sleep 600");
  EXPECT_EQ(out.text, "Stopped after 120s (timeout).\n\nstdout:\nstarted\n");
  EXPECT_EQ((*out.structured)["timedOut"], true);
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

TEST_F(Terminal, LeaderIgnoringTermReturnsAfterTheStopWait) {
  std::stop_source source;
  SteadyClock::time_point stopped_at;
  // Stopped once the shell is at its sleep, however slowly a login shell starts on a busy machine.
  std::jthread stopper([&] {
    (void)test::eventually([&] { return std::filesystem::exists(folder_ / "started"); }, 20s);
    stopped_at = SteadyClock::now();
    source.request_stop();
  });
  auto out = run("trap '' TERM; echo $$ > leader; echo started; touch started; sleep 600", std::nullopt,
                 source.get_token());
  auto ended = SteadyClock::now();
  stopper.join();
  auto took = ended - stopped_at;
  EXPECT_EQ(out.text, "Stopped before it finished.\n\nstdout:\nstarted\n");
  EXPECT_TRUE((*out.structured)["exitCode"].is_null());
  EXPECT_EQ((*out.structured)["timedOut"], false);
  EXPECT_TRUE(out.failed);
  EXPECT_LT(took, fast_.stop_wait + 700ms);
  EXPECT_TRUE(wait_gone(std::stoi(read_file("leader")), 2s));
}

// A throttled fork loop: a shell function under a name of its own that starts two copies of
// itself every 50 ms, to a depth of 6 (at most 127 shells and 64 sleeps, so the machine is
// safe), every one ignoring SIGTERM. It is still growing when its step is stopped or times out.
constexpr std::string_view kForkLoop = R"(trap '' TERM
grow() {
  [ "$1" -gt 0 ] || exec sleep 600
  sleep 0.05
  grow $(($1 - 1)) & grow $(($1 - 1)) & wait
}
grow 6
)";

TEST_F(Terminal, NothingOfAForkLoopIsLeftAfterItsStopOrTimeOut) {
  struct Case {
    bool contained;
    bool timeout;
  };
  for (Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.contained ? "contained" : "process group only") + (c.timeout ? ", time-out" : ", stop"));
    if (c.contained && !task_limits_available()) {
      std::cout << "[ SKIPPED  ] no control group with a task limit can be made here\n";
      continue;
    }
    fast_.task_limit = c.contained ? std::optional<std::uint32_t>(1024) : std::nullopt;
    // The time-out and the later kill run on a clock of the test's, so that the loop is
    // stopped once it has grown, however slowly the login shell starts on a busy machine.
    auto clock = std::make_shared<test::FakeClock>();
    fast_.clock = clock;
    const std::string marker = test::unique_marker("fork-loop");
    // A process that leaves the process group is reached too: it stays below the command's
    // supervisor (and in its control group, when it has one).
    std::string script = "setsid sleep 600 &\n" + std::string(kForkLoop);
    std::ofstream(folder_ / "loop.sh") << script;

    std::stop_source source;
    // (Whatever goes wrong, the run is stopped and the clock moved, so the test cannot hang.)
    std::jthread mover([&] {
      EXPECT_TRUE(test::eventually([&] { return test::processes_marked(marker).size() >= 12; }, 20s));
      if (c.timeout) {
        EXPECT_EQ(clock->wait_for_sleep(1), 1s);
        clock->advance(1s);
      } else {
        source.request_stop();
      }
      // The later kill waits out what is left of hard_kill_after after the stop wait.
      auto kill_wait = clock->wait_for_sleep(2);
      EXPECT_TRUE(kill_wait && *kill_wait <= fast_.hard_kill_after - fast_.stop_wait);
      EXPECT_FALSE(test::processes_marked(marker).empty()) << "SIGTERM alone ends none of it";
      clock->advance(fast_.hard_kill_after);
    });
    auto out = run("exec env " + marker + " sh loop.sh", c.timeout ? std::optional<std::uint16_t>(1) : std::nullopt,
                   source.get_token());
    mover.join();
    EXPECT_TRUE(out.failed);
    EXPECT_EQ((*out.structured)["timedOut"], c.timeout);
    EXPECT_TRUE(test::eventually([&] { return test::processes_marked(marker).empty(); }, fast_.kill_within + 1s))
        << test::processes_marked(marker).size() << " processes left";
    EXPECT_EQ(test::kill_marked(marker), 0u);
  }
}

TEST_F(Terminal, AContainedCommandCannotStartMoreThanItsTaskLimit) {
  if (!task_limits_available()) GTEST_SKIP() << "no control group with a task limit can be made here";
  fast_.task_limit = 16;
  const std::string marker = test::unique_marker("task-limit");
  // A subshell starts sleeps until it can't; the shell then stays as a sleep of its own.
  std::ofstream(folder_ / "many.sh") << "( i=0; while [ $i -lt 40 ]; do sleep 600 & echo $! >> started; i=$((i+1)); done )\n"
                                        "echo > tried\nexec sleep 600\n";
  std::stop_source source;
  std::jthread stopper([&] {
    (void)test::eventually([&] { return std::filesystem::exists(folder_ / "tried"); }, 20s);
    source.request_stop();
  });
  auto out = run("exec env " + marker + " sh many.sh", std::nullopt, source.get_token());
  stopper.join();
  std::size_t started = 0;
  std::istringstream lines(read_file("started"));
  for (std::string line; std::getline(lines, line);) ++started;
  EXPECT_GE(started, 10u);
  EXPECT_LE(started, 14u) << "16 tasks: the two shells and 14 sleeps";
  EXPECT_NE((*out.structured)["stderr"].get<std::string>().find("fork"), std::string::npos) << out.text;
  EXPECT_TRUE(test::eventually([&] { return test::processes_marked(marker).empty(); },
                               fast_.hard_kill_after + fast_.kill_within + 1s));
  EXPECT_EQ(test::kill_marked(marker), 0u);
}

TEST_F(Terminal, BackgroundChildHoldingThePipesDoesNotHoldTheResult) {
  auto start = SteadyClock::now();
  auto out = run("sleep 30 & echo $!");
  auto took = SteadyClock::now() - start;
  std::string pid_text = (*out.structured)["stdout"];
  pid_t background = std::stoi(pid_text);
  EXPECT_FALSE(process_gone(background)) << "a command that ended on its own leaves its background jobs running";
  ::kill(background, SIGKILL);
  EXPECT_EQ(out.text, "Exit code 0.\n\nstdout:\n" + pid_text);
  // Well short of the background sleep, with room for a login shell that starts slowly on a
  // busy machine.
  EXPECT_LT(took, 10s);
}

TEST_F(Terminal, WorkingFolders) {
  {
    ScopedEnv home("HOME", folder_.c_str());
    auto out = run_command(RunCommandArgs{"pwd", "~", std::nullopt}, {}, background_, fast_);
    EXPECT_EQ((*out.structured)["stdout"], folder_.string() + "\n");
    out = run_command(RunCommandArgs{"pwd", std::nullopt, std::nullopt}, {}, background_, fast_);
    EXPECT_EQ((*out.structured)["stdout"], folder_.string() + "\n");
  }
  auto out = run_command(RunCommandArgs{"pwd", "  " + folder_.string() + " ", std::nullopt}, {}, background_, fast_);
  EXPECT_EQ((*out.structured)["stdout"], folder_.string() + "\n");

  for (std::string missing : {(folder_ / "nope").string(), (folder_ / "file").string()}) {
    std::ofstream(folder_ / "file") << "x";
    out = run_command(RunCommandArgs{"touch ran", missing, std::nullopt}, {}, background_, fast_);
    std::string message = "The folder " + missing + " doesn't exist on this computer, so the command wasn't run.";
    EXPECT_EQ(out.text, message);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(*out.structured, (Json{{"exitCode", nullptr}, {"timedOut", false}, {"stdout", ""}, {"stderr", message},
                                     {"cwd", missing}}));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "ran"));
  }
}

TEST_F(Terminal, Shells) {
  {
    ScopedEnv shell("SHELL", "/nonexistent/zsh");
    auto out = run("echo hi");
    EXPECT_EQ(out.text, "The command couldn't start.\n\nstderr:\n/nonexistent/zsh isn't available on this computer.");
    EXPECT_TRUE(out.failed);
    EXPECT_EQ((*out.structured)["stderr"], "/nonexistent/zsh isn't available on this computer.");
    EXPECT_TRUE((*out.structured)["exitCode"].is_null());
  }
  {
    ScopedEnv shell("SHELL", "");
    auto out = run("echo \"$ZSH_NAME\"");
    EXPECT_EQ(out.text, "Exit code 0.\n\nstdout:\nzsh\n");
  }
}

}  // namespace
}  // namespace orv::computer::tools
