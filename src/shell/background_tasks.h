// The application's background work, in three kinds, each on threads this object owns:
//
// - Short work (spawn): a bounded pool of at most max_workers threads. Tasks queue up and wait
//   their turn, first in first out; none is dropped while the pool runs. A short task must not
//   wait for long (on the person, a remote service, a loop of its own): that is long work.
// - Long or blocking work (spawn_long): a thread of its own for each task (an idle one is reused),
//   so that a task that waits for minutes or for ever (an offline watch, a command waiting on the
//   person, a download) never holds back short work.
// - Timed work (spawn_after): one timer thread keeps every pending timer and sleeps on the
//   application's clock until the soonest; a timer that comes due is queued as short work. A
//   thousand pending timers cost a thousand small records, not a thousand sleeping threads.
//
// A thread that can't be started (the system's thread or process limit) is never an abort: the
// failure is logged, and the call that needed it reports it (spawn and spawn_long give the error,
// spawn_after gives no timer), so that its caller can answer or log in its own words. Short work
// still waits its turn when at least one worker runs. Starting work is cheap when a thread is
// idle (a queue push and a wake-up), so the main thread may start some from inside a handler.
//
// Threads run at the application's own priority: what a task starts (the browser that opens a
// link, the application restarted after an update) inherits it, and a lowered priority can't be
// raised again. Idle threads beyond keep_idle of each pool end, and are joined by the next start
// or by the destructor.
//
// Every task gets the object's stop token. The destructor (and stop(), which the application's
// store calls when the application ends, whoever still holds the object) stops it, drops the
// tasks and timers not yet begun and joins every thread, so a task must end promptly once its token is stopped
// (its waits and requests take the token) and must not reach for the application's state store
// while it runs (the states go away in no fixed order at the end): what it needs it takes when it
// is started.
//
// Thread-safety: every member may be called from any thread. The destructor may run on one of the
// object's workers (a task held the last reference): that worker is then let go, not joined, and
// ends as soon as its task returns. A task dropped unrun must not hold the last reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orv/clock.h"
#include "platform/app.h"

namespace orv::app {

class BackgroundTasks {
 public:
  static constexpr std::string_view kStateName = "BackgroundTasks";
  using Task = std::function<void(std::stop_token)>;
  // 0 is never a timer.
  using TimerId = std::uint64_t;

  struct Options {
    // The clock timers sleep on; none: the real one.
    std::shared_ptr<Clock> clock = nullptr;
    // Short tasks that run at once; the rest wait their turn.
    std::size_t max_workers = 4;
    // Idle threads kept for later tasks, in each pool.
    std::size_t keep_idle = 2;
  };

  BackgroundTasks() : BackgroundTasks(Options{}) {}
  explicit BackgroundTasks(Options options);
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Queues short work. Fails once stopping, or when no worker runs and none can be started.
  [[nodiscard]] platform::Result<void> spawn(Task task);
  // Starts long or blocking work at once on a thread of its own. Fails once stopping, or when no
  // thread is idle and none can be started.
  [[nodiscard]] platform::Result<void> spawn_long(Task task);
  // Queues the task as short work once the delay has passed on the clock. None once stopping or
  // when the timer thread can't be started.
  [[nodiscard]] std::optional<TimerId> spawn_after(std::chrono::milliseconds delay, Task task);
  // Stops the work as the destructor does: the token stopped, the tasks and timers not yet begun
  // dropped, every thread joined (on one of its own workers, that one is let go). Nothing starts
  // after it. The application's store calls it when it lets go of its states.
  void stop();
  // Drops a timer that hasn't come due; false when it has (or never was).
  bool cancel(TimerId id);

  // Waits (really) until no task is queued or running and no timer has come due on the clock;
  // false when that took longer than the timeout. Timers not yet due don't count.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The deadlines of the pending timers, soonest first.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> timer_deadlines() const;
  // Threads alive now (workers of both pools and the timer thread).
  [[nodiscard]] std::size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  struct Pool {
    std::size_t max_workers = 0;  // 0: no cap
    std::condition_variable cv;
    std::deque<Task> queue;
    std::list<Worker> workers;
    std::size_t idle = 0;
    std::size_t running = 0;
  };
  platform::Result<void> start_locked(Pool& pool, Task task, bool must_start);
  void work(Pool& pool, std::list<Worker>::iterator self);
  void run_timers();
  platform::Result<void> start_timer_thread_locked();
  void reap_done_locked(Pool& pool);
  [[nodiscard]] bool idle_locked() const;

  const std::shared_ptr<Clock> clock_;
  const std::size_t keep_idle_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  Pool short_;
  Pool long_;
  bool stopping_ = false;
  std::stop_source stop_;
  bool start_failing_ = false;  // the last thread start failed (logged once per run of failures)

  // Timers, soonest first; a timer's key by its id, for cancel.
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, Task> timers_;
  std::unordered_map<TimerId, std::chrono::steady_clock::time_point> timer_deadline_;
  TimerId next_timer_ = 1;
  std::thread timer_thread_;
  std::condition_variable timer_cv_;
  // While the timer thread sleeps on the clock: until when, and the source that wakes it early.
  std::optional<std::chrono::steady_clock::time_point> sleeping_until_;
  std::stop_source timer_wake_;
  std::size_t handing_over_ = 0;  // timers come due and not yet queued
};

// The application's background work, created in its state store on first use (its timers on
// the application's clock).
[[nodiscard]] std::shared_ptr<BackgroundTasks> background_tasks(platform::App& app);

}  // namespace orv::app
