// The records of one gated step, shared by the step runner, the watch and the executor: its
// outcome, the flags and tokens that stop it, and what the executor is given.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "orv/computer/tool_output.h"
#include "orv/json.h"
#include "records/record.h"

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

// Everything the executor needs for one step. Shared pointers, so that an executor the step
// runner stopped waiting for can finish on its own without touching freed state.
struct StepContext {
  std::shared_ptr<RelayShared> shared;
  RelayCommand command;
  std::stop_source stop;       // the person or the service stopped the step
  std::stop_source step;       // a child of stop; the deadline cancels it alone
  std::shared_ptr<StepFlags> flags;
};

}  // namespace orv::computer
