// The agent-desktop engine's app and clipboard tools: opening an app, reading and writing the
// clipboard. Thread-safety: as the other tool handlers (desktop_read_tools.h).
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "engine/agent_desktop_engine.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::string_view kAppLooksLikeOptionText =
    "An app name or bundle id can't begin with \"-\", so nothing was opened.";
inline constexpr std::chrono::milliseconds kLaunchTimeout{35'000};

[[nodiscard]] ToolOutput launch_app(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);
[[nodiscard]] ToolOutput clipboard_read(AgentDesktopEngine& engine, std::stop_token cancel);
[[nodiscard]] ToolOutput clipboard_write(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);

}  // namespace orv::computer::engine
