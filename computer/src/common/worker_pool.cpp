#include "common/worker_pool.h"

#include <algorithm>
#include <vector>

namespace orv {
namespace {

bool is_current(const std::jthread& t) { return t.get_id() == std::this_thread::get_id(); }

}  // namespace

void WorkerPool::Job::wait_ended() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
}

void WorkerPool::Job::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

WorkerPool::~WorkerPool() {
  std::deque<JobPtr> dropped;
  std::list<std::shared_ptr<Thread>> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->line);
    for (auto& job : dropped) job->state_ = Job::State::Dropped;
    threads.swap(state_->threads);
  }
  state_->stop.request_stop();
  state_->work.notify_all();
  for (auto& job : dropped) job->end();
  for (auto& t : threads) {
    if (is_current(t->thread)) {
      t->thread.detach();  // the last owner was this thread's own job
    } else if (t->thread.joinable()) {
      t->thread.join();
    }
  }
}

WorkerPool::JobPtr WorkerPool::submit(std::function<void(std::stop_token)> body) {
  JobPtr job(new Job(std::move(body)));
  std::vector<std::shared_ptr<Thread>> finished;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return nullptr;
    auto& threads = state_->threads;
    for (auto it = threads.begin(); it != threads.end();) {
      if ((*it)->ended) {
        finished.push_back(std::move(*it));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    state_->line.push_back(job);
    if (state_->free >= state_->line.size()) {
      state_->work.notify_one();
    } else if (threads.size() < max_threads_) {
      auto self = std::make_shared<Thread>();
      threads.push_back(self);
      ++state_->started;
      ++state_->free;  // it starts free, and takes the job
      // The thread takes the pool's lock before it looks at its entry: it sees it complete.
      self->thread = std::jthread([state = state_, self] { work(state, self); });
    }
    // Otherwise every thread is busy and the pool is full: the job waits in line.
  }
  for (auto& t : finished) t->thread.join();  // ended already: returns at once
  return job;
}

bool WorkerPool::withdraw(const JobPtr& job) {
  if (!job) return false;
  {
    std::lock_guard lock(state_->mu);
    if (job->state_ != Job::State::Waiting) return false;
    auto& line = state_->line;
    line.erase(std::remove(line.begin(), line.end(), job), line.end());
    job->state_ = Job::State::Dropped;
  }
  job->end();
  return true;
}

void WorkerPool::work(const std::shared_ptr<State>& state, const std::shared_ptr<Thread>& self) {
  std::unique_lock lock(state->mu);
  while (true) {
    if (state->line.empty()) {
      // One free thread is enough; a pool closed starts nothing more.
      if (state->closed || state->free > 1) break;
      state->work.wait(lock, [&] { return state->closed || !state->line.empty(); });
      continue;
    }
    JobPtr job = std::move(state->line.front());
    state->line.pop_front();
    job->state_ = Job::State::Taken;
    --state->free;
    std::stop_token stop = state->stop.get_token();
    lock.unlock();
    try {
      job->body_(stop);
    } catch (...) {
      // A job that throws ends itself only.
    }
    // What the job holds goes here, with no lock held: it may be the pool's last owner.
    job->body_ = nullptr;
    // Free again before the job is seen to end: whoever waited for it and hands the pool the
    // next job finds this thread ready for it.
    lock.lock();
    ++state->free;
    lock.unlock();
    job->end();
    job.reset();
    lock.lock();
  }
  --state->free;
  self->ended = true;
  state->ended.notify_all();
}

std::size_t WorkerPool::stop_and_join(std::chrono::steady_clock::time_point deadline) {
  std::deque<JobPtr> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->line);
    for (auto& job : dropped) job->state_ = Job::State::Dropped;
  }
  state_->stop.request_stop();
  state_->work.notify_all();
  for (auto& job : dropped) job->end();

  std::list<std::shared_ptr<Thread>> threads;
  std::vector<bool> ended;
  {
    std::unique_lock lock(state_->mu);
    auto all_ended = [&] {
      for (auto& t : state_->threads)
        if (!t->ended && !is_current(t->thread)) return false;
      return true;
    };
    state_->ended.wait_until(lock, deadline, all_ended);
    threads.swap(state_->threads);
    for (auto& t : threads) ended.push_back(t->ended && !is_current(t->thread));
  }
  std::size_t left = 0;
  std::size_t i = 0;
  for (auto& t : threads) {
    if (ended[i++]) {
      t->thread.join();
    } else {
      t->thread.detach();  // the last resort that keeps the deadline
      ++left;
    }
  }
  return left;
}

std::size_t WorkerPool::threads_started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

std::size_t WorkerPool::threads_alive() const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(
      std::count_if(state_->threads.begin(), state_->threads.end(), [](const auto& t) { return !t->ended; }));
}

}  // namespace orv
