// Key combinations as the service writes them (Mac chords such as "cmd+shift+t") turned into the
// X keys this helper presses. Pure: a table of names, no display needed.
//
// A combination is split at "+"; each part is trimmed of blanks and lower-cased (ASCII letters)
// and must name a key. All keys are pressed in order and released in reverse, so a modifier
// holds for the keys after it. The Mac's command key does here what it does on a Mac:
//   cmd, command, meta, super, ⌘ -> Control      ctrl, control, ctl, ⌃ -> Control
//   option, opt, alt, ⌥          -> Alt          shift, ⇧              -> Shift
// Keys that end or switch the desktop session are refused: Ctrl+Alt with BackSpace, Delete or
// F1 to F12 (after the mapping above, so cmd+option+delete is refused too). There are no power,
// sleep, suspend, eject or log-out keys at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reply.h"

namespace agent_desktop {

using KeySymbol = std::uint32_t;  // an X keysym

struct Chord {
  std::vector<KeySymbol> keys;  // in press order, each once
  std::string text;             // the keys as a person reads them, e.g. "Ctrl+Shift+T"
};

[[nodiscard]] Result<Chord> parse_chord(std::string_view combination);

// The keysym that types one character (Latin-1 as itself, other characters as Unicode keysyms;
// line feed and carriage return as Return, tab as Tab); none for other control characters.
[[nodiscard]] std::optional<KeySymbol> keysym_for_char(char32_t c);

// Whether the keysym is a modifier key (Shift, Control, Alt, Super, Meta, Hyper, ISO level
// shifts, locks).
[[nodiscard]] bool is_modifier_keysym(KeySymbol sym);

// A key's name for people ("Ctrl", "Return", "F5", "a").
[[nodiscard]] std::string keysym_label(KeySymbol sym);

}  // namespace agent_desktop
