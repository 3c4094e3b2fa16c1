// The step runner: registers the step so it can be stopped, gives it a time limit and a
// still-wanted watch, races the executor against the stop with a 2 s grace, and turns a stop
// into the right sentence and flags. No thread is started for a step: the executor runs on one
// of the relay's long-lived executor threads, and the relay's own wait keeps the deadline and
// the watch's first check.
#include "command/step_runner.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "command/executor.h"
#include "command/watch.h"
#include "common/oneshot.h"
#include "orv/log.h"
#include "relay/relay_state.h"

namespace orv::computer {
namespace {

constexpr std::string_view kUnconfirmedPartway =
    "The person's computer couldn't confirm this step was still wanted, so it stopped partway. It may or may not "
    "have happened.";
constexpr std::string_view kUnconfirmedBefore =
    "The person's computer couldn't confirm this step was still wanted, so it stopped before doing anything.";

// Far beyond any step's limit; keeps the deadline's time point in range.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::seconds(946080000LL);

// Wakes the relay's wait in the race. Each wait takes a fresh token; a wake-up stops the token
// of the wait under way (or of the last one armed).
class RaceWake {
 public:
  [[nodiscard]] std::stop_token arm() {
    std::lock_guard lock(mu_);
    source_ = std::stop_source();
    return source_.get_token();
  }
  void wake() {
    std::stop_source current;
    {
      std::lock_guard lock(mu_);
      current = source_;
    }
    current.request_stop();
  }

 private:
  std::mutex mu_;
  std::stop_source source_;
};

// Whole milliseconds from now to at, rounded up so that a wait never ends before it.
std::chrono::milliseconds time_until(std::chrono::steady_clock::time_point at,
                                     std::chrono::steady_clock::time_point now) {
  if (at <= now) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(at - now);
}

}  // namespace

std::chrono::milliseconds step_time_limit(const RelayCommand& command, std::int64_t now_ms) {
  using std::chrono::milliseconds;
  std::int64_t remaining = command.deadline_ms <= now_ms ? 0 : command.deadline_ms - now_ms;
  if (remaining < 2000) return milliseconds(0);
  const std::int64_t cap_s = tool_time_cap_s(command.tool);
  if (remaining / 1000 >= cap_s) return milliseconds((cap_s - 2) * 1000);
  return milliseconds(remaining - 2000);
}

StepAnswer run_gated_step(const std::shared_ptr<RelayShared>& shared, const RelayCommand& command) {
  const bool from_phone = command.call_origin == CallOrigin::Phone;
  std::stop_source stop;
  std::uint64_t sequence = shared->step_counter.fetch_add(1);
  {
    std::lock_guard lock(shared->step_mu);
    shared->running_step = RunningStep{stop, sequence, from_phone};
  }
  // A shutdown that came just before the step was registered has not cancelled it.
  if (shared->shutdown.stop_requested()) stop.request_stop();
  if (from_phone && !shared->status_copy().allow_phone_calls) stop.request_stop();

  // The step token is a child of the stop token: the link lives as long as the step might.
  auto step_link = std::make_shared<LinkedStopSource>(stop.get_token());
  std::stop_source step = step_link->source();

  const bool acting = is_acting_tool(command.tool);
  auto flags = std::make_shared<StepFlags>();
  const auto limit = std::min(step_time_limit(command, shared->now_unix_ms()), kLongestLimit);
  auto context = std::make_shared<StepContext>(StepContext{shared, command, stop, step, flags});
  auto slot = std::make_shared<Oneshot<StepOutcome>>();
  auto wake = std::make_shared<RaceWake>();

  // The executor runs on one of the relay's long-lived executor threads. A step stopped before
  // it ends posts its result without it, and the shutdown waits for it.
  WorkerPool::JobPtr executor = shared->executors.submit([slot, context, step_link, wake](std::stop_token) {
    StepOutcome done = [&]() -> StepOutcome {
      try {
        return execute_tool(*context);
      } catch (const std::exception& ex) {
        log_warn(kRelayTarget, "computer-step-failed error={}", ex.what());
        return StepFailed{"The computer couldn't do that."};
      }
    }();
    slot->set(std::move(done));
    wake->wake();
  });

  // The still-wanted watch: its first check is due 3 s in. Most steps are over by then, so the
  // relay's own wait below keeps that time, and only a step still running then gets a thread
  // for its checks (one of the executor threads).
  std::stop_source done;
  WorkerPool::JobPtr watch;
  auto start_watch = [&](std::chrono::milliseconds first_wait) {
    watch = shared->executors.submit([context, acting, first_wait, done = done.get_token()](std::stop_token) {
      watch_still_wanted(*context->shared, context->command, done, *context->flags, context->stop, acting, first_wait);
    });
  };

  // The race: the relay waits on its clock for whichever comes first of the executor's outcome,
  // a stop, the first check of the watch and the step's deadline (which stops the step token).
  Clock& clock = *shared->clock;
  const auto begun = clock.steady_now();
  const auto deadline_at = begun + limit;
  std::optional<std::chrono::steady_clock::time_point> watch_at = begun + kWatchInterval;
  {
    std::stop_callback wake_on_stop(step.get_token(), [&wake = *wake] { wake.wake(); });
    while (executor && !slot->ready() && !step.stop_requested()) {
      const auto now = clock.steady_now();
      if (now >= deadline_at) {
        step.request_stop();
        break;
      }
      if (watch_at && now >= *watch_at) {
        start_watch(std::chrono::milliseconds::zero());
        watch_at.reset();
        continue;
      }
      const auto next = watch_at ? std::min(*watch_at, deadline_at) : deadline_at;
      // Armed before the last look: an outcome or a stop that comes after the look wakes the
      // wait, one that came before it ends the loop.
      std::stop_token woken = wake->arm();
      if (slot->ready() || step.stop_requested()) break;
      (void)clock.sleep_for(time_until(next, now), woken);
    }
  }

  std::optional<StepOutcome> finished;
  if (executor) {
    finished = slot->wait_for(std::chrono::milliseconds::zero());
    if (!finished) {
      // Stopped: the executor has its grace (on the real clock) to answer, and the watch, when
      // its first check was still to come, goes on meanwhile as it would have.
      if (watch_at) start_watch(time_until(*watch_at, clock.steady_now()));
      finished = slot->wait_for(shared->step_grace);
    }
  }
  StepOutcome outcome = StepFailed{};
  if (finished) {
    outcome = std::move(*finished);
  } else {
    // The executor is left unfinished; it ends on its own once its calls notice the stop. One
    // that has not begun (every executor thread busy) never will.
    shared->executors.withdraw(executor);
    outcome = StepFailed{std::string(stop.stop_requested() || !executor ? kStoppedByPerson : kTookTooLong)};
  }
  // The watch ends with the step; the flags are read once it has.
  done.request_stop();
  if (watch && !shared->executors.withdraw(watch)) watch->wait_ended();

  if (auto* failed = std::get_if<StepFailed>(&outcome)) {
    if (acting && flags->stopped.load() && flags->unconfirmed.load()) {
      failed->text = std::string(flags->acted.load() ? kUnconfirmedPartway : kUnconfirmedBefore);
    }
    if (from_phone && !shared->status_copy().allow_phone_calls) failed->text = std::string(kPhoneCallsOff);
  }
  bool is_failed = std::holds_alternative<StepFailed>(outcome);
  StepAnswer answer{std::move(outcome), acting && flags->acted.load() && is_failed, acting && flags->stopped.load()};

  if (answer.input_stopped) {
    (void)request_check(*shared, command.claim_generation, command.id, true, shared->shutdown.get_token());
  }
  {
    std::lock_guard lock(shared->step_mu);
    if (shared->running_step && shared->running_step->sequence == sequence) shared->running_step.reset();
  }
  return answer;
}

}  // namespace orv::computer
