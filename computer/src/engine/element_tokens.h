// The agent-desktop engine's memory between steps: the element tokens it hands the agent in
// place of the helper's own references, the geometry of its last pictures (to map a point in a
// picture to the screen), the window-read counter; and the small readers and argument builders
// its steps use around windows, bounds, delivery modes and key presses.
//
// Thread-safety: AgentDesktopState is guarded by EngineState::mutex. Functions taking an
// EngineState take the mutex themselves; those taking the parts (TokenStore, ReadTokens)
// expect the caller to hold it. The mutex is never held across a helper run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::size_t kTokenStoreLimit = 5000;  // TOKEN_STORE_LIMIT

inline constexpr std::string_view kStaleTokenText =
    "That control is from an old read of the window. Read the window again and use its new tokens.";

// Element tokens handed out, oldest first, and what each stands for. At most kTokenStoreLimit.
struct TokenStore {
  std::deque<std::string> order;
  std::unordered_map<std::string, std::string> refs;  // token -> helper reference
};

// Screen position of a picture's top-left pixel and screen points per picture pixel.
struct WindowFrame {
  double origin_x = 0;
  double origin_y = 0;
  double scale = 1;
};

struct AgentDesktopState {
  TokenStore token_store;
  // "w-<window id>" for a picture of one window, "screen" for the whole screen.
  std::map<std::string, WindowFrame> window_frames;
  std::uint32_t read_counter = 0;
};

// The engine's state and the one mutex that guards it.
struct EngineState {
  std::mutex mutex;
  AgentDesktopState state;
};

// The tokens of one window read.
struct ReadTokens {
  std::uint32_t read_id = 0;
  std::unordered_map<std::string, std::string> tokens;  // helper reference -> token
};

// Starts a window read: increases the read counter (wrapping) and gives the read's tokens.
// The caller holds the state mutex for the whole read.
[[nodiscard]] ReadTokens begin_window_read(AgentDesktopState& state);

// "s" + read id as 8 lower-case hex digits + ":" + sequence number in the read, minted when new.
[[nodiscard]] std::string lookup_element_token(ReadTokens& read, const std::string& ref, TokenStore& store);

// The helper reference a token stands for, or none when unknown (never given, or pushed out).
[[nodiscard]] std::optional<std::string> resolve_token(EngineState& state, const Json* token);

[[nodiscard]] ToolOutput stale_token_message();

// The unsigned number formed by the ASCII digits at the end of text, or JSON null.
[[nodiscard]] Json trailing_number(std::string_view text);

// A step argument as a number: absent NaN; null 0; false 0, true 1; a number itself; a text
// trimmed, "" 0, otherwise read as a decimal number (NaN when it isn't one); lists and objects NaN.
[[nodiscard]] double json_number_arg(const Json* value);

struct ScreenPoint {
  double x;
  double y;
};
// The screen point for the "x" and "y" (picture coordinates) of a step's arguments, through
// the frame of its "window_id" (else of the screen). NaN where a coordinate is unreadable.
[[nodiscard]] ScreenPoint parse_window_ref(EngineState& state, const Json& args);

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct WindowInfo {
  std::string id;  // text form of "id" ("undefined" when absent)
  std::optional<Json> pid;
  std::optional<Json> app_name;
  std::optional<Json> title;
  bool visible = false;
  bool is_focused = false;
  std::optional<Rect> bounds;
};

[[nodiscard]] std::vector<WindowInfo> parse_window_list(const Json& data);
[[nodiscard]] std::optional<Rect> parse_bounds(const Json* value);

// ["--headed"] when "delivery_mode" is exactly "foreground", else nothing.
[[nodiscard]] std::vector<std::string> delivery_mode_args(const Json& args);

// What a key press is aimed at: an application by name, a window by id, or the frontmost app.
struct PressTarget {
  enum class Kind { None, App, Window };
  Kind kind = Kind::None;
  std::string value;
  static PressTarget none() { return {}; }
  static PressTarget app(std::string name) { return {Kind::App, std::move(name)}; }
  static PressTarget window(std::string id) { return {Kind::Window, std::move(id)}; }
};

[[nodiscard]] std::vector<std::string> build_press_args(std::string_view combination, const PressTarget& target);

[[nodiscard]] std::vector<std::string> to_owned_args(std::initializer_list<std::string_view> args);

}  // namespace orv::computer::engine
