// A value handed over once from one thread to another, with a wait that a stop token can end.
//
// Lifetime and ordering: set() stores the first value and wakes every waiter; later calls are
// ignored. A value set before wait() is seen at once. Shared through std::shared_ptr when the
// setter may outlive the waiter (a job whose result nobody waits for any more is dropped with
// the last owner).
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace orv {

template <class T>
class Oneshot {
 public:
  // Gives true when this call stored the value.
  bool set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }
  // Waits until a value is set or stop is requested; the value is moved out.
  [[nodiscard]] std::optional<T> wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }
  // Waits at most duration (on the real clock: for bounding how long a thread is waited for).
  [[nodiscard]] std::optional<T> wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, duration, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }
  [[nodiscard]] bool ready() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

}  // namespace orv
