// Global shortcuts: key combinations that work while any application is in front, and the
// accelerator syntax that menus share.
//
// Accelerator syntax: modifiers and one key joined by "+", case-insensitive: "Alt" ("Option"),
// "Shift", "Control" ("Ctrl"), "Command" ("Cmd", "Super", "Meta"), "CommandOrControl"
// ("CmdOrCtrl"); keys: a letter, a digit, "F1" to "F24", "Space", "Enter" ("Return"), "Tab",
// "Escape" ("Esc"), "Backspace", "Delete", "Up", "Down", "Left", "Right", "Home", "End",
// "PageUp", "PageDown", or one of , . / ; ' [ ] \ - = `.
//
// Threading: registering is a request; handlers run on the main thread, once per press and once
// per release.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace orv::platform {

enum Modifier : std::uint8_t {
  kAlt = 1,
  kShift = 2,
  kControl = 4,
  kCommand = 8,
  kCommandOrControl = 16,  // Command on macOS, Control elsewhere
};

struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;  // canonical name: "Space", "A", "1", "F5", ","
  bool operator==(const Accelerator&) const = default;
};

[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Registers the combination with its own handler. Fails when it doesn't parse or another
  // application (or this one) already holds it.
  virtual Result<void> register_shortcut(const std::string& accelerator,
                                         std::function<void(ShortcutState)> handler) = 0;
};

}  // namespace orv::platform
