// The agent-desktop engine's tool handlers: one desktop tool call becomes one or more
// agent-desktop commands, run one after another, and one ToolOutput. The dispatcher and the
// read tools are here; the other tools beside their own files.
//
// Every handler takes the engine (its runner and its state), the step's JSON arguments and the
// step's cancellation token, which every helper run of the step gets. Failures are outputs with
// `failed` set and a sentence for the person; only hotkey with malformed "keys" answers with a
// bare failure text.
//
// Thread-safety: handlers may run on any thread, several at once. They take the engine state's
// mutex only for short sections (token lookups, a window read's numbering, picture geometry),
// never across a helper run or a picture job.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/agent_desktop_engine.h"
#include "orv/computer/engine.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

// Every tool of the engine; any other name is answered as unknown, running nothing.
[[nodiscard]] std::expected<ToolOutput, std::string> dispatch_desktop_tool(AgentDesktopEngine& engine,
                                                                           std::string_view tool, const Json& args,
                                                                           const StepOptions& options,
                                                                           std::stop_token cancel);

// Read tools.
[[nodiscard]] ToolOutput get_recording_state();
[[nodiscard]] ToolOutput list_apps_tool(AgentDesktopEngine& engine, std::stop_token cancel);
[[nodiscard]] ToolOutput list_windows_tool(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);
[[nodiscard]] ToolOutput get_screen_size(AgentDesktopEngine& engine, std::stop_token cancel);
[[nodiscard]] ToolOutput get_desktop_state(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);
[[nodiscard]] ToolOutput get_focused_element(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);

}  // namespace orv::computer::engine
