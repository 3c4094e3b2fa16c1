// One browser_page input step against the engine's browser: the element resolved, the helper
// command run, and the page's answer turned into the step's output.
// Thread-safety: any thread; picture work runs on the engine's jobs group.
#pragma once

#include <stop_token>

#include "engine/browser/agent_browser_engine.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

[[nodiscard]] ToolOutput browser_input_step(AgentBrowserEngine& engine, const Json& args,
                                            const ResolvedBrowserTarget* resolved, std::stop_token cancel);

}  // namespace orv::computer::engine
