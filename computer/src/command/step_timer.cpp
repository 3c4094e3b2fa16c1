#include "command/step_timer.h"

#include <algorithm>

#include "command/relay_state.h"
#include "command/watch.h"

namespace orv::computer {
namespace {

// Whole milliseconds from now to at, rounded up so that a wait never ends before it.
std::chrono::milliseconds time_until(std::chrono::steady_clock::time_point at,
                                     std::chrono::steady_clock::time_point now) {
  if (at <= now) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(at - now);
}

// How long the timer's thread stays awake after a step, so that the next one needs no wake-up.
constexpr std::chrono::milliseconds kLinger{500};

}  // namespace

StepTimer::~StepTimer() { stop(); }

void StepTimer::begin(const std::shared_ptr<StepRun>& run) {
  std::unique_lock lock(mu_);
  if (closed_) return;  // shutting down: the step is stopped, and the shutdown bounds its wait
  const auto now = shared_.clock->steady_now();
  run->deadline_at = now + run->limit;
  run->watch_at = now + kWatchInterval;
  run_ = run;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this] { loop(); });
    return;
  }
  // The thread looks at the step when its wait between steps ends: a wake-up is needed only
  // when that would be later than the step's first due time.
  const auto first_due = std::chrono::steady_clock::now() + std::min(run->limit, kWatchInterval);
  if (!awake_until_ || *awake_until_ > first_due) poke_locked();
}

void StepTimer::end(const StepRun& run) {
  std::unique_lock lock(mu_);
  linger_until_ = std::chrono::steady_clock::now() + kLinger;
  if (run_.get() != &run) return;
  run_.reset();
  if (keeping_) poke_locked();
}

void StepTimer::wake() {
  std::unique_lock lock(mu_);
  poke_locked();
}

void StepTimer::poke_locked() {
  poked_ = true;
  cv_.notify_all();
  // Stopped with the lock held: a wait armed later gets a fresh token and looks again first.
  std::stop_source wait = wake_;
  wait.request_stop();
}

void StepTimer::stop() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    run_.reset();
    poke_locked();
  }
  // Every wait of the timer's thread ends once it is closed, and it never waits for anything
  // else: it is joined, not left behind.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void StepTimer::start_watch(StepRun& run) {
  // Its first check is due now; the watch asks every 3 s after each answer from then on.
  run.watch = shared_.relay_threads.submit(
      [context = run.context, acting = run.acting, done = run.done.get_token()](std::stop_token) {
        watch_still_wanted(*context->shared, context->command, done, *context->flags, context->stop, acting,
                           std::chrono::milliseconds::zero());
      });
}

void StepTimer::loop() {
  Clock& clock = *shared_.clock;
  std::unique_lock lock(mu_);
  while (!closed_) {
    poked_ = false;
    if (!run_) {
      keeping_ = false;
      // Between steps, on the real clock: awake a little while after a step, then without end.
      if (std::chrono::steady_clock::now() < linger_until_) {
        awake_until_ = linger_until_;
        cv_.wait_until(lock, linger_until_, [&] { return closed_ || poked_; });
      } else {
        awake_until_.reset();
        cv_.wait(lock, [&] { return closed_ || poked_; });
      }
      awake_until_.reset();
      continue;
    }
    keeping_ = true;
    std::shared_ptr<StepRun> run = run_;
    std::stop_source& step = run->context->step;
    if (!run->grace_until) {
      // Armed before the step's token is looked at: a stop after the look ends the wait.
      wake_ = std::stop_source();
      std::stop_token woken = wake_.get_token();
      if (!step.stop_requested()) {
        const auto now = clock.steady_now();
        if (now >= *run->deadline_at) {
          lock.unlock();
          step.request_stop();
          lock.lock();
          continue;
        }
        if (run->watch_at && now >= *run->watch_at) {
          run->watch_at.reset();
          start_watch(*run);
          continue;
        }
        const auto next = run->watch_at ? std::min(*run->watch_at, *run->deadline_at) : *run->deadline_at;
        lock.unlock();
        (void)clock.sleep_for(time_until(next, now), woken);
        lock.lock();
        continue;
      }
      // Stopped: the grace begins, on the real clock. A watch under way goes on meanwhile; one
      // whose first check is still to come has nothing left to stop and doesn't start (it
      // would take a thread that a step run on past its grace may need).
      run->watch_at.reset();
      run->grace_until = std::chrono::steady_clock::now() + shared_.step_grace;
    }
    if (cv_.wait_until(lock, *run->grace_until, [&] { return closed_ || run_ != run; })) continue;
    // The grace has passed without an answer from the executor.
    run_.reset();
    if (!run->claim_end()) continue;  // it answered at this very moment: its thread ends the step
    lock.unlock();
    // Nothing carries on once the relay's threads are closed: the shutdown has given up on the
    // relay's work by then.
    (void)shared_.relay_threads.submit([run](std::stop_token) { run->carry_on(*run); });
    lock.lock();
  }
}

}  // namespace orv::computer
