// The application's background work (offline watches and the like): tasks that nobody waits
// for, run on worker threads that this pool owns.
//
// Starting a task is cheap when a worker is idle (a queue push and a wake-up), so the main
// thread can start one from inside a navigation handler; when every worker is busy a new one is
// started. Workers run at the application's own priority: what a task starts (the browser that
// opens a link, the application restarted after an update) inherits it, and a lowered priority
// can't be raised again. A worker that finds more idle workers than it needs ends, and is joined
// by the next spawn or by the pool's destructor.
//
// Every task gets the pool's stop token. The destructor stops it, drops the tasks not yet begun
// and joins every worker, so a task must end promptly once its token is stopped (its waits and
// requests take the token) and must not reach for the application's state store while it runs
// (the states go away in no fixed order at the end): what it needs it takes when it is spawned.
//
// Thread-safety: every member may be called from any thread, except that the destructor must
// not run on one of the pool's own workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "platform/app.h"

namespace orv::app {

class BackgroundTasks {
 public:
  static constexpr std::string_view kStateName = "BackgroundTasks";
  using Task = std::function<void(std::stop_token)>;

  // keep_idle: how many idle workers stay for later tasks.
  explicit BackgroundTasks(std::size_t keep_idle = 4);
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Queues the task; false once the pool is stopping (the task is dropped).
  bool spawn(Task task);
  // Waits (really) until no task is queued or running; false when that took longer than the timeout.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void work(std::list<Worker>::iterator self);
  void reap_done_locked();

  const std::size_t keep_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::stop_source stop_;
};

// The application's pool, created in its state store on first use.
[[nodiscard]] std::shared_ptr<BackgroundTasks> background_tasks(platform::App& app);

}  // namespace orv::app
