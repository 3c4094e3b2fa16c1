// Working out what a desktop input step would act on, so that the guard can judge it and an
// earlier approval can be matched.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "command/step.h"
#include "records/step_target.h"

namespace orv::computer {

struct RelayShared;

// What a desktop input step would act on, and the focused element's fingerprint when it was read.
struct DesktopTarget {
  safety::StepTarget target;
  std::optional<std::string> focus_fingerprint;
};

// Nothing for tools without a desktop target (see the tool table). Never fails: a read that
// goes wrong only leaves fields empty.
[[nodiscard]] std::optional<DesktopTarget> resolve_desktop_target(RelayShared& shared, const ToolCall& call,
                                                                  std::stop_token cancel);
// Asks the guard: nothing when it allows the step, else the outcome that ends it. An approved
// command runs on its approval only when this relay asked for that approval for this same step
// (shared.approvals); any other step that needs approval is asked afresh.
[[nodiscard]] std::optional<StepOutcome> guard_tool_call(RelayShared& shared, const safety::StepTarget& target,
                                                         const RelayCommand& command);

}  // namespace orv::computer
