// A clock for tests whose time moves only when the test says so. Each sleep is recorded
// and waits until the test advances past its end (or its token is stopped), so a 60 s
// back-off is checked as the exact number without waiting a minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "orv/clock.h"

namespace orv::test {

class FakeClock final : public orv::Clock {
 public:
  FakeClock();
  std::chrono::steady_clock::time_point steady_now() override;
  std::chrono::system_clock::time_point wall_now() override;
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token token) override;
  // Recorded among the sleeps as the time left when it began (rounded up to milliseconds).
  bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token token) override;

  void advance(std::chrono::milliseconds by);
  // Waits (really) until the n-th sleep (1-based) has begun; gives its duration.
  std::optional<std::chrono::milliseconds> wait_for_sleep(std::size_t n,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every sleep asked for so far, in order.
  std::vector<std::chrono::milliseconds> sleeps();
  // Whether a sleep is waiting now.
  bool sleeping();
  // When on, every sleep passes at once (time jumps ahead by its duration).
  void set_auto_advance(bool on);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point steady_base_;
  std::chrono::system_clock::time_point wall_base_;
  std::chrono::milliseconds offset_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  int sleeping_ = 0;
  bool auto_advance_ = false;
};

}  // namespace orv::test

#include <functional>
#include <thread>

namespace orv::test {

// How long a test waits, unless told, for what a busy machine may be slow to do (a process to start
// or end, a thread to get its turn, a file to appear): generous, and well within the test's own
// limit in CTest (120 s), so that a failure still reports what it saw.
inline constexpr std::chrono::seconds kPatientWait{60};

// Waits (really) until cond holds, checking every few milliseconds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kPatientWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace orv::test
