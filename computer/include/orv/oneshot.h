// A value handed over once from one thread to another (a job's result, a thread's end, the
// person's answer to a dialog, the web app's session token), with waits that a stop token ends.
//
// Lifetime and ordering: set() stores the first value and wakes every waiter; a later value is
// dropped, and so is a value once nobody will take it (abandon()). close() settles it with no
// value: every waiter wakes with nothing. A value set before a wait is seen at once; the first
// wait to end with it takes it, and a wait after that ends at once with nothing. Shared through
// std::shared_ptr when the setter may outlive the waiter (a job whose result nobody waits for any
// more is dropped with the last owner).
//
// make_oneshot() hands the two sides of one Oneshot to two owners: the sender closes it when it
// goes without having sent (a dialog dropped its handler, a request's entry was removed), and
// the receiver abandons it when it goes (the waiting side gave up).
//
// Thread-safety: every member of Oneshot may be called from any thread. The sender and the
// receiver may be used from different threads; each one by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "orv/clock.h"

namespace orv {

template <class T>
class Oneshot {
 public:
  // Gives true when this call stored the value.
  bool set(T value) {
    bool stored = false;
    {
      std::lock_guard lock(mu_);
      if (settled_.stop_requested()) return false;
      if (!abandoned_) {
        value_.emplace(std::move(value));
        stored = true;
      }
      settled_.request_stop();
    }
    cv_.notify_all();
    return stored;
  }
  // Settles with no value; nothing once settled.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (!settled_.request_stop()) return;
    }
    cv_.notify_all();
  }
  // Nobody will take the value: a later set drops it.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }

  // Waits until it settles or stop is requested; the value is moved out.
  [[nodiscard]] std::optional<T> wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return settled_.stop_requested(); });
    return take_locked();
  }
  // Waits at most duration (on the real clock: for bounding how long a thread is waited for).
  [[nodiscard]] std::optional<T> wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, duration, [&] { return settled_.stop_requested(); });
    return take_locked();
  }
  // Waits at most limit on the clock (so that a test can drive a long limit in milliseconds),
  // or until stop is requested.
  [[nodiscard]] std::optional<T> wait_for(Clock& clock, std::chrono::milliseconds limit, std::stop_token stop) {
    LinkedStopSource wake(stop);
    std::stop_callback on_settled(settled_.get_token(), [&wake] { wake.request_stop(); });
    (void)clock.sleep_for(limit, wake.token());
    std::lock_guard lock(mu_);
    return take_locked();
  }
  // Whether it has settled: a wait would end at once.
  [[nodiscard]] bool ready() const { return settled_.stop_requested(); }

 private:
  std::optional<T> take_locked() { return std::exchange(value_, std::nullopt); }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
  bool abandoned_ = false;
  // Stopped once it has settled (set or closed), under mu_; waits on a clock watch it.
  std::stop_source settled_;
};

// The sending side: closes the Oneshot when it goes without having sent.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<Oneshot<T>> shot) : shot_(std::move(shot)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      shot_ = std::move(other.shot_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // False when the receiver has gone or a value was sent before; the value is then dropped.
  bool send(T value) { return shot_ && shot_->set(std::move(value)); }

 private:
  void close() {
    if (shot_) std::exchange(shot_, nullptr)->close();
  }
  std::shared_ptr<Oneshot<T>> shot_;
};

// The receiving side: abandons the Oneshot when it goes.
template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<Oneshot<T>> shot) : shot_(std::move(shot)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (shot_) shot_->abandon();
  }

  // Waits until the value arrives, the sender goes or stop is requested.
  [[nodiscard]] std::optional<T> wait(std::stop_token stop) { return shot_->wait(stop); }
  // Like wait, for at most limit on the clock.
  [[nodiscard]] std::optional<T> wait_for(Clock& clock, std::chrono::milliseconds limit, std::stop_token stop) {
    return shot_->wait_for(clock, limit, stop);
  }

 private:
  std::shared_ptr<Oneshot<T>> shot_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto shot = std::make_shared<Oneshot<T>>();
  return {OneshotSender<T>(shot), OneshotReceiver<T>(shot)};
}

}  // namespace orv
