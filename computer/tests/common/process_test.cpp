#include "orv/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_clock.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(Process, CapturesOutputExitCodeStdinEnvAndCwd) {
  auto o = sh("cat; echo \"[$FOO][$BAR]\" >&2; pwd; exit 3");
  o.stdin_data = "hello";
  o.env_set = {{"FOO", "x y"}};
  o.env_unset = {"BAR"};
  o.cwd = "/tmp";
  setenv("BAR", "inherited", 1);
  auto r = run_process(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "hello/tmp\n");
  EXPECT_EQ(r->err, "[x y][]\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, LargeStdinAndOutputDoNotDeadlock) {
  auto o = sh("cat");
  o.stdin_data = std::string(5 * 1024 * 1024, 'a');
  auto r = run_process(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), 5u * 1024 * 1024);
}

TEST(Process, OutputIsBoundedButDrained) {
  auto o = sh("head -c 100000 /dev/zero");
  o.max_output = 1000;
  auto r = run_process(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_overflow);
  EXPECT_EQ(r->exit_code, 0);
}

// Past the head, the stream is read to its end and its last bytes are kept: the head and the
// tail of the exact output, without the middle, whatever the stream's size.
TEST(Process, PastItsHeadAStreamKeepsItsTail) {
  // seq 1 N: the numbers on lines of their own, the same text the test builds.
  auto numbers = [](int n) {
    std::string all;
    for (int i = 1; i <= n; ++i) all += std::to_string(i) + "\n";
    return all;
  };
  struct Row {
    int count;  // lines printed on both streams
    std::size_t head, tail;
  } rows[] = {
      {10, 1000, 100},       // all of it fits the head: no tail
      {300, 1000, 200},      // head, then less than a whole tail
      {400000, 1000, 300},   // megabytes: the middle is dropped (read in many pieces)
      {400000, 1000, 0},     // no tail asked for: the head alone
      {400000, 70000, 70000},  // a tail longer than one read
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
    auto o = sh("seq 1 " + std::to_string(row.count) + " | tee /dev/stderr");
    o.max_output = row.head;
    o.max_output_tail = row.tail;
    auto r = run_process(o);
    ASSERT_TRUE(r.has_value());
    const std::string all = numbers(row.count);
    const bool cut = all.size() > row.head;
    const std::string head = all.substr(0, row.head);
    const std::string rest = cut ? all.substr(row.head) : "";
    const std::string tail = rest.substr(rest.size() - std::min(rest.size(), row.tail));
    EXPECT_EQ(r->out, head);
    EXPECT_EQ(r->out_tail, tail);
    EXPECT_EQ(r->out_overflow, cut);
    EXPECT_EQ(r->err, head);
    EXPECT_EQ(r->err_tail, tail);
    EXPECT_EQ(r->err_overflow, cut);
    EXPECT_EQ(r->exit_code, 0);
  }
}

TEST(Process, MissingProgramIsASpawnFailure) {
  ProcessOptions o;
  o.program = "/nonexistent/helper";
  auto r = run_process(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessFailure::SpawnFailed);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(Process, TimeoutKillsTheWholeGroupIncludingStubbornGrandchild) {
  // The grandchild ignores SIGTERM and would hold the pipe open forever.
  auto o = sh("trap '' TERM; (trap '' TERM; sleep 30) & echo $!; sleep 30");
  o.timeout = 300ms;
  o.term_grace = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessFailure::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 30 s the grandchild would hold it
  int grandchild = std::stoi(r.error().out);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, TheTimeLimitRunsOnAnInjectedClock) {
  // A 60 s limit on a clock the test moves: the run ends when the clock passes 60 s, not
  // before, and without a minute of real time.
  auto clock = std::make_shared<test::FakeClock>();
  auto o = sh("sleep 30");
  o.timeout = 60s;
  o.clock = clock;
  auto start = std::chrono::steady_clock::now();
  std::jthread mover([&] {
    ASSERT_EQ(clock->wait_for_sleep(1), 60s);
    clock->advance(59999ms);
    std::this_thread::sleep_for(50ms);
    clock->advance(1ms);
  });
  auto r = run_process(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessFailure::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms) << "not ended before the limit";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A child that ends first is not touched by the limit.
  o = sh("echo done");
  o.timeout = 60s;
  o.clock = clock;
  auto done = run_process(o);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->out, "done\n");
}

TEST(Process, AStopDuringTheTermGraceWritesToNoDescriptorOpenedMeanwhile) {
  // A run past its time limit waits out the grace of a child that ignores SIGTERM. A stop
  // arriving then must not reach the run's wake-up descriptor, which is closed by then and
  // whose number the next descriptor opened anywhere in the process is given.
  // The time limit is on the fake clock; the grace is real time (it waits for a real child).
  // The child notes the SIGTERM that starts the grace and carries on.
  const std::filesystem::path termed = std::filesystem::temp_directory_path() /
                                       ("orv-term-grace-" + std::to_string(::getpid()));
  std::filesystem::remove(termed);
  std::filesystem::remove(termed.string() + ".ready");
  auto o = sh("trap ': > \"$0\"' TERM; : > \"$0.ready\"; while :; do sleep 0.05; done");
  o.args.push_back(termed.string());
  auto clock = std::make_shared<test::FakeClock>();
  o.clock = clock;
  o.timeout = 100ms;
  o.term_grace = 3s;
  std::stop_source src;
  std::jthread runner([&] { (void)run_process(o, src.get_token()); });
  ASSERT_TRUE(clock->wait_for_sleep(1));
  // Not before the child has set its trap (SIGTERM would end it at once).
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(termed.string() + ".ready"); }, 30s));
  clock->advance(100ms);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(termed); }, 30s)) << "past the time limit, inside the grace";
  int pairs[8][2];
  for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p), 0);
  src.request_stop();
  runner.join();
  for (auto& p : pairs) {
    char buf[16];
    EXPECT_EQ(::recv(p[0], buf, sizeof buf, 0), -1) << "bytes arrived on a socket nobody wrote to";
    EXPECT_EQ(::recv(p[1], buf, sizeof buf, 0), -1) << "bytes arrived on a socket nobody wrote to";
    ::close(p[0]);
    ::close(p[1]);
  }
  std::filesystem::remove(termed);
  std::filesystem::remove(termed.string() + ".ready");
}

TEST(Process, StopTokenEndsARunAtOnce) {
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(sh("sleep 30"), src.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessFailure::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, BackgroundChildHoldingPipesDoesNotHangTheRun) {
  auto o = sh("sleep 30 & echo done");
  o.drain_after_exit = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Whatever this program holds open, marked close-on-exec or not (as libraries leave their own
// descriptors), a child holds its standard streams only.
TEST(Process, AChildHoldsOnlyItsStandardStreams) {
  int plain = ::open("/dev/null", O_RDONLY);
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::fcntl(pair[0], F_GETFD) & FD_CLOEXEC, 0);
  for (bool supervised : {false, true}) {
    for (bool piped_input : {false, true}) {
      SCOPED_TRACE(std::string(supervised ? "supervised" : "alone") + (piped_input ? ", input piped" : ""));
      // The shell lists its own descriptors.
      auto o = sh("ls /proc/$$/fd");
      o.supervised = supervised;
      if (piped_input) o.stdin_data = "x";
      auto r = run_process(o);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->out, "0\n1\n2\n");
    }
  }
  ::close(plain);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace orv
