// A one-shot channel: one answer handed from one thread to another (a dialog's answer, the web
// app's session token).
//
// Lifetime and ordering: the sender sends at most one value; when the sender goes without having
// sent (a dialog dropped its handler, a request's entry was removed), the channel is closed and a
// waiting receiver wakes with nothing. When the receiver has gone (the waiting side gave up), a
// send fails and the value is dropped. A value sent before the receiver waits is seen at once.
//
// Waits end early when the given stop token is stopped; a wait with a limit measures it on the
// application's clock (so a test can drive an 8 s limit in milliseconds).
//
// Thread-safety: the sender and the receiver may be used from different threads; each one by
// one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "orv/clock.h"

namespace orv::app {

namespace oneshot_detail {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool closed = false;         // the sender is gone, or it has sent
  bool receiver_gone = false;  // nobody will take the value
  std::stop_source wake;       // stopped when the channel settles (sent or closed)
};
}  // namespace oneshot_detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // False when the receiver has gone or a value was sent before; the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    bool taken = false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->closed && !state_->receiver_gone) {
        state_->value.emplace(std::move(value));
        taken = true;
      }
      state_->closed = true;
    }
    settle();
    return taken;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    settle();
    state_.reset();
  }
  void settle() {
    state_->cv.notify_all();
    state_->wake.request_stop();
  }
  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }

  // Waits until the value arrives, the channel closes or stop is requested.
  [[nodiscard]] std::optional<T> wait(std::stop_token stop) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, stop, [&] { return state_->closed; });
    return take_locked();
  }
  // Like wait, for at most limit on the clock.
  [[nodiscard]] std::optional<T> wait_for(Clock& clock, std::chrono::milliseconds limit, std::stop_token stop) {
    std::stop_callback on_stop(stop, [state = state_] { state->wake.request_stop(); });
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return take_locked();
    }
    (void)clock.sleep_for(limit, state_->wake.get_token());
    std::lock_guard lock(state_->mu);
    return take_locked();
  }

 private:
  std::optional<T> take_locked() {
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace orv::app
