// Clicks, key presses and scrolling.
#include "engine/desktop_input_tools.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/desktop_listings.h"
#include "engine/engine_text.h"
#include "orv/unicode_text.h"

namespace orv::computer::engine {
namespace {

// A key name paired with the advice shown when that key can't be pressed.
struct KeyHint {
  std::string_view key;
  std::string_view hint;
};
// These names are compared after lower-casing, so "End" and "END" are refused the same way as
// "end".
constexpr KeyHint kMissingKeys[] = {
    {"end", "Press cmd+down to jump to the end, or scroll down."},
    {"home", "Press cmd+up to jump to the top, or scroll up."},
    {"pageup", "Scroll up instead."},
    {"pagedown", "Scroll down instead."},
};

// Names that are not listed are returned unchanged, so for example "tab" passes through as "tab".
std::string_view key_alias(std::string_view name) {
  if (name == "esc") return "escape";
  if (name == "enter") return "return";
  if (name == "backspace") return "delete";
  if (name == "apostrophe") return "quote";
  if (name == "bracketleft") return "leftbracket";
  if (name == "bracketright") return "rightbracket";
  return name;
}

bool finite_point(const ScreenPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// This checks only that both members are present. Values that parse to a non-finite point are
// caught by finite_point after parsing.
bool has_both_coordinates(const Json& args) {
  return json_object_get(args, "x") != nullptr && json_object_get(args, "y") != nullptr;
}

}  // namespace

// A failed envelope becomes its error text. On success the fixed success_text is returned and the
// reply's data is ignored.
ToolOutput run_desktop_step(const AgentDesktopEngine& engine, std::vector<std::string> args,
                            std::string_view success_text, std::stop_token cancel) {
  Envelope reply = engine.run_desktop_command(std::move(args), cancel);
  if (!envelope_succeeded(reply)) return failed_reply(reply);
  return text_output(std::string(success_text));
}

// The count defaults to 1. With a token, only a count of exactly 2 changes the command. With
// coordinates, the count is passed through to the helper as it is.
ToolOutput click_tool(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel) {
  std::string button = arg_text_or(args, "button", "left");
  const Json* count_arg = json_object_get(args, "count");
  double count = count_arg == nullptr ? 1 : json_number_arg(count_arg);

  if (const Json* token = json_object_get(args, "element_token")) {
    auto ref = resolve_token(engine.state(), token);
    if (!ref) return stale_token_message();
    // The double-click line passes neither the button nor the delivery mode arguments, so both are
    // ignored here.
    if (count == 2) {
      return run_desktop_step(engine, {"--headed", "double-click", *ref, "--session", "orvanta"}, "Double-clicked.",
                              cancel);
    }
    // The line starts with the delivery mode arguments. "right" selects right-click, and any other
    // button, such as "middle", gives a plain click.
    std::vector<std::string> line = delivery_mode_args(args);
    line.insert(line.end(), {button == "right" ? "right-click" : "click", *ref, "--session", "orvanta"});
    return run_desktop_step(engine, std::move(line), "Clicked.", cancel);
  }

  // A point the helper can't read ("NaN") must never reach it.
  if (!has_both_coordinates(args)) return error_output(std::string(kClickNeedsTargetText));
  ScreenPoint p = parse_window_ref(engine.state(), args);
  if (!finite_point(p)) return error_output(std::string(kClickNeedsTargetText));
  // The same formatted x and y text is used for the command and for the reply, so the reply shows
  // exactly the point that was sent.
  std::string x = format_number_arg(p.x);
  std::string y = format_number_arg(p.y);
  return run_desktop_step(
      engine, {"--headed", "mouse-click", fmt::format("--xy={},{}", x, y), "--button", button, "--count",
               format_number_arg(count)},
      fmt::format("Clicked at {}, {}.", x, y), cancel);
}

// The direction defaults to "down" and the amount to 3.
ToolOutput scroll_tool(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel) {
  std::string direction = arg_text_or(args, "direction", "down");
  const Json* amount_arg = json_object_get(args, "amount");
  double amount = amount_arg == nullptr ? 3 : json_number_arg(amount_arg);

  if (const Json* token = json_object_get(args, "element_token")) {
    auto ref = resolve_token(engine.state(), token);
    if (!ref) return stale_token_message();
    return run_desktop_step(engine,
                            {"scroll", *ref, "--direction", direction, "--amount", format_number_arg(amount),
                             "--session", "orvanta"},
                            "Scrolled.", cancel);
  }

  // The point 500,500 is used when no window matches, or when the first matching window has no
  // bounds.
  ScreenPoint point{500, 500};
  // Only x is checked for presence here. A missing y is left to parse_window_ref and then the
  // finiteness test.
  if (json_object_get(args, "x") != nullptr) {
    point = parse_window_ref(engine.state(), args);
    if (!finite_point(point)) return error_output(std::string(kScrollNeedsPointText));
  } else {
    const Json* pid = json_object_get(args, "pid");
    auto windows = list_windows(engine, WindowAppHint::by_pid(pid ? std::optional(*pid) : std::nullopt), cancel);
    if (!windows) return failed_reply(windows.error());
    for (const auto& w : *windows) {
      // With a pid, the first visible window of that pid is used; without one, the first focused
      // window. The first match ends the search even if it has no bounds.
      bool match = pid != nullptr ? (json_numbers_equal(w.pid ? &*w.pid : nullptr, pid) && w.visible) : w.is_focused;
      if (!match) continue;
      if (w.bounds) {
        // This is the window's centre, rounded half up. For example, x 100 and width 301 give
        // floor(100 + 150.5 + 0.5) = 251.
        point = {std::floor(w.bounds->x + w.bounds->width * 0.5 + 0.5),
                 std::floor(w.bounds->y + w.bounds->height * 0.5 + 0.5)};
      }
      break;
    }
  }
  // Up and left give a positive delta; down, right and any other word give a negative one. Any
  // word other than left or right scrolls vertically, so "left" with amount 3 sends --dx 3, and
  // "down" sends --dy -3.
  bool positive = direction == "up" || direction == "left";
  bool horizontal = direction == "left" || direction == "right";
  return run_desktop_step(engine,
                          {"--headed", "mouse-wheel", fmt::format("--x={}", format_number_arg(point.x)),
                           fmt::format("--y={}", format_number_arg(point.y)), horizontal ? "--dx" : "--dy",
                           format_number_arg(positive ? amount : -amount)},
                          "Scrolled.", cancel);
}

ToolOutput press_keys(AgentDesktopEngine& engine, const std::vector<Json>& keys, const Json& args,
                      std::stop_token cancel) {
  // A press with no key would reach the helper as the key "null" or as nothing at all.
  if (keys.empty()) return error_output(std::string(kPressNeedsKeyText));
  // Every key is checked before any name is built, so a bad key anywhere in the list refuses the
  // whole press.
  for (const Json& key : keys) {
    if (key.is_null() || json_to_cli_arg(key).empty()) return error_output(std::string(kPressNeedsKeyText));
  }

  std::vector<std::string> names;
  for (const Json& key : keys) {
    // The name is lower-cased once, and that form is used for both the missing-key check and the
    // alias lookup.
    std::string name = unicode_lower(json_to_cli_arg(key));
    for (const auto& missing : kMissingKeys) {
      if (name == missing.key) {
        return error_output(
            fmt::format("{} computer control has no {} key to press. {}", "This Mac's", name, missing.hint));
      }
    }
    // "plus" becomes shift and equal, and shift is added only if it is not already among the
    // earlier names. So both ["shift","plus"] and ["plus"] give shift+equal.
    if (name == "plus") {
      if (std::find(names.begin(), names.end(), "shift") == names.end()) names.emplace_back("shift");
      names.emplace_back("equal");
    } else {
      names.emplace_back(key_alias(name));
    }
  }
  // For example, ["cmd","Enter"] is joined to "cmd+return".
  std::string combination = fmt::format("{}", fmt::join(names, "+"));
  // The combination is a positional argument: a leading "-" would make it an option.
  if (combination.starts_with('-')) return error_output(std::string(kKeyLooksLikeOptionText));

  const Json* pid = json_object_get(args, "pid");
  PressTarget target = resolve_key_target(engine, cancel, pid);
  return run_desktop_step(engine, build_press_args(combination, target), "Pressed.", cancel);
}

// A numeric pid is tried first and, when its app name is found, the press goes to that app. A pid
// with no matching app falls back to the first focused window that has an id, and after that to no
// target.
PressTarget resolve_key_target(const AgentDesktopEngine& engine, std::stop_token cancel, const Json* pid) {
  if (pid != nullptr && pid->is_number()) {
    if (auto name = list_desktop_apps(engine, pid, cancel)) return PressTarget::app(std::move(*name));
  }
  if (auto windows = list_windows(engine, WindowAppHint::none(), cancel)) {
    for (const auto& w : *windows) {
      if (w.is_focused && !w.id.empty()) return PressTarget::window(w.id);
    }
  }
  return PressTarget::none();
}

}  // namespace orv::computer::engine
