// The step runner: registers the step so it can be stopped, gives it a time limit and a
// still-wanted watch, races the executor against the stop with a 2 s grace, and turns a stop
// into the right sentence and flags.
#include "command/step_runner.h"

#include <mutex>
#include <thread>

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
  auto limit = step_time_limit(command, shared->now_unix_ms());
  auto context = std::make_shared<StepContext>(StepContext{shared, command, stop, step, flags});
  auto slot = std::make_shared<Oneshot<StepOutcome>>();

  StepOutcome outcome = StepFailed{};
  {
    // The deadline and the watch end with this block: leaving it stops and joins them (a check
    // under way is abandoned with them).
    std::jthread deadline([&shared = *shared, limit, step](std::stop_token done) {
      step_deadline_timer(shared, limit, done, step);
    });
    std::jthread watch([&shared = *shared, &command, &flags = *flags, stop, acting](std::stop_token done) {
      watch_still_wanted(shared, command, done, flags, stop, acting);
    });
    // The executor belongs to the relay: a step stopped before it ends posts its result
    // without it, and the shutdown waits for it.
    bool started = shared->workers.spawn([slot, context, step_link](std::stop_token) {
      StepOutcome done = [&]() -> StepOutcome {
        try {
          return execute_tool(*context);
        } catch (const std::exception& ex) {
          log_warn(kRelayTarget, "computer-step-failed error={}", ex.what());
          return StepFailed{"The computer couldn't do that."};
        }
      }();
      slot->set(std::move(done));
    });
    std::optional<StepOutcome> finished;
    if (started) {
      finished = slot->wait(step.get_token());
      if (!finished) finished = slot->wait_for(shared->step_grace);
    }
    if (finished) {
      outcome = std::move(*finished);
    } else {
      // The executor is left unfinished; it ends on its own once its calls notice the stop.
      outcome = StepFailed{std::string(stop.stop_requested() || !started ? kStoppedByPerson : kTookTooLong)};
    }
  }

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
