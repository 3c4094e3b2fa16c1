#include "shell/background_tasks.h"

#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "orv/log.h"
#include "shell/log_targets.h"

namespace orv::app {

namespace {

constexpr std::string_view kStopping = "the application is ending";

// The object whose worker this thread is, and whether that object ended while a task ran here
// (the task held the last reference to it): the worker then touches nothing of it again.
thread_local const BackgroundTasks* tl_owner = nullptr;
thread_local bool tl_orphaned = false;

// Starts a thread; the system's refusal (EAGAIN at the thread or process limit, or no memory for
// its stack) as text instead of an exception.
template <class F>
platform::Result<void> start_thread(std::thread& thread, F&& body) {
  try {
    thread = std::thread(std::forward<F>(body));
    return {};
  } catch (const std::system_error& e) {
    return platform::fail(e.code().message());
  } catch (const std::exception& e) {
    return platform::fail(e.what());
  }
}

}  // namespace

BackgroundTasks::BackgroundTasks(Options options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()), keep_idle_(options.keep_idle) {
  short_.max_workers = options.max_workers == 0 ? 1 : options.max_workers;
  long_.max_workers = 0;
}

BackgroundTasks::~BackgroundTasks() {
  // The last reference may go on one of this object's own workers (a task that holds the object
  // when the application drops it): that worker ends as soon as its task returns, without
  // touching the object again, and if it is still this object's to join, it is let go.
  if (tl_owner == this) tl_orphaned = true;
  stop();
}

void BackgroundTasks::stop() {
  const bool on_own_worker = tl_owner == this;
  std::list<Worker> workers;
  std::thread timer;
  std::deque<Task> dropped;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, Task> dropped_timers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_.request_stop();
    timer_wake_.request_stop();
    for (Pool* pool : {&short_, &long_}) {
      for (auto& task : pool->queue) dropped.push_back(std::move(task));
      pool->queue.clear();
      workers.splice(workers.end(), pool->workers);
    }
    dropped_timers.swap(timers_);
    timer_deadline_.clear();
    timer.swap(timer_thread_);
  }
  short_.cv.notify_all();
  long_.cv.notify_all();
  timer_cv_.notify_all();
  idle_cv_.notify_all();
  // What the dropped tasks hold (a responder, a shared state) goes outside the lock.
  dropped.clear();
  dropped_timers.clear();
  if (timer.joinable()) timer.join();
  for (auto& w : workers) {
    if (!w.thread.joinable()) continue;
    if (on_own_worker && w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
      continue;
    }
    w.thread.join();
  }
}

void BackgroundTasks::reap_done_locked(Pool& pool) {
  // A worker marks itself done as its very last step under the lock, so joining here is short.
  for (auto it = pool.workers.begin(); it != pool.workers.end();) {
    if (it->done) {
      it->thread.join();
      it = pool.workers.erase(it);
    } else {
      ++it;
    }
  }
}

platform::Result<void> BackgroundTasks::start_locked(Pool& pool, Task task, bool must_start) {
  if (stopping_) return platform::fail(std::string(kStopping));
  reap_done_locked(pool);
  pool.queue.push_back(std::move(task));
  if (pool.idle >= pool.queue.size()) {
    pool.cv.notify_one();
    return {};
  }
  if (pool.max_workers != 0 && pool.workers.size() >= pool.max_workers) return {};  // waits its turn

  auto self = pool.workers.emplace(pool.workers.end());
  auto started = start_thread(self->thread, [this, &pool, self] { work(pool, self); });
  if (started) {
    start_failing_ = false;
    return {};
  }
  pool.workers.erase(self);
  if (!start_failing_) log_warn(kLogApp, "background work: a thread couldn't be started: {}", started.error());
  start_failing_ = true;
  // A busy worker takes the task in its turn, unless it must start at once or nobody would.
  if (!must_start && !pool.workers.empty()) return {};
  pool.queue.pop_back();
  return platform::fail(fmt::format("a thread couldn't be started: {}", started.error()));
}

platform::Result<void> BackgroundTasks::spawn(Task task) {
  std::lock_guard lock(mu_);
  return start_locked(short_, std::move(task), false);
}

platform::Result<void> BackgroundTasks::spawn_long(Task task) {
  std::lock_guard lock(mu_);
  return start_locked(long_, std::move(task), true);
}

void BackgroundTasks::work(Pool& pool, std::list<Worker>::iterator self) {
  tl_owner = this;
  std::unique_lock lock(mu_);
  while (true) {
    ++pool.idle;
    pool.cv.wait(lock, [&] { return !pool.queue.empty() || stopping_; });
    --pool.idle;
    if (stopping_) return;
    Task task = std::move(pool.queue.front());
    pool.queue.pop_front();
    ++pool.running;
    lock.unlock();
    // A task's exception ends the task, never the application.
    try {
      task(stop_.get_token());
    } catch (const std::exception& e) {
      log_warn(kLogApp, "background work: a task failed: {}", e.what());
    } catch (...) {
      log_warn(kLogApp, "background work: a task failed: {}", "an unknown exception");
    }
    task = nullptr;
    // The object ended during the task, on this thread: it is gone.
    if (tl_orphaned) return;
    lock.lock();
    --pool.running;
    idle_cv_.notify_all();
    if (pool.idle >= keep_idle_ && pool.queue.empty() && !stopping_) {
      self->done = true;
      return;
    }
  }
}

platform::Result<void> BackgroundTasks::start_timer_thread_locked() {
  if (timer_thread_.joinable()) return {};
  auto started = start_thread(timer_thread_, [this] { run_timers(); });
  if (started) {
    start_failing_ = false;
    return {};
  }
  if (!start_failing_) log_warn(kLogApp, "background work: a thread couldn't be started: {}", started.error());
  start_failing_ = true;
  return started;
}

std::optional<BackgroundTasks::TimerId> BackgroundTasks::spawn_after(std::chrono::milliseconds delay, Task task) {
  auto deadline = clock_->steady_now() + std::max(delay, std::chrono::milliseconds::zero());
  std::lock_guard lock(mu_);
  if (stopping_ || !start_timer_thread_locked()) return std::nullopt;
  TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(deadline, id), std::move(task));
  timer_deadline_.emplace(id, deadline);
  // The timer thread sleeps until the soonest timer: woken only when this one comes before it.
  if (!sleeping_until_) timer_cv_.notify_one();
  else if (deadline < *sleeping_until_) timer_wake_.request_stop();
  return id;
}

bool BackgroundTasks::cancel(TimerId id) {
  Task dropped;
  std::lock_guard lock(mu_);
  auto found = timer_deadline_.find(id);
  if (found == timer_deadline_.end()) return false;
  auto timer = timers_.find(std::make_pair(found->second, id));
  if (timer != timers_.end()) {
    dropped = std::move(timer->second);
    timers_.erase(timer);
  }
  timer_deadline_.erase(found);
  // A sleep until a timer that is gone ends on its own and finds nothing due.
  idle_cv_.notify_all();
  return true;
}

void BackgroundTasks::run_timers() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock, [&] { return stopping_ || !timers_.empty(); });
      continue;
    }
    auto deadline = timers_.begin()->first.first;
    sleeping_until_ = deadline;
    timer_wake_ = std::stop_source();
    std::stop_token wake = timer_wake_.get_token();
    lock.unlock();
    (void)clock_->sleep_until(deadline, wake);
    auto now = clock_->steady_now();
    lock.lock();
    sleeping_until_.reset();
    std::vector<Task> due;
    while (!stopping_ && !timers_.empty() && timers_.begin()->first.first <= now) {
      auto first = timers_.begin();
      timer_deadline_.erase(first->first.second);
      due.push_back(std::move(first->second));
      timers_.erase(first);
    }
    if (due.empty()) continue;
    handing_over_ += due.size();
    for (auto& task : due) {
      auto queued = start_locked(short_, std::move(task), false);
      if (!queued && !stopping_) log_warn(kLogApp, "background work: a timer's work was dropped: {}", queued.error());
    }
    handing_over_ -= due.size();
    idle_cv_.notify_all();
  }
}

bool BackgroundTasks::idle_locked() const {
  if (!short_.queue.empty() || short_.running != 0 || !long_.queue.empty() || long_.running != 0) return false;
  if (handing_over_ != 0) return false;
  return timers_.empty() || timers_.begin()->first.first > clock_->steady_now();
}

bool BackgroundTasks::wait_idle(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // A timer comes due on the clock without a word to this object: look again now and then.
  while (!idle_locked()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    idle_cv_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(5)));
  }
  return true;
}

std::vector<std::chrono::steady_clock::time_point> BackgroundTasks::timer_deadlines() const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const auto& [key, task] : timers_) out.push_back(key.first);
  return out;
}

std::size_t BackgroundTasks::threads() const {
  std::lock_guard lock(mu_);
  std::size_t n = timer_thread_.joinable() ? 1 : 0;
  for (const Pool* pool : {&short_, &long_})
    for (const auto& w : pool->workers) n += !w.done;
  return n;
}

namespace {

// The store's hold on the background work. A task or a caller may hold the work itself a moment
// longer than the store does (the update loop takes it to schedule its next check): the work still
// stops, and its threads are joined, when the application lets go of its states, so that no task
// runs on against an application that is gone.
struct BackgroundTasksOwner {
  static constexpr std::string_view kStateName = BackgroundTasks::kStateName;
  std::shared_ptr<BackgroundTasks> tasks;
  ~BackgroundTasksOwner() { tasks->stop(); }
};

}  // namespace

std::shared_ptr<BackgroundTasks> background_tasks(platform::App& app) {
  if (auto owner = app.try_state<BackgroundTasksOwner>()) return owner->tasks;
  auto owner = std::make_shared<BackgroundTasksOwner>();
  auto tasks = owner->tasks = std::make_shared<BackgroundTasks>(BackgroundTasks::Options{.clock = app.clock()});
  if (app.manage(std::move(owner))) return tasks;
  // Two first users racing: the store keeps the first; both then use that one.
  if (auto kept = app.try_state<BackgroundTasksOwner>()) return kept->tasks;
  // The application has let go of its states: this one was stopped as its owner went, and every
  // start fails with "the application is ending".
  return tasks;
}

}  // namespace orv::app
