// Listings of the agent-desktop engine: apps, windows and displays, and the small argument
// readers the engine's tools share.
// Thread-safety: any thread; each call runs its helper commands one after another.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent_desktop_engine.h"
#include "engine/desktop_cli.h"
#include "engine/element_tokens.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::string_view kListTimeoutMs = "10000";

// What a failed window listing may be narrowed to: an app name, the app of a pid, or the name
// when there is one (even empty) and otherwise the app of the pid.
struct WindowAppHint {
  enum class Kind { None, Name, Pid, NameElsePid };
  Kind kind = Kind::None;
  std::optional<std::string> name;
  std::optional<Json> pid;

  static WindowAppHint none() { return {}; }
  static WindowAppHint by_name(std::optional<std::string> name) { return {Kind::Name, std::move(name), {}}; }
  static WindowAppHint by_pid(std::optional<Json> pid) { return {Kind::Pid, {}, std::move(pid)}; }
  static WindowAppHint name_else_pid(std::optional<std::string> name, std::optional<Json> pid) {
    return {Kind::NameElsePid, std::move(name), std::move(pid)};
  }
};

// "list-windows"; when that fails and the hint yields a non-empty app name, once more with
// "--app" name. A failure gives the FIRST listing's reply.
[[nodiscard]] std::expected<std::vector<WindowInfo>, Envelope> list_windows(const AgentDesktopEngine& engine,
                                                                          const WindowAppHint& hint,
                                                                          std::stop_token cancel);

// The name of the app whose pid equals the given number ("list-apps"); none without a number,
// on any failure, or without a match. A match without "name" gives "undefined".
[[nodiscard]] std::optional<std::string> list_desktop_apps(const AgentDesktopEngine& engine, const Json* pid,
                                                           std::stop_token cancel);

struct DisplayListing {
  std::optional<Rect> primary_bounds;
  Envelope reply;  // the whole reply; its success is the caller's to judge
  bool primary_found = false;
};
[[nodiscard]] DisplayListing list_desktop_displays(const AgentDesktopEngine& engine, std::stop_token cancel);

// The window objects the service receives, for the windows that pass the "on_screen_only",
// "pid" and app-name (already lower-cased) tests; count is the size of the full list.
[[nodiscard]] Json render_window_list(const std::vector<WindowInfo>& windows, const Json& args,
                                      const std::optional<std::string>& app_filter, std::size_t count);

// The first window with the object's numeric "pid"; without a "pid" member, the first window
// without a pid.
[[nodiscard]] const WindowInfo* find_entry_by_pid(const std::vector<WindowInfo>& windows, const Json& object);

// ---- small shared readers

// The argument as command-line text, or fallback when the key is absent.
[[nodiscard]] std::string arg_text_or(const Json& args, std::string_view key, std::string_view fallback);
// Numbers of JSON values, compared as 64-bit floats; false unless both are numbers.
[[nodiscard]] bool json_numbers_equal(const Json* a, const Json* b);
[[nodiscard]] inline ToolOutput failed_reply(const Envelope& reply) { return envelope_error_text(reply.error); }

}  // namespace orv::computer::engine
