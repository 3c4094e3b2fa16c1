// The executor: carries out one gated step on the desktop engine, the browser engine, the
// terminal or one of the relay's own tools, and turns whatever happened into one outcome.
#pragma once

#include <cstddef>

#include "command/step.h"

namespace orv::computer {

inline constexpr std::size_t kResultTextLimit = 50000;

[[nodiscard]] StepOutcome execute_tool(StepContext& context);

[[nodiscard]] StepOutcome stopped_by_person();
// The text cut to at most 50000 characters; nothing appended.
[[nodiscard]] ToolOutput cap_result_text(ToolOutput output);
// The still-wanted check right before a step acts; sets acted when it may.
[[nodiscard]] bool acting_pre_check(StepContext& ctx);

[[nodiscard]] StepOutcome desktop_path(StepContext& ctx);
[[nodiscard]] StepOutcome terminal_path(StepContext& ctx);

}  // namespace orv::computer
