#include "shell/background_tasks.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>

#include <gtest/gtest.h>

namespace orv::app {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundTasks, RunsEveryTaskAndStopsAndJoinsTheRestWhenItGoes) {
  std::atomic<int> done{0};
  std::atomic<int> stopped{0};
  std::mutex mu;
  std::condition_variable_any cv;
  auto started = std::chrono::steady_clock::now();
  {
    BackgroundTasks tasks(2);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tasks.spawn([&](std::stop_token) { ++done; }));
    ASSERT_TRUE(tasks.wait_idle());
    EXPECT_EQ(done.load(), 50);
    // Tasks that wait until they are stopped, as an offline watch between its probes.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(tasks.spawn([&](std::stop_token stop) {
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
  BackgroundTasks tasks;
  ASSERT_TRUE(tasks.spawn([&](std::stop_token) { seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }));
  ASSERT_TRUE(tasks.wait_idle());
  EXPECT_EQ(seen.load(), own);
}

}  // namespace
}  // namespace orv::app
