#include "shell/background_tasks.h"

#include <vector>

namespace orv::app {

BackgroundTasks::BackgroundTasks(std::size_t keep_idle) : keep_idle_(keep_idle) {}

BackgroundTasks::~BackgroundTasks() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    queue_.clear();
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers) w.thread.join();
}

void BackgroundTasks::reap_done_locked() {
  // A worker marks itself done as its very last step under the lock, so joining here is short.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool BackgroundTasks::spawn(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) return false;
    reap_done_locked();
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size()) {
      auto self = workers_.emplace(workers_.end());
      self->thread = std::thread([this, self] { work(self); });
      return true;
    }
  }
  // Woken after the lock is released, the worker doesn't wait on it again at once.
  cv_.notify_one();
  return true;
}

void BackgroundTasks::work(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [&] { return !queue_.empty() || stop_.stop_requested(); });
    --idle_;
    if (stop_.stop_requested()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task(stop_.get_token());
    task = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
    if (idle_ >= keep_idle_ && queue_.empty() && !stop_.stop_requested()) {
      self->done = true;
      return;
    }
  }
}

bool BackgroundTasks::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return running_ == 0 && queue_.empty(); });
}

std::shared_ptr<BackgroundTasks> background_tasks(platform::App& app) {
  if (auto tasks = app.try_state<BackgroundTasks>()) return tasks;
  // Two first users racing: the store keeps the first; both then use that one.
  app.manage(std::make_shared<BackgroundTasks>());
  return app.state<BackgroundTasks>();
}

}  // namespace orv::app
