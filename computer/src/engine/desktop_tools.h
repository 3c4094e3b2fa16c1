// The agent-desktop engine's tool handlers: one desktop tool call becomes one or more
// agent-desktop commands, run one after another, and one ToolOutput.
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

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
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

// ---- listings of apps, windows and displays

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

// ---- focused field and pictures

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

// ---- the tools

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
[[nodiscard]] ToolOutput get_window_state(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);

// Input tools.
inline constexpr std::string_view kClickNeedsTargetText =
    "Say where to click: give an element_token, or both x and y.";
inline constexpr std::string_view kScrollNeedsPointText = "Say where to scroll: give both x and y.";
inline constexpr std::string_view kPressNeedsKeyText = "Say which key to press.";
inline constexpr std::string_view kKeyLooksLikeOptionText =
    "A key name can't begin with \"-\", so nothing was pressed.";
inline constexpr std::string_view kAppLooksLikeOptionText =
    "An app name or bundle id can't begin with \"-\", so nothing was opened.";

[[nodiscard]] ToolOutput run_desktop_step(const AgentDesktopEngine& engine, std::vector<std::string> args,
                                          std::string_view success_text, std::stop_token cancel);
[[nodiscard]] ToolOutput click_tool(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);
[[nodiscard]] ToolOutput scroll_tool(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);
[[nodiscard]] ToolOutput press_keys(AgentDesktopEngine& engine, const std::vector<Json>& keys, const Json& args,
                                    std::stop_token cancel);
[[nodiscard]] PressTarget resolve_key_target(const AgentDesktopEngine& engine, std::stop_token cancel,
                                             const Json* pid);

// Typing.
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

// Apps and the clipboard.
inline constexpr std::chrono::milliseconds kLaunchTimeout{35'000};

[[nodiscard]] ToolOutput launch_app(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);
[[nodiscard]] ToolOutput clipboard_read(AgentDesktopEngine& engine, std::stop_token cancel);
[[nodiscard]] ToolOutput clipboard_write(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel);

// ---- small shared readers

// The argument as command-line text, or fallback when the key is absent.
[[nodiscard]] std::string arg_text_or(const Json& args, std::string_view key, std::string_view fallback);
// Numbers of JSON values, compared as 64-bit floats; false unless both are numbers.
[[nodiscard]] bool json_numbers_equal(const Json* a, const Json* b);
[[nodiscard]] inline ToolOutput failed_reply(const Envelope& reply) { return envelope_error_text(reply.error); }

}  // namespace orv::computer::engine
