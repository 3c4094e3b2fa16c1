/*
 * Keeps each started thread in a list that state_ shares with the threads themselves, so a thread
 * marks its own entry done under the mutex and signals cv even after it has been detached. spawn
 * reaps finished entries and stop_and_join waits on cv for them. Every join is made after the lock
 * is released, because a finishing thread needs that lock.
 */
#include "common/thread_group.h"

#include <algorithm>
#include <vector>

namespace orv {
namespace {

bool is_current(const std::jthread& t) { return t.get_id() == std::this_thread::get_id(); }

}  // namespace

ThreadGroup::~ThreadGroup() {
  std::list<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Entries are taken out under the lock and joined outside it: a thread still running needs mu
    // to mark itself done, so joining while holding mu would never return.
    entries.swap(state_->entries);
  }
  for (auto& e : entries) {
    e->thread.request_stop();
    if (is_current(e->thread)) {
      // A thread cannot join itself, so its own entry is left to run out detached.
      e->thread.detach();
    } else if (e->thread.joinable()) {
      e->thread.join();
    }
  }
}

bool ThreadGroup::spawn(std::function<void(std::stop_token)> body) {
  std::vector<std::shared_ptr<Entry>> finished;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    auto& entries = state_->entries;
    for (auto it = entries.begin(); it != entries.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    auto entry = std::make_shared<Entry>();
    // The entry is listed before its thread can mark it done.
    entries.push_back(entry);
    // The thread holds its entry too: one left behind (detached) still has it to mark.
    entry->thread = std::jthread([state = state_, entry, body = std::move(body)](std::stop_token stop) mutable {
      body(stop);
      std::lock_guard done_lock(state->mu);
      entry->done = true;
      state->cv.notify_all();
    });
  }
  for (auto& e : finished) e->thread.join();  // ended already: returns at once
  return true;
}

std::size_t ThreadGroup::stop_and_join(std::chrono::steady_clock::time_point deadline) {
  return stop_and_join(std::chrono::steady_clock::now(), deadline);
}

std::size_t ThreadGroup::stop_and_join(std::chrono::steady_clock::time_point stop_at,
                                       std::chrono::steady_clock::time_point deadline) {
  std::list<std::shared_ptr<Entry>> entries;
  std::vector<bool> done;
  {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    auto all_ended = [&] {
      for (auto& e : state_->entries)
        if (!e->done && !is_current(e->thread)) return false;
      return true;
    };
    // The first wait, capped at the deadline, lets threads end on their own; the caller's own
    // entry is not waited for, since it cannot end while this call runs.
    if (stop_at > std::chrono::steady_clock::now()) state_->cv.wait_until(lock, std::min(stop_at, deadline), all_ended);
    for (auto& e : state_->entries) e->thread.request_stop();
    state_->cv.wait_until(lock, deadline, all_ended);
    entries.swap(state_->entries);
    // The done flags are copied under the lock, so the joins below, made without it, touch only
    // threads already known to have ended.
    for (auto& e : entries) done.push_back(e->done && !is_current(e->thread));
  }
  std::size_t left = 0;
  std::size_t i = 0;
  for (auto& e : entries) {
    if (done[i++]) {
      e->thread.join();
    } else {
      e->thread.detach();  // the last resort that keeps the deadline
      ++left;
    }
  }
  return left;
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (auto& e : state_->entries) n += !e->done;
  return n;
}

}  // namespace orv
