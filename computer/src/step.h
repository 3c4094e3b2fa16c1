// Running one gated command as a step: its outcome, the flags and tokens that stop it, the
// still-wanted checks and the deadline, and the executor that carries it out.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "command.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer {

struct RelayShared;

// What the guard asks the person to approve, passed on unchanged to the posted result.
struct ApprovalNeeded {
  std::string target_hash;
  std::string reason;
  Json target;
  Json facts;
};

struct StepFailed {
  std::string text;
};

using StepOutcome = std::variant<ToolOutput, StepFailed, ApprovalNeeded>;

struct StepAnswer {
  StepOutcome outcome;
  bool uncertain = false;
  bool input_stopped = false;
};

// Shared by the step runner, the executor, the watch and the pre-check. Once true, a flag
// stays true. unconfirmed is written before stopped, and both before stop_token is cancelled,
// so whoever sees the cancellation also sees the flags.
struct StepFlags {
  std::atomic<bool> acted{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> unconfirmed{false};
};

enum class CheckVerdict { Continue, Stop, Unconfirmed };

inline constexpr std::string_view kStoppedByPerson = "Stopped by the person.";
inline constexpr std::string_view kTookTooLong = "That took too long on the person's computer, so it was stopped.";
inline constexpr std::string_view kPhoneCallsOff = "Calls from the phone are turned off on this computer.";

[[nodiscard]] bool is_acting_tool(const ToolCall& call);

[[nodiscard]] CheckVerdict request_check(RelayShared& shared, std::optional<std::uint64_t> claim_generation,
                                         const std::string& id, const std::string& held_token, bool input_stopped);

// True when the step may act. A false answer has cancelled stop (except when it already was).
[[nodiscard]] bool check_still_wanted_once(RelayShared& shared, const RelayCommand& command,
                                           const std::string& held_token, std::stop_source& stop, StepFlags& flags);

// Asks every 3 s until done is stopped; stops the step on "stop", and for acting steps also
// when no answer can be had.
void watch_still_wanted(const std::shared_ptr<RelayShared>& shared, std::optional<std::uint64_t> claim_generation,
                        std::string id, std::string held_token, std::stop_token done,
                        const std::shared_ptr<StepFlags>& flags, std::stop_source stop, bool acting);

// Cancels step once the duration has passed, unless done is stopped first.
void step_deadline_timer(const std::shared_ptr<RelayShared>& shared, std::chrono::milliseconds duration,
                         std::stop_token done, std::stop_source step);

// Everything the executor needs for one step. Shared pointers, so that an executor abandoned
// by the step runner can finish on its own without touching freed state.
struct StepContext {
  std::shared_ptr<RelayShared> shared;
  RelayCommand command;
  std::stop_source stop;       // the person or the service stopped the step
  std::stop_source step;       // a child of stop; the deadline cancels it alone
  std::shared_ptr<StepFlags> flags;
  std::string device_token;
};

[[nodiscard]] StepOutcome execute_tool(StepContext& context);

// The step's time limit from the command's remaining time and the tool's cap.
[[nodiscard]] std::chrono::milliseconds step_time_limit(const RelayCommand& command, std::int64_t now_ms);

[[nodiscard]] StepAnswer run_gated_step(const std::shared_ptr<RelayShared>& shared, const RelayCommand& command,
                                        const std::string& device_token);

}  // namespace orv::computer
