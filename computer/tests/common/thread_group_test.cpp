/*
 * Checks ThreadGroup's shutdown contract. Each spawned callable gets a stop token. stop_and_join
 * requests the stops and waits up to a deadline, then returns how many threads are still running
 * instead of blocking on them, and after that spawn refuses new work. The second test uses a
 * two-deadline form: threads may end on their own before the first time point, and the stop is
 * requested only at that point.
 */
#include "common/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orv/oneshot.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopAndJoinEndsEveryThreadAndLeavesOnlyOneThatIgnoresItsStop) {
  auto ignoring_may_end = std::make_shared<Oneshot<bool>>();
  std::atomic<int> ended{0};
  ThreadGroup group;
  for (int i = 0; i < 3; ++i) {
    // The loop captures ended by reference; this is only sound because stop_and_join waits for
    // these three threads before the test's locals go away.
    ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  // The Oneshot is captured by value, so this thread keeps its own reference and can still be
  // released at the end of the test, after the group has given up on it.
  ASSERT_TRUE(group.spawn([ignoring_may_end](std::stop_token) { (void)ignoring_may_end->wait({}); }));
  EXPECT_EQ(group.running(), 4u);
  auto t0 = std::chrono::steady_clock::now();
  // The three loopers end on the stop, but the waiter ignores its token, so exactly one thread is
  // still running when the 200 ms deadline passes.
  EXPECT_EQ(group.stop_and_join(std::chrono::steady_clock::now() + 200ms), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the thread that ignores its stop is let go, not waited for
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(group.spawn([](std::stop_token) {})) << "a stopped group starts nothing";
  ignoring_may_end->set(true);  // the thread left behind still ends cleanly
}

TEST(ThreadGroup, ThreadsMayFinishBeforeTheyAreStopped) {
  auto may_end = std::make_shared<Oneshot<bool>>();
  std::atomic<bool> stopped_before_end{true};
  ThreadGroup finishing;
  ASSERT_TRUE(finishing.spawn([&, may_end](std::stop_token stop) {
    (void)may_end->wait({});
    stopped_before_end = stop.stop_requested();
  }));
  std::jthread release([may_end] {
    std::this_thread::sleep_for(50ms);
    may_end->set(true);
  });
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(finishing.stop_and_join(now + 60s, now + 120s), 0u);
  EXPECT_FALSE(stopped_before_end.load()) << "it ended on its own, unstopped";
  EXPECT_LT(std::chrono::steady_clock::now() - now, 30s);

  // One that only ends when stopped is stopped at stop_at.
  ThreadGroup stopping;
  ASSERT_TRUE(stopping.spawn([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  }));
  now = std::chrono::steady_clock::now();
  EXPECT_EQ(stopping.stop_and_join(now + 100ms, now + 60s), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - now, 100ms);
  EXPECT_FALSE(stopping.spawn([](std::stop_token) {}));
}

}  // namespace
}  // namespace orv
