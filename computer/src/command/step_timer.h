// The relay's one timer for the running step: the step's deadline, the first check of its
// still-wanted watch, and the grace a stopped step is given, kept on one long-lived thread
// while the step itself runs on the relay's own thread.
//
// A step that ends before anything is due costs the timer nothing: after a step, its thread
// stays awake a little while (on the real clock), and a step begun then is not woken for, but
// looked at when that wait ends, always before its first time is due. Only a step begun while
// the timer is idle, one due sooner than that, a stop, and the end of a step the timer is
// already keeping wake the timer's thread.
//
// A step whose executor does not answer within its grace after a stop is ended by the timer
// without it: the step's answer, and the relay's work from there on, are carried on by another
// of the relay's threads, and the thread left with the executor leaves the relay's work once
// the executor returns. So an executor that ignores its stop never holds up the next command,
// and a step that ends in time costs no thread at all.
//
// Thread-safety: every member may be called from any thread. The timer's lock is never held
// while it waits on the clock, stops the step's token or carries a step on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "command/step.h"
#include "common/worker_pool.h"
#include "orv/clock.h"

namespace orv::computer {

struct RelayShared;

// One running step, shared by the thread that runs it, the timer and (after the grace) the
// thread that carries on without it.
struct StepRun {
  std::shared_ptr<StepContext> context;
  // Keeps the step token a child of the stop token for as long as anyone may use it.
  std::shared_ptr<LinkedStopSource> step_link;
  bool acting = false;
  std::uint64_t sequence = 0;
  std::chrono::milliseconds limit{0};
  // Ends the watch.
  std::stop_source done;
  // What becomes of the step once the timer has ended it without its executor: called on
  // another of the relay's threads.
  std::function<void(StepRun&)> carry_on;

  // The timer's own, under its lock. The watch job is read by whoever ends the step, once the
  // timer has let go of it.
  std::optional<std::chrono::steady_clock::time_point> deadline_at;  // the relay's clock
  std::optional<std::chrono::steady_clock::time_point> watch_at;     // the relay's clock
  std::optional<std::chrono::steady_clock::time_point> grace_until;  // the real clock
  WorkerPool::JobPtr watch;

  // Who ends the step: the thread that ran it, or the timer after the grace. True for the first
  // caller only.
  [[nodiscard]] bool claim_end() {
    bool expected = false;
    return ended_.compare_exchange_strong(expected, true);
  }

 private:
  std::atomic<bool> ended_{false};
};

class StepTimer {
 public:
  explicit StepTimer(RelayShared& shared) : shared_(shared) {}
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;
  ~StepTimer();

  // Times run from now: its deadline is begun plus its limit, its watch's first check 3 s in.
  // The timer's thread is started with the first step.
  void begin(const std::shared_ptr<StepRun>& run);
  // The step's own thread ended it: nothing more is done for it.
  void end(const StepRun& run);
  // Something about the running step changed (its token was stopped).
  void wake();
  // Ends the timer's thread and joins it: every wait of it ends at once when told. A step
  // begun afterwards is not timed (the relay is shutting down).
  void stop();

 private:
  void loop();
  void poke_locked();
  void start_watch(StepRun& run);

  RelayShared& shared_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<StepRun> run_;
  std::stop_source wake_;  // ends the wait on the relay's clock under way
  bool poked_ = false;     // ends the other waits
  // The timer's thread keeps run_ (waits on the relay's clock or in its grace): its end and
  // its stop must wake it.
  bool keeping_ = false;
  // When the thread's wait between steps ends; none while it waits without end.
  std::optional<std::chrono::steady_clock::time_point> awake_until_;
  // Until when the thread stays awake between steps (the last step's end and a little more).
  std::chrono::steady_clock::time_point linger_until_{};
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace orv::computer
