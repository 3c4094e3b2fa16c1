#include "common/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/oneshot.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, StopAndJoinEndsEveryThreadAndLeavesOnlyOneThatIgnoresItsStop) {
  auto ignoring_may_end = std::make_shared<Oneshot<bool>>();
  std::atomic<int> ended{0};
  ThreadGroup group;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  ASSERT_TRUE(group.spawn([ignoring_may_end](std::stop_token) { (void)ignoring_may_end->wait({}); }));
  EXPECT_EQ(group.running(), 4u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(group.stop_and_join(std::chrono::steady_clock::now() + 200ms), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(group.spawn([](std::stop_token) {})) << "a stopped group starts nothing";
  ignoring_may_end->set(true);  // the thread left behind still ends cleanly
}

TEST(Oneshot, FirstValueWinsAndAWaitEndsWithItsToken) {
  Oneshot<int> shot;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(shot.wait(stop.get_token()).has_value());
  EXPECT_TRUE(shot.set(1));
  EXPECT_FALSE(shot.set(2));
  EXPECT_EQ(shot.wait({}), 1);
}

}  // namespace
}  // namespace orv
