// The step runner: registers the step so it can be stopped, gives it a time limit and a
// still-wanted watch, races the executor against the stop with a 2 s grace, and turns a stop
// into the right sentence and flags.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orv/log.h"
#include "command/step_runner.h"
#include "command/watch.h"
#include "command/executor.h"
#include "relay/relay_state.h"

namespace orv::computer {
namespace {

constexpr std::string_view kUnconfirmedPartway =
    "The person's computer couldn't confirm this step was still wanted, so it stopped partway. It may or may not "
    "have happened.";
constexpr std::string_view kUnconfirmedBefore =
    "The person's computer couldn't confirm this step was still wanted, so it stopped before doing anything.";

// Where the executor leaves its outcome; the runner may have stopped waiting by then.
struct OutcomeSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<StepOutcome> outcome;
};

}  // namespace

std::chrono::milliseconds step_time_limit(const RelayCommand& command, std::int64_t now_ms) {
  using std::chrono::milliseconds;
  std::int64_t remaining = command.deadline_ms <= now_ms ? 0 : command.deadline_ms - now_ms;
  if (remaining < 2000) return milliseconds(0);
  std::int64_t cap_s = 45;
  if (command.tool.tool == Tool::RunCommand) {
    const auto& args = std::get<RunCommandArgs>(command.tool.payload);
    cap_s = args.timeout_seconds ? *args.timeout_seconds + 20 : 140;
  }
  if (remaining / 1000 >= cap_s) return milliseconds((cap_s - 2) * 1000);
  return milliseconds(remaining - 2000);
}

StepAnswer run_gated_step(const std::shared_ptr<RelayShared>& shared, const RelayCommand& command,
                          const std::string& device_token) {
  const bool from_phone = command.call_origin == CallOrigin::Phone;
  std::stop_source stop;
  std::uint64_t sequence = shared->step_counter.fetch_add(1);
  {
    std::lock_guard lock(shared->step_mu);
    shared->running_step = RunningStep{stop, sequence, from_phone};
  }
  if (from_phone && !shared->status_copy().allow_phone_calls) stop.request_stop();

  // The step token is a child of the stop token: the link lives as long as the step might.
  auto step_link = std::make_shared<LinkedStopSource>(stop.get_token());
  std::stop_source step = step_link->source();
  std::stop_source done;

  auto limit = step_time_limit(command, shared->now_unix_ms());
  // The timer and the watch are left to end on their own once done is stopped (a check in
  // flight runs to its answer); nobody waits for them.
  std::thread([shared, limit, d = done.get_token(), step] { step_deadline_timer(shared, limit, d, step); }).detach();

  const bool acting = is_acting_tool(command.tool);
  auto flags = std::make_shared<StepFlags>();
  std::thread([shared, claim = command.claim_generation, id = command.id, device_token, d = done.get_token(), flags,
               stop, acting] { watch_still_wanted(shared, claim, id, device_token, d, flags, stop, acting); })
      .detach();

  auto slot = std::make_shared<OutcomeSlot>();
  auto context = std::make_shared<StepContext>(StepContext{shared, command, stop, step, flags, device_token});
  std::thread([slot, context, step_link] {
    StepOutcome outcome = execute_tool(*context);
    {
      std::lock_guard lock(slot->mu);
      slot->outcome = std::move(outcome);
    }
    slot->cv.notify_all();
  }).detach();

  StepOutcome outcome = StepFailed{};
  {
    std::unique_lock lock(slot->mu);
    std::stop_token step_token = step.get_token();
    slot->cv.wait(lock, step_token, [&] { return slot->outcome.has_value(); });
    if (!slot->outcome) {
      slot->cv.wait_for(lock, shared->step_grace(), [&] { return slot->outcome.has_value(); });
    }
    if (slot->outcome) {
      outcome = std::move(*slot->outcome);
    } else {
      // The executor is abandoned unfinished; it ends on its own once its calls notice the stop.
      outcome = StepFailed{std::string(stop.stop_requested() ? kStoppedByPerson : kTookTooLong)};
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
    (void)request_check(*shared, command.claim_generation, command.id, device_token, true);
  }
  {
    std::lock_guard lock(shared->step_mu);
    if (shared->running_step && shared->running_step->sequence == sequence) shared->running_step.reset();
  }
  done.request_stop();
  return answer;
}

}  // namespace orv::computer
