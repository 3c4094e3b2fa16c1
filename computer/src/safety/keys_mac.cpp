// macOS: the desktop helper presses the written chords as they stand, so the floor's shortcut
// table judges them and nothing more is refused here.
#ifdef __APPLE__

#include "safety/keys.h"

namespace orv::computer::safety {

std::optional<std::string> pressed_shortcut_action(std::string_view) { return std::nullopt; }

}  // namespace orv::computer::safety

#endif  // __APPLE__
