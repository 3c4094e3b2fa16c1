// The executor's paths, shared between its files.
#pragma once

#include <optional>
#include <string>

#include "safety/step_target.h"
#include "step.h"

namespace orv::computer {

struct RelayShared;

// What a desktop input step would act on, and the focused element's fingerprint when it was read.
struct DesktopTarget {
  safety::StepTarget target;
  std::optional<std::string> focus_fingerprint;
};

// Nothing for tools other than click, type_text, press_key and hotkey. Never fails: a read that
// goes wrong only leaves fields empty.
[[nodiscard]] std::optional<DesktopTarget> resolve_desktop_target(RelayShared& shared, const ToolCall& call,
                                                                  std::stop_token cancel);
// Asks the guard: nothing when it allows the step, else the outcome that ends it.
[[nodiscard]] std::optional<StepOutcome> guard_tool_call(const safety::StepTarget& target, const RelayCommand& command);

inline constexpr std::size_t kResultTextLimit = 50000;

[[nodiscard]] StepOutcome stopped_by_person();
// The text cut to at most 50000 characters; nothing appended.
[[nodiscard]] ToolOutput cap_result_text(ToolOutput output);
// The still-wanted check right before a step acts; sets acted when it may.
[[nodiscard]] bool acting_pre_check(StepContext& ctx);

[[nodiscard]] StepOutcome desktop_path(StepContext& ctx);
[[nodiscard]] StepOutcome terminal_path(StepContext& ctx);
[[nodiscard]] StepOutcome browser_path(StepContext& ctx);

// The relay's own tools.
[[nodiscard]] StepOutcome clipboard_read(StepContext& ctx);
[[nodiscard]] StepOutcome open_url(StepContext& ctx);
[[nodiscard]] StepOutcome download_file(StepContext& ctx);
[[nodiscard]] StepOutcome vault_fill(StepContext& ctx);
[[nodiscard]] bool recording_enabled(std::string_view text, const char* const (&words)[3]);

}  // namespace orv::computer
