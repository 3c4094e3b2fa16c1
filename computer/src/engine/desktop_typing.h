// The agent-desktop engine's typing: into a named control on standard input, or by pasting
// through the clipboard (which is put back afterwards).
// Thread-safety: as the other tool handlers (desktop_read_tools.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/agent_desktop_engine.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::size_t kTypeLimitBytes = 9500;
inline constexpr std::chrono::milliseconds kPastePause{150};
inline constexpr std::string_view kTypeTooLongText = "Text exceeds the desktop engine's private input limit.";
inline constexpr std::string_view kFocusChangedText =
    "What this step would act on changed since it was approved, so nothing was done. Look again before trying it.";
inline constexpr std::string_view kClipboardUnreadableText =
    "Couldn't read the clipboard before typing, so I didn't overwrite it. Name the field with its elementToken.";
inline constexpr std::string_view kClipboardNotTextText =
    "Your clipboard holds something other than text, so typing there would overwrite it. Name the field with its "
    "elementToken.";

[[nodiscard]] ToolOutput type_text(AgentDesktopEngine& engine, const Json& args,
                                   const std::optional<std::string>& expected_focus, std::stop_token cancel);

}  // namespace orv::computer::engine
