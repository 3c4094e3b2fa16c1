// The agent-desktop engine's window-state read (get_window_state): a window's tree as text and,
// when asked, its picture. Thread-safety: as the other tool handlers (desktop_read_tools.h).
#pragma once

#include <stop_token>

#include "engine/agent_desktop_engine.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

[[nodiscard]] ToolOutput get_window_state(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);

}  // namespace orv::computer::engine
