// macOS: the desktop helper presses the written chords as they stand, so the floor's shortcut
// table judges them and nothing more is refused here, and the shared readings of Enter and of a
// paste are the helper's own.
#ifdef __APPLE__

#include "safety/keys.h"

namespace orv::computer::safety {

std::optional<std::string> pressed_shortcut_action(std::string_view) { return std::nullopt; }

PressedKeys pressed_keys(std::string_view combination) {
  return {is_enter_key(combination), is_paste_key(combination)};
}

bool click_pastes(std::string_view) { return false; }

}  // namespace orv::computer::safety

#endif  // __APPLE__
