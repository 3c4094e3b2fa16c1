#include "shell/background_tasks.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "log_capture.h"
#include "orv/process.h"
#include "platform/headless/headless_app.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A gate that tasks wait at until the test opens it (or their stop token is stopped).
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  int waiting = 0;
  void pass(std::stop_token stop) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, stop, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool reached(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
};

TEST(BackgroundTasks, RunsEveryTaskAndStopsAndJoinsTheRestWhenItGoes) {
  std::atomic<int> done{0};
  std::atomic<int> stopped{0};
  std::mutex mu;
  std::condition_variable_any cv;
  auto started = std::chrono::steady_clock::now();
  {
    BackgroundTasks tasks({.keep_idle = 2});
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tasks.spawn([&](std::stop_token) { ++done; }));
    ASSERT_TRUE(tasks.wait_idle());
    EXPECT_EQ(done.load(), 50);
    // Tasks that wait until they are stopped, as an offline watch between its probes.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(tasks.spawn_long([&](std::stop_token stop) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, stop, 60s, [] { return false; })) ++stopped;
      }));
    EXPECT_FALSE(tasks.wait_idle(50ms));
  }
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// What a task starts (a browser through the system's opener, the restarted application) inherits
// the worker's priority, which an ordinary process can lower but never raise again.
TEST(BackgroundTasks, TasksRunAtTheApplicationsOwnPriority) {
  errno = 0;
  int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  std::atomic<int> seen{-100};
  std::atomic<int> seen_long{-100};
  BackgroundTasks tasks;
  ASSERT_TRUE(tasks.spawn([&](std::stop_token) { seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }));
  ASSERT_TRUE(
      tasks.spawn_long([&](std::stop_token) { seen_long = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }));
  ASSERT_TRUE(tasks.wait_idle());
  EXPECT_EQ(seen.load(), own);
  EXPECT_EQ(seen_long.load(), own);
}

// Short work never runs on more than its workers: the rest waits its turn, in order, and none is
// dropped; long work starts at once beside it.
TEST(BackgroundTasks, ShortWorkWaitsItsTurnAndLongWorkDoesNotWaitForIt) {
  for (std::size_t workers : {1u, 3u}) {
    SCOPED_TRACE(fmt::format("{} workers", workers));
    Gate gate;
    std::mutex mu;
    std::vector<int> order;
    int active = 0;
    int most = 0;
    BackgroundTasks tasks({.max_workers = workers, .keep_idle = 2});
    for (std::size_t i = 0; i < workers; ++i) ASSERT_TRUE(tasks.spawn([&](std::stop_token stop) { gate.pass(stop); }));
    ASSERT_TRUE(gate.reached(static_cast<int>(workers)));
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(tasks.spawn([&, i](std::stop_token) {
        {
          std::lock_guard lock(mu);
          order.push_back(i);
          most = std::max(most, ++active);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(mu);
        --active;
      }));
    EXPECT_EQ(tasks.threads(), workers);

    std::atomic<bool> long_ran{false};
    ASSERT_TRUE(tasks.spawn_long([&](std::stop_token) { long_ran = true; }));
    EXPECT_TRUE(eventually([&] { return long_ran.load(); })) << "long work waited behind short work";
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(order.empty());
    }

    gate.release();
    ASSERT_TRUE(tasks.wait_idle());
    std::lock_guard lock(mu);
    EXPECT_LE(most, static_cast<int>(workers));
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> expected;
    for (int i = 0; i < 200; ++i) expected.push_back(i);
    EXPECT_EQ(sorted, expected) << "every task ran once";
    // With one worker they run exactly in the order given.
    if (workers == 1) {
      EXPECT_EQ(order, expected);
    }
  }
}

// Timers are records, not threads: each comes due at its exact deadline on the clock, in order,
// and runs as short work; a cancelled one never runs.
TEST(BackgroundTasks, TimersComeDueAtTheirDeadlinesOnTheClock) {
  auto clock = std::make_shared<test::FakeClock>();
  BackgroundTasks tasks({.clock = clock, .max_workers = 2});
  auto start = clock->steady_now();
  std::mutex mu;
  std::vector<std::string> fired;
  auto note = [&](std::string name) {
    return [&, name](std::stop_token) {
      std::lock_guard lock(mu);
      fired.push_back(name);
    };
  };
  auto fired_now = [&] {
    std::lock_guard lock(mu);
    return fired;
  };
  // Given out of order; a later one given while the timer thread sleeps for an earlier one, and
  // an earlier one given while it sleeps for a later one.
  ASSERT_TRUE(tasks.spawn_after(300ms, note("300")));
  ASSERT_TRUE(tasks.spawn_after(20000ms, note("20000")));
  auto dropped = tasks.spawn_after(100ms, note("cancelled"));
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(clock->wait_for_sleep(1));
  ASSERT_TRUE(tasks.spawn_after(15100ms, note("15100")));
  ASSERT_TRUE(tasks.spawn_after(0ms, note("0")));
  EXPECT_TRUE(tasks.cancel(*dropped));
  EXPECT_FALSE(tasks.cancel(*dropped));
  ASSERT_TRUE(tasks.wait_idle());
  EXPECT_EQ(fired_now(), std::vector<std::string>{"0"});
  EXPECT_EQ(tasks.timer_deadlines(),
            (std::vector<std::chrono::steady_clock::time_point>{start + 300ms, start + 15100ms, start + 20000ms}));

  struct Step {
    std::chrono::milliseconds by;
    std::vector<std::string> fired;
  };
  std::vector<Step> steps = {{299ms, {"0"}},
                             {1ms, {"0", "300"}},
                             {14799ms, {"0", "300"}},
                             {1ms, {"0", "300", "15100"}},
                             {4900ms, {"0", "300", "15100", "20000"}}};
  for (const auto& step : steps) {
    clock->advance(step.by);
    ASSERT_TRUE(tasks.wait_idle());
    EXPECT_EQ(fired_now(), step.fired) << "after " << (clock->steady_now() - start) / 1ms << " ms";
  }
  EXPECT_TRUE(tasks.timer_deadlines().empty());
}

TEST(BackgroundTasks, AThousandPendingTimersHoldNoThreadEach) {
  auto clock = std::make_shared<test::FakeClock>();
  std::atomic<int> ran{0};
  BackgroundTasks tasks({.clock = clock});
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tasks.spawn_after(20s + std::chrono::milliseconds(i % 7), [&](std::stop_token) { ++ran; }));
  EXPECT_EQ(tasks.threads(), 1u) << "the timer thread alone";
  clock->advance(21s);
  ASSERT_TRUE(tasks.wait_idle());
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_LE(tasks.threads(), 1u + 4u);
}

TEST(BackgroundTasks, TheEndDropsPendingTimersAndStopsWhatRuns) {
  auto clock = std::make_shared<test::FakeClock>();
  std::atomic<int> ran{0};
  std::atomic<int> stopped{0};
  {
    Gate gate;
    BackgroundTasks tasks({.clock = clock});
    ASSERT_TRUE(tasks.spawn_after(1s, [&](std::stop_token) { ++ran; }));
    ASSERT_TRUE(tasks.spawn([&](std::stop_token stop) {
      gate.pass(stop);
      if (stop.stop_requested()) ++stopped;
    }));
    ASSERT_TRUE(gate.reached(1));
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(stopped.load(), 1);
}

// A task that holds the object when everyone else lets it go (a check that re-arms its timer as
// the application ends): the object ends on that task's worker, which can't join itself. It stops
// and joins the others, and the worker ends once its task returns; nothing aborts.
TEST(BackgroundTasks, TheLastReferenceGoingOnItsOwnWorkerEndsItThere) {
  for (bool long_work : {false, true}) {
    SCOPED_TRACE(long_work ? "long work" : "short work");
    Gate gate;
    Gate other;
    std::atomic<bool> ended_on_worker{false};
    std::atomic<bool> other_stopped{false};
    auto tasks = std::make_shared<BackgroundTasks>();
    std::weak_ptr<BackgroundTasks> weak = tasks;
    ASSERT_TRUE(tasks->spawn_long([&](std::stop_token stop) {
      other.pass(stop);
      other_stopped = stop.stop_requested();
    }));
    ASSERT_TRUE(other.reached(1));
    auto body = [&, weak](std::stop_token stop) {
      auto held = weak.lock();
      gate.pass(stop);
      held.reset();
      ended_on_worker = weak.expired();
    };
    ASSERT_TRUE(long_work ? tasks->spawn_long(body) : tasks->spawn(body));
    ASSERT_TRUE(gate.reached(1));
    tasks.reset();
    gate.release();
    ASSERT_TRUE(eventually([&] { return ended_on_worker.load(); }));
    EXPECT_TRUE(other_stopped.load());
  }
}

// A caller may still hold the application's background work when the application ends (the
// update loop takes it to schedule its next check): the work stops with the application all the
// same, so no task runs on against a backend that is gone, and nothing starts after.
TEST(BackgroundTasks, TheApplicationsWorkEndsWithItWhoeverStillHoldsIt) {
  auto app = std::make_unique<platform::headless::HeadlessApp>(platform::headless::HeadlessOptions{});
  auto held = background_tasks(*app);
  Gate gate;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(held->spawn_long([&](std::stop_token stop) {
    gate.pass(stop);
    ended = true;
  }));
  ASSERT_TRUE(gate.reached(1));
  app.reset();
  EXPECT_TRUE(ended.load()) << "the task ran on past the application";
  EXPECT_FALSE(held->spawn([](std::stop_token) {}));
  EXPECT_EQ(held->threads(), 0u);
}

TEST(BackgroundTasks, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  test::LogCapture log;
  BackgroundTasks tasks({.max_workers = 1});
  std::atomic<bool> after{false};
  ASSERT_TRUE(tasks.spawn([](std::stop_token) { throw std::runtime_error("no room"); }));
  ASSERT_TRUE(tasks.spawn([&](std::stop_token) { after = true; }));
  ASSERT_TRUE(tasks.wait_idle());
  EXPECT_TRUE(after.load());
  EXPECT_EQ(log.lines("background work:"), std::vector<std::string>{"background work: a task failed: no room"});
}

// The pids control group this process is in, where the system lets it write the group's limit.
std::optional<std::filesystem::path> own_pids_group() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::filesystem::path folder;
    if (controllers == "pids" || controllers.find("pids,") == 0 || controllers.find(",pids") != std::string::npos)
      folder = std::filesystem::path("/sys/fs/cgroup/pids") / std::filesystem::path(path).relative_path();
    else if (controllers.empty() && line.starts_with("0::"))
      folder = std::filesystem::path("/sys/fs/cgroup") / std::filesystem::path(path).relative_path();
    else
      continue;
    if (::access((folder / "pids.max").c_str(), W_OK) == 0) return folder;
  }
  return std::nullopt;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  return static_cast<bool>(out.flush());
}

// The child half of the limit test: in a control group of its own, whose task limit it sets to
// the tasks it has (so that no thread can be started), then raises by one.
TEST(BackgroundTasksChild, UnderATaskLimit) {
  if (std::getenv("ORV_BACKGROUND_TASKS_LIMIT_CHILD") == nullptr) GTEST_SKIP() << "run by the limit test";
  auto group = own_pids_group();
  ASSERT_TRUE(group) << "no writable pids group";
  auto current = [&] { return std::stoi(read_text(*group / "pids.current")); };
  auto limit_to = [&](int extra) { return write_text(*group / "pids.max", std::to_string(current() + extra)); };
  test::LogCapture log;
  auto clock = std::make_shared<test::FakeClock>();
  {
    Gate gate;
    BackgroundTasks tasks({.clock = clock, .max_workers = 2});
    ASSERT_TRUE(limit_to(0));
    // Nothing can start: every kind says so, none throws, and nothing is left queued.
    auto short_work = tasks.spawn([](std::stop_token) {});
    ASSERT_FALSE(short_work);
    EXPECT_TRUE(short_work.error().starts_with("a thread couldn't be started: ")) << short_work.error();
    auto long_work = tasks.spawn_long([](std::stop_token) {});
    ASSERT_FALSE(long_work);
    EXPECT_EQ(long_work.error(), short_work.error());
    EXPECT_FALSE(tasks.spawn_after(1s, [](std::stop_token) {}));
    EXPECT_TRUE(tasks.wait_idle(0ms));
    EXPECT_EQ(tasks.threads(), 0u);

    // Room for one thread: the first short task gets a worker; the next waits its turn rather
    // than fail, as at least one worker runs.
    ASSERT_TRUE(limit_to(1));
    std::atomic<int> ran{0};
    ASSERT_TRUE(tasks.spawn([&](std::stop_token stop) {
      gate.pass(stop);
      ++ran;
    }));
    ASSERT_TRUE(gate.reached(1));
    ASSERT_TRUE(tasks.spawn([&](std::stop_token) { ++ran; }));
    // Long work can't wait for a busy worker: it fails.
    EXPECT_FALSE(tasks.spawn_long([](std::stop_token) {}));
    gate.release();
    ASSERT_TRUE(tasks.wait_idle());
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(tasks.threads(), 1u);
    ASSERT_TRUE(write_text(*group / "pids.max", "max"));
  }
  // Logged once per run of failures, not once per refused task.
  auto lines = log.lines("background work: a thread couldn't be started");
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 2u);
}

TEST(BackgroundTasks, AThreadTheSystemRefusesIsReportedAndNeverThrown) {
  if (!task_limits_available()) GTEST_SKIP() << "no task limit can be set here";
  ProcessOptions o;
  o.program = ORV_DESKTOP_TESTS_PATH;
  o.args = {"--gtest_filter=BackgroundTasksChild.UnderATaskLimit"};
  o.env_set = {{"ORV_BACKGROUND_TASKS_LIMIT_CHILD", "1"}};
  o.timeout = 60s;
  o.task_limit = 4096;
  auto run = run_process(o);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->success()) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace orv::app
