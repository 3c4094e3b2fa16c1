// Long-lived threads that run the jobs handed to them, so that a job costs a wake-up rather than
// a thread's start.
//
// A job goes to a thread that waits for work; only when every thread is busy is another started,
// up to max_threads. With that many busy (jobs that ignore their stop and run on), a job waits
// in line for the first thread to come free, and its owner may withdraw it meanwhile: a
// withdrawn job never runs. After a job, a thread waits for the next one unless another thread
// already waits, in which case it ends: a pool that grew while some jobs ran on shrinks back to
// one waiting thread.
//
// stop_and_join stops the jobs' tokens, drops the jobs still in line (they never run) and waits
// for the threads with a deadline; a thread still running then is detached as a last resort,
// so that shutdown keeps its promised time (it holds its own references to what it touches).
// The destructor does the same without a deadline, detaching the calling thread's own entry
// should the last owner be one of the pool's jobs.
// Thread-safety: every member may be called from any thread.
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
#include <thread>

namespace orv {

class WorkerPool {
 public:
  class Job {
   public:
    // Waits until the job has run to its end, or until it is certain it never will (withdrawn,
    // or dropped by stop_and_join).
    void wait_ended();

   private:
    friend class WorkerPool;
    enum class State { Waiting, Taken, Dropped };
    explicit Job(std::function<void(std::stop_token)> body) : body_(std::move(body)) {}
    void end();

    std::function<void(std::stop_token)> body_;
    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Waiting;  // guarded by the pool's lock
    bool ended_ = false;            // guarded by mu_
  };
  using JobPtr = std::shared_ptr<Job>;

  explicit WorkerPool(std::size_t max_threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Hands body to a thread; nothing once stop_and_join has begun. The token is stopped by
  // stop_and_join (or the destructor). An exception a job throws ends that job only.
  [[nodiscard]] JobPtr submit(std::function<void(std::stop_token)> body);
  // True when the job had not begun and now never will.
  bool withdraw(const JobPtr& job);
  // Stops the jobs, drops those in line and waits until every thread has ended or the deadline
  // has passed. Gives the number of threads left running (detached).
  std::size_t stop_and_join(std::chrono::steady_clock::time_point deadline);

  // Threads started so far, over the pool's life; threads now alive.
  [[nodiscard]] std::size_t threads_started() const;
  [[nodiscard]] std::size_t threads_alive() const;

 private:
  struct Thread {
    std::jthread thread;
    bool ended = false;
  };
  // Shared with the threads, so that one left behind still has it.
  struct State {
    std::mutex mu;
    std::condition_variable work;   // a job in line, or the pool closed
    std::condition_variable ended;  // a thread ended
    std::deque<JobPtr> line;
    std::list<std::shared_ptr<Thread>> threads;
    std::size_t free = 0;  // threads not running a job (waiting for one, or about to)
    std::size_t started = 0;
    bool closed = false;
    std::stop_source stop;
  };
  static void work(const std::shared_ptr<State>& state, const std::shared_ptr<Thread>& self);

  const std::size_t max_threads_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orv
