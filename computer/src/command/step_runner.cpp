// The step runner: registers the step so it can be stopped, gives it a time limit and a
// still-wanted watch, races the executor against the stop with a 2 s grace, and turns a stop
// into the right sentence and flags. No thread is started for a step: the executor runs on the
// relay's own thread, and the relay's step timer keeps the deadline, the watch's first check and
// the grace (see step_timer.h for a step that doesn't answer in time).
#include "command/step_runner.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "command/executor.h"
#include "command/relay_state.h"
#include "command/step_timer.h"
#include "command/watch.h"
#include "orv/log.h"

namespace orv::computer {
namespace {

constexpr std::string_view kUnconfirmedPartway =
    "The person's computer couldn't confirm this step was still wanted, so it stopped partway. It may or may not "
    "have happened.";
constexpr std::string_view kUnconfirmedBefore =
    "The person's computer couldn't confirm this step was still wanted, so it stopped before doing anything.";

// Far beyond any step's limit; keeps the deadline's time point in range.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::seconds(946080000LL);

// Ends the step: the executor's outcome (none when it was abandoned) turned into the answer,
// once the watch has ended.
StepAnswer finish_step(StepRun& run, std::optional<StepOutcome> executed) {
  StepContext& context = *run.context;
  RelayShared& shared = *context.shared;
  const RelayCommand& command = context.command;
  const bool from_phone = command.call_origin == CallOrigin::Phone;
  StepOutcome outcome = executed ? std::move(*executed)
                                 : StepFailed{std::string(context.stop.stop_requested() ? kStoppedByPerson : kTookTooLong)};
  // The watch ends with the step; the flags are read once it has.
  run.done.request_stop();
  if (run.watch && !shared.relay_threads.withdraw(run.watch)) run.watch->wait_ended();

  const StepFlags& flags = *context.flags;
  const bool acting = run.acting;
  if (auto* failed = std::get_if<StepFailed>(&outcome)) {
    if (acting && flags.stopped.load() && flags.unconfirmed.load()) {
      failed->text = std::string(flags.acted.load() ? kUnconfirmedPartway : kUnconfirmedBefore);
    }
    if (from_phone && !shared.status_copy().allow_phone_calls) failed->text = std::string(kPhoneCallsOff);
  }
  bool is_failed = std::holds_alternative<StepFailed>(outcome);
  StepAnswer answer{std::move(outcome), acting && flags.acted.load() && is_failed, acting && flags.stopped.load()};

  if (answer.input_stopped) {
    (void)request_check(shared, command.claim_generation, command.id, true, shared.shutdown.get_token());
  }
  {
    std::lock_guard lock(shared.step_mu);
    if (shared.running_step && shared.running_step->sequence == run.sequence) shared.running_step.reset();
  }
  return answer;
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

std::optional<StepAnswer> run_gated_step(const std::shared_ptr<RelayShared>& shared, const RelayCommand& command,
                                         std::function<void(const RelayCommand&, StepAnswer)> carry_on) {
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

  auto run = std::make_shared<StepRun>();
  run->context = std::make_shared<StepContext>(StepContext{shared, command, stop, step, std::make_shared<StepFlags>()});
  run->step_link = step_link;
  run->acting = is_acting_tool(command.tool);
  run->sequence = sequence;
  run->limit = std::min(step_time_limit(command, shared->now_unix_ms()), kLongestLimit);
  run->carry_on = [carry_on = std::move(carry_on)](StepRun& abandoned) {
    StepAnswer answer = finish_step(abandoned, std::nullopt);
    carry_on(abandoned.context->command, std::move(answer));
  };

  // The timer hears of a stop at once: the grace begins.
  std::stop_callback grace_on_stop(step.get_token(), [&timer = shared->step_timer] { timer.wake(); });
  shared->step_timer.begin(run);
  StepOutcome outcome = [&]() -> StepOutcome {
    try {
      return execute_tool(*run->context);
    } catch (const std::exception& ex) {
      log_warn(kRelayTarget, "computer-step-failed error={}", ex.what());
      return StepFailed{"The computer couldn't do that."};
    }
  }();
  // Abandoned after its grace: its answer has gone without it, and another thread does the
  // relay's work now.
  if (!run->claim_end()) return std::nullopt;
  shared->step_timer.end(*run);
  return finish_step(*run, std::move(outcome));
}

}  // namespace orv::computer
