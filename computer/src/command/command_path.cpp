// The command path: read the record, drop it when expired, pass the gates in their order,
// answer the phone attestation, make sure the engine runs, run the step, record the last
// action, shape the outcome to the service's limits and post it.
#include "orv/log.h"
#include "orv/text.h"
#include "command/command_path.h"
#include "command/approvals.h"
#include "command/tool_table.h"
#include "relay/relay_state.h"
#include "relay/session.h"
#include "relay/device_token.h"
#include "command/step_runner.h"
#include "command/result.h"
#include "safety/floor.h"
#include "safety/guard.h"
#include "orv/unicode_text.h"

namespace orv::computer {
namespace {

constexpr std::string_view kHeld = "A person has taken control of this computer, so nothing was done.";
constexpr std::string_view kPaused = "Computer control is paused on the person's computer.";
constexpr std::string_view kControlOff = "Computer control was turned off on the person's computer.";
constexpr std::string_view kEngineNotRunning = "Computer control isn't running on the person's computer.";
constexpr std::string_view kPictureTooLarge = "\n\n(The picture was too large to send.)";
constexpr std::string_view kDetailsTooLarge = "\n\n(The details were too large to send.)";
// The limit, in bytes, on the result as measured by serialized_result_size together with the
// command id.
constexpr std::uint64_t kResultLimit = 4000000;

bool phone_calls_blocked(RelayShared& shared, bool from_phone) {
  return from_phone && !shared.status_copy().allow_phone_calls;
}

// A tool marked UnlessBrowserEngine needs the engine only when no browser engine exists.
bool needs_engine(const RelayShared& shared, Tool tool) {
  switch (tool_spec(tool).engine) {
    case EngineUse::Needed: return true;
    case EngineUse::NotNeeded: return false;
    case EngineUse::UnlessBrowserEngine: return !shared.browser_engine;
  }
  // Reached only for a value outside the enum; such a value counts as needing the engine.
  return true;
}

// Makes one start attempt and then checks again.
bool engine_running_after_start(RelayShared& shared) {
  if (shared.engine->is_running()) return true;
  ensure_engine_started(shared);
  return shared.engine->is_running();
}

// Refuses when control is off or phone calls are not allowed. Otherwise it posts the request id
// and the current consent epoch with the device token, with a 20-second limit. A transport failure
// and a non-2xx status give the same failure text.
StepAnswer voice_attestation(RelayShared& shared, const RelayCommand& command) {
  ComputerStatus status = shared.status_copy();
  if (!status.enabled) return {StepFailed{std::string(kControlOff)}};
  if (!status.allow_phone_calls) return {StepFailed{std::string(kPhoneCallsOff)}};
  std::stop_token shutdown = shared.shutdown.get_token();
  std::string token = shared.tokens.current_or_last(shutdown);
  const auto& args = std::get<VoiceAttestArgs>(command.tool.payload);
  Json body = {{"phoneAttestationRequestId", args.request_id},
               {"phoneConsentEpoch", shared.phone_consent_epoch.load()}};
  auto response = shared.transport->send_json(RelayRequest{{AuthKind::Device, token}, std::chrono::seconds(20),
                                                           std::move(body), shutdown, Endpoint::VoiceAttest,
                                                           /*answer_unused=*/true});
  constexpr std::string_view kNotVouched = "This computer couldn't confirm the call from the phone.";
  if (!response) return {StepFailed{std::string(kNotVouched)}};
  if (response->status < 200 || response->status > 299) {
    log_warn(kRelayTarget, "computer-phone-call-not-vouched status={}", response->status);
    return {StepFailed{std::string(kNotVouched)}};
  }
  log_info(kRelayTarget, "computer-phone-call-vouched");
  return {text_output("Vouched for the call from the phone.")};
}

// The success written, when it can be and its body stays within the limit; a success that
// can't be written counts as too large.
std::optional<WrittenSuccess> write_within_limit(const std::string& id, const ResultSuccess& success) {
  // write_success may throw, and a throw counts the same as an oversized result.
  try {
    WrittenSuccess written = write_success(success);
    if (serialized_result_size(id, written) <= kResultLimit) return written;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Throws only when the result can't be written at all (memory ran out).
ToolResult shape(const RelayCommand& command, StepAnswer answer) {
  ToolResult result{command.claim_generation, command.id, WrittenSuccess{}};
  if (auto* failed = std::get_if<StepFailed>(&answer.outcome)) {
    result.outcome = ResultFailure{truncate_chars(failed->text, 2000), answer.uncertain, answer.input_stopped};
    return result;
  }
  if (auto* approval = std::get_if<ApprovalNeeded>(&answer.outcome)) {
    result.outcome = ResultApproval{safety::needs_approval_text(approval->reason), approval->target_hash,
                                    approval->reason, approval->target, approval->facts};
    return result;
  }
  auto& output = std::get<ToolOutput>(answer.outcome);
  // A failed run_command output still goes out as a success with its text. Other tools' failures
  // become failures, with blank text replaced by a general sentence.
  if (output.failed && command.tool.tool != Tool::RunCommand) {
    result.outcome = ResultFailure{is_blank(output.text) ? std::string("The computer couldn't do that.") : truncate_chars(output.text, 2000),
                                   false, false};
    return result;
  }
  ResultSuccess success{std::move(output.text), std::move(output.image), std::move(output.structured)};
  // Shrinks in order: the whole result, then without the picture (with a note added), then without
  // the details. Once the details are removed, the result is written without a further size check.
  auto written = write_within_limit(command.id, success);
  if (!written && success.image) {
    success.image.reset();
    success.text = success.text.value_or("") + std::string(kPictureTooLarge);
    written = write_within_limit(command.id, success);
  }
  if (!written && success.structured) {
    success.structured.reset();
    success.text = success.text.value_or("") + std::string(kDetailsTooLarge);
  }
  // When both parts are removed, both notes end the text, the picture note first.
  result.outcome = written ? std::move(*written) : write_success(success);
  return result;
}

// Records the last action and posts the result.
void answer_command(RelayShared& shared, const RelayCommand& command, StepAnswer answer) {
  if (command.tool.tool != Tool::VoiceAttestForPhone) {
    const auto* output = std::get_if<ToolOutput>(&answer.outcome);
    bool ok = output != nullptr && !output->failed;
    std::string at = format_utc_timestamp(shared.now_unix_ms());
    shared.status.publish([&](ComputerStatus& s) { s.last_action = LastAction{std::string(command.tool.name()), at, ok}; });
  }
  // The approval asked for stands for this step only (see guard_tool_call).
  if (const auto* approval = std::get_if<ApprovalNeeded>(&answer.outcome))
    shared.approvals.remember(approval->target_hash, step_digest(command.tool));
  ToolResult result;
  try {
    result = shape(command, std::move(answer));
  } catch (const std::exception& ex) {
    log_warn(kRelayTarget, "computer-result-unserializable error={}", ex.what());
    return;
  }
  post_result(shared, result);
}

}  // namespace

// The command is parsed with page steps allowed when a browser engine exists or the relay is
// desktop-only. An unreadable command is answered with a failure when its id is known, and is
// dropped otherwise.
CommandEnd handle_command(const std::shared_ptr<RelayShared>& shared_ptr, PollResponse& response) {
  RelayShared& shared = *shared_ptr;
  bool browser_page_allowed = shared.browser_engine != nullptr || shared.desktop_only;
  auto parsed = parse_relay_command(std::move(*response.command), browser_page_allowed);
  if (!parsed) {
    log_warn(kRelayTarget, "computer-command-refused error={}", parsed.error().message);
    if (parsed.error().id) {
      post_result(shared,
                  ToolResult{parsed.error().claim_generation, *parsed.error().id,
                             ResultFailure{parsed.error().message, false, false}});
      return CommandEnd::Answered;
    }
    return CommandEnd::Dropped;
  }
  const RelayCommand& command = *parsed;
  const std::string tool(command.tool.name());

  // A deadline at or before now drops the command with no answer.
  if (command.deadline_ms <= shared.now_unix_ms()) {
    log_warn(kRelayTarget, "computer-command-expired tool={}", tool);
    return CommandEnd::Dropped;
  }

  // The gates run in order: held control, pause, phone calls, then the safety floor. The first
  // gate that applies supplies the refusal.
  std::optional<std::string> refusal;
  if (response.control_held) {
    refusal = std::string(kHeld);
  } else if (response.paused) {
    refusal = std::string(kPaused);
  } else if (phone_calls_blocked(shared, command.call_origin == CallOrigin::Phone)) {
    refusal = std::string(kPhoneCallsOff);
  } else {
    refusal = safety::check_floor(shared.elements, command.tool);
  }

  StepAnswer answer{StepFailed{}};
  if (refusal) {
    log_warn(kRelayTarget, "computer-command-floor tool={}", tool);
    answer = StepAnswer{StepFailed{*refusal}};
  } else if (command.tool.tool == Tool::VoiceAttestForPhone) {
    answer = voice_attestation(shared, command);
  } else if (!shared.status_copy().enabled) {
    answer = StepAnswer{StepFailed{std::string(kControlOff)}};
  } else if (needs_engine(shared, command.tool.tool) && !engine_running_after_start(shared)) {
    answer = StepAnswer{StepFailed{std::string(kEngineNotRunning)}};
  } else {
    // run_gated_step may leave the step to another thread. In that case the callback posts the
    // late answer and restarts the relay loop there, and this thread returns HandedOn and must
    // leave the relay alone.
    auto ran = run_gated_step(shared_ptr, command, [shared_ptr](const RelayCommand& late, StepAnswer answer) {
      answer_command(*shared_ptr, late, std::move(answer));
      run_relay(shared_ptr);
    });
    if (!ran) return CommandEnd::HandedOn;
    answer = std::move(*ran);
  }
  answer_command(shared, command, std::move(answer));
  return CommandEnd::Answered;
}

}  // namespace orv::computer
