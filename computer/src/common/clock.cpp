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
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token token) override {
    if (duration <= std::chrono::milliseconds::zero()) return !token.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    bool stopped = cv.wait_for(lock, token, duration, [] { return false; });
    (void)stopped;
    return !token.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::int64_t unix_millis(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point at) {
  std::int64_t ms = unix_millis(at);
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

LinkedStopSource::LinkedStopSource(std::stop_token parent)
    : link_(parent, std::function<void()>([this] { source_.request_stop(); })) {}

}  // namespace orv
