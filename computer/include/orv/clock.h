// The one place time is read and waited on, so that tests can run a 60 s back-off in
// milliseconds and still check the exact constant.
//
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <stop_token>

namespace orv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Waits until the duration has passed or the token is stopped, whichever comes first.
  // Returns true when the whole duration passed.
  virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token token) = 0;
  // Waits until steady_now() has reached the deadline or the token is stopped, whichever comes
  // first. Returns true when the deadline was reached. Unlike a sleep_for of the time left, a
  // deadline that the clock passes between the caller's reading and the wait still ends it.
  // The default waits through sleep_for, a whole millisecond at a time.
  virtual bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token token);
};

// The real clocks; sleeping is a cancellable condition-variable wait (no polling).
[[nodiscard]] std::shared_ptr<Clock> system_clock();

// Whole milliseconds since the Unix epoch; 0 when the clock reads before it.
[[nodiscard]] std::int64_t unix_millis(std::chrono::system_clock::time_point at);
// YYYY-MM-DDTHH:MM:SS.mmmZ (UTC, proleptic Gregorian) for milliseconds since the Unix epoch.
[[nodiscard]] std::string format_utc_timestamp(std::int64_t unix_ms);

// A stop source that also stops when a parent token does (a "child" token). The link lives
// as long as this object.
class LinkedStopSource {
 public:
  explicit LinkedStopSource(std::stop_token parent);
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;
  std::stop_source& source() { return source_; }
  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> link_;
};

}  // namespace orv
