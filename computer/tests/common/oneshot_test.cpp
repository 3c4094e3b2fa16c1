#include "orv/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fake_clock.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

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

// The two sides of one Oneshot settle it as they go: a sender gone unsent wakes the waiting
// receiver with nothing, and once the receiver has gone a value sent is dropped.
TEST(Oneshot, ASideThatGoesSettlesIt) {
  {
    auto [sender, receiver] = make_oneshot<std::string>();
    std::optional<std::string> got = "not woken";
    std::jthread waiter([&got, &receiver] { got = receiver.wait({}); });
    { auto gone = std::move(sender); }
    waiter.join();
    EXPECT_FALSE(got.has_value()) << *got;
  }
  {
    auto [sender, receiver] = make_oneshot<int>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
  }
}

TEST(Oneshot, AWaitOnTheClockEndsWhenTheValueComes) {
  test::FakeClock clock;
  auto [sender, receiver] = make_oneshot<int>();
  std::jthread answer([&clock, sender = std::move(sender)]() mutable {
    (void)clock.wait_for_sleep(1);
    (void)sender.send(7);
  });
  EXPECT_EQ(receiver.wait_for(clock, 8s, {}), 7);
}

}  // namespace
}  // namespace orv
