// The focused field and pictures of windows or the screen, for the agent-desktop engine's tools.
// Thread-safety: any thread; the engine state's mutex is taken only to remember a picture's
// place, never across a helper run or the picture job.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent_desktop_engine.h"
#include "engine/element_tokens.h"
#include "engine/tree_text.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::string_view kFocusUnreadableText = "This computer couldn't read which field has focus.";
inline constexpr std::uint32_t kLargestPictureSide = 1280;

[[nodiscard]] std::expected<FocusedElement, std::string> find_focused_element(const AgentDesktopEngine& engine,
                                                                            const Json& args,
                                                                            std::stop_token cancel);

// One picture of a window (["--window-id", "w-<id>"]) or of the screen (["--screen", "0"]),
// fitted within largest_side (unusable values and values over 1280 give 1280), and the
// picture's place on the screen remembered under geometry_key. None on any failure; the
// private folder of the picture is removed on every path.
[[nodiscard]] std::optional<ToolImage> capture_screenshot(AgentDesktopEngine& engine,
                                                          const std::vector<std::string>& target_args,
                                                          const std::string& geometry_key, const Rect& bounds,
                                                          double largest_side, std::stop_token cancel);

}  // namespace orv::computer::engine
