/*
 * Supplies the real clock behind the Clock interface, a default sleep_until built on sleep_for,
 * conversions from time points to Unix milliseconds and UTC ISO text, and a stop source tied to a
 * parent token.
 */
#include "orv/clock.h"

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace orv {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  // The predicate is never true, so only the timeout or a stop ends the wait; true means the whole
  // time passed without a stop.
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token token) override {
    if (duration <= std::chrono::milliseconds::zero()) return !token.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    bool stopped = cv.wait_for(lock, token, duration, [] { return false; });
    (void)stopped;
    return !token.stop_requested();
  }
  bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token token) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Waits again until the steady clock has really reached deadline, unless a stop comes first.
    while (!token.stop_requested() && std::chrono::steady_clock::now() < deadline)
      (void)cv.wait_until(lock, token, deadline, [] { return false; });
    return !token.stop_requested();
  }
};

}  // namespace

bool Clock::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token token) {
  // Sleeps the time left, rounded up to whole milliseconds, and looks again, so a sleep_for that
  // returns early is followed by another; false only when stopped.
  while (!token.stop_requested()) {
    auto left = deadline - steady_now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    if (!sleep_for(std::chrono::ceil<std::chrono::milliseconds>(left), token)) return false;
  }
  return false;
}

std::shared_ptr<Clock> system_clock() {
  // Never destroyed: a thread still running at exit may read the time.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

std::int64_t unix_millis(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Times before the epoch give 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string format_utc_timestamp(std::int64_t m) {
  constexpr std::int64_t kDay = 86400000;
  std::int64_t d = m / kDay;
  // Floors the day so the remainder r is never negative: m = -1 gives d = -1 and r = 86399999,
  // that is 1969-12-31T23:59:59.999Z.
  if (m % kDay < 0) --d;  // toward negative infinity
  std::int64_t r = m - d * kDay;
  // Days since 1970-01-01 to a civil date, in eras of 146097 days starting 0000-03-01.
  std::int64_t z = d + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Years here begin in March, so January and February belong to the next one: m = 0 gives era 4,
  // yoe 369, doy 306 and mp 10, hence month 1, day 1, and year 1969 becomes 1970.
  if (month <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, month, day, r / 3600000, r / 60000 % 60,
                     r / 1000 % 60, r % 1000);
}

LinkedStopSource::LinkedStopSource(std::stop_token parent)
    : link_(parent, std::function<void()>([this] { source_.request_stop(); })) {}

}  // namespace orv
