// Helper calls against the engine's proven browser: each runs between two looks at the
// browser's id (check_browser_unchanged), and the page identity read from the active tab.
// Thread-safety: any thread; nothing is kept between calls.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/browser/agent_browser_engine.h"
#include "engine/browser/browser_cli.h"
#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::string_view kChangedBeforeCallText =
    "The browser on this computer changed since it was checked, so nothing was done.";
inline constexpr std::string_view kNoAnswerBeforeCallText = "The browser didn't answer in time, so nothing was done.";
// A look at the browser's id that gets no answer in time is made again, for at most this long in
// all (each look waits at most the DevTools request time, with a pause between looks): a busy
// computer can keep the browser from answering one request in time, which says nothing of
// whether it is still the same browser.
inline constexpr std::chrono::seconds kBrowserIdLookBudget{5};
inline constexpr std::chrono::milliseconds kBrowserIdLookPause{250};
inline constexpr std::string_view kNoPageAnswerText = "The browser didn't say what the page holds.";

// Runs the helper between two looks at the browser id on the connection's port. Another id (or
// none) is a changed browser; a browser that never answers within the looks' budget is one that
// didn't answer, before the run (nothing ran) or after it (the run may or may not have acted).
[[nodiscard]] std::expected<BrowserCliOutput, BrowserCliFailure> check_browser_unchanged(
    AgentBrowserEngine& engine, const std::filesystem::path& program, const std::vector<std::string>& args,
    const BrowserCliCall& call, const BrowserConnection& connection);
// "--cdp <ws address> --json <args>": the reply's "data", when its "success" is true.
[[nodiscard]] std::expected<Json, std::string> devtools_call(AgentBrowserEngine& engine,
                                                             const BrowserConnection& connection,
                                                             const std::vector<std::string>& args,
                                                             std::stop_token cancel);
// [the active tab's targetId, the page script's {url, origin, timeOrigin}].
[[nodiscard]] std::expected<Json, std::string> page_identity(AgentBrowserEngine& engine,
                                                             const BrowserConnection& connection,
                                                             std::stop_token cancel);
// "ws://127.0.0.1:<port>/devtools/browser/<id>".
[[nodiscard]] std::string devtools_ws_address(const BrowserConnection& connection);
// Equality of JSON values where numbers compare by kind and value (5 and 5.0 differ).
[[nodiscard]] bool same_json(const Json& a, const Json& b);

}  // namespace orv::computer::engine
