// The agent-desktop engine's input tools: clicks, scrolls and key presses.
// Thread-safety: as the other tool handlers (desktop_read_tools.h).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent_desktop_engine.h"
#include "engine/element_tokens.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

// Returned when there is no element_token and either x or y is missing or does not parse to a
// finite point.
inline constexpr std::string_view kClickNeedsTargetText =
    "Say where to click: give an element_token, or both x and y.";
// Returned when an x is given but the parsed point is not finite.
inline constexpr std::string_view kScrollNeedsPointText = "Say where to scroll: give both x and y.";
// Returned for an empty key list, or when any key is null or turns into empty text.
inline constexpr std::string_view kPressNeedsKeyText = "Say which key to press.";
// Returned when the joined combination starts with "-", before anything is sent.
inline constexpr std::string_view kKeyLooksLikeOptionText =
    "A key name can't begin with \"-\", so nothing was pressed.";

// On success, returns the fixed success_text; on failure, the helper's error text.
[[nodiscard]] ToolOutput run_desktop_step(const AgentDesktopEngine& engine, std::vector<std::string> args,
                                          std::string_view success_text, std::stop_token cancel);
[[nodiscard]] ToolOutput click_tool(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);
[[nodiscard]] ToolOutput scroll_tool(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);
[[nodiscard]] ToolOutput press_keys(AgentDesktopEngine& engine, const std::vector<Json>& keys, const Json& args,
                                    std::stop_token cancel);
// The target is the app of a numeric pid, else the first focused window with an id, else none.
[[nodiscard]] PressTarget resolve_key_target(const AgentDesktopEngine& engine, std::stop_token cancel,
                                             const Json* pid);

}  // namespace orv::computer::engine
