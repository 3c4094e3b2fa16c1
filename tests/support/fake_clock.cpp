/*
 * Fake time is one shared offset added to the real steady and wall times captured at construction,
 * so both clocks move together, and only through advance or auto-advance. Every sleep records its
 * length and notifies cv_ so wait_for_sleep can see it. Without auto-advance, a sleep then blocks
 * on the same cv_ until advance moves the offset past its end or its token stops it. One mutex
 * guards all state.
 */
#include "fake_clock.h"

#include <algorithm>
#include <thread>

namespace orv::test {

FakeClock::FakeClock()
    : steady_base_(std::chrono::steady_clock::now()), wall_base_(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point FakeClock::steady_now() {
  std::lock_guard lock(mu_);
  return steady_base_ + offset_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() {
  std::lock_guard lock(mu_);
  return wall_base_ + offset_;
}

bool FakeClock::sleep_for(std::chrono::milliseconds duration, std::stop_token token) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(duration);
  cv_.notify_all();
  if (auto_advance_) {
    offset_ += duration;
    // The lock is released before the real pause so other threads can use the clock meanwhile.
    lock.unlock();
    // A little real time so that a loop of sleeps cannot spin the processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !token.stop_requested();
  }
  // The end is fixed in fake time when the sleep starts, so two advance(30ms) calls end a 50 ms
  // sleep on the second.
  auto end = offset_ + duration;
  ++sleeping_;
  // The stoppable wait returns the predicate's value, so false means the token ended it before the
  // end was reached.
  bool passed = cv_.wait(lock, token, [&] { return offset_ >= end; });
  --sleeping_;
  return passed;
}

bool FakeClock::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token token) {
  std::unique_lock lock(mu_);
  // Rounded up, so 1.2 ms left is recorded as 2 ms; a deadline already passed is recorded as 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - (steady_base_ + offset_));
  sleeps_.push_back(std::max(left, std::chrono::milliseconds::zero()));
  cv_.notify_all();
  // A deadline not in the future skips auto-advance and reaches the wait, whose predicate already
  // holds, so it returns true at once.
  if (auto_advance_ && left > std::chrono::milliseconds::zero()) {
    offset_ += left;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !token.stop_requested();
  }
  ++sleeping_;
  bool passed = cv_.wait(lock, token, [&] { return steady_base_ + offset_ >= deadline; });
  --sleeping_;
  return passed;
}

void FakeClock::advance(std::chrono::milliseconds by) {
  {
    std::lock_guard lock(mu_);
    offset_ += by;
  }
  cv_.notify_all();
}

std::optional<std::chrono::milliseconds> FakeClock::wait_for_sleep(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; })) return std::nullopt;
  // n counts from 1, so the n-th sleep is at index n - 1.
  return sleeps_[n - 1];
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::sleeping() {
  std::lock_guard lock(mu_);
  return sleeping_ > 0;
}

void FakeClock::set_auto_advance(bool on) {
  {
    std::lock_guard lock(mu_);
    auto_advance_ = on;
  }
  // Sleeps already blocked keep waiting for advance, because only sleeps that start later read
  // auto_advance_.
  cv_.notify_all();
}

}  // namespace orv::test
