// Key combinations as the safety rules read them (floor, guard, desktop target resolution,
// executor): which piece is the key, which words are modifiers, and when a key press amounts
// to typing (that last reading is common/key_names.h, shared with the browser engine).
//
// A key-combination text is pieces separated by "+": the last piece is the key, every piece
// before it a modifier word (cmd+shift+k, ctrl+option+delete, enter). Pieces are compared
// after trimming Unicode White_Space and full Unicode lower-casing.
//
// KeyCombo is the floor's canonical form of a combination, compared with the system
// shortcuts it never presses.
// Thread-safety: every function is pure; the key-name pattern is compiled once on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/key_names.h"
#include "orv/json.h"

namespace orv::computer::safety {

struct KeyCombo {
  // The key as the step gave it (not yet canonical).
  std::optional<std::string> key;
  // Canonical modifier names ("ctrl", "option", "shift", "cmd") in the order given; may repeat.
  std::vector<std::string> modifiers;
};

// The shared readings of a key name (common/key_names.h), under the names the rules use.
using orv::is_enter_key;
using orv::is_enter_or_space_key;
using orv::is_typing_key;
using orv::normalize_key_name;

// The floor's reading of a press_key step's "key". A text holding "+" with more than one
// piece is read as the combination it presses (modifier words before the last "+"), so that a
// refused shortcut cannot pass by being written as one text.
[[nodiscard]] KeyCombo key_combo_from_press_key(const Json& args);
// The floor's reading of a hotkey step's "keys": modifier aliases (⌘ cmd meta super command,
// ⌥ alt opt option, ⌃ ctrl control, ⇧ shift) become modifiers, the last other element is the
// key. An element that is itself a combination ("shift+cmd+q") adds its modifiers and key;
// one of modifiers only ("ctrl+cmd") adds its modifiers.
[[nodiscard]] KeyCombo key_combo_from_hotkey(const Json& args);

// The canonical modifier ("cmd", "option", "ctrl", "shift") a modifier word stands for
// (⌘ cmd meta super command, ⌥ alt opt option, ⌃ ctrl control, ⇧ shift; trimmed and
// lower-cased first), or nothing.
[[nodiscard]] std::optional<std::string> modifier_alias(std::string_view word);

// True when the combination pastes: the key v with cmd or ctrl among its modifiers, or
// shift+insert. Pasting puts text into the focused field as typing does.
[[nodiscard]] bool is_paste_key(std::string_view text);

// The canonical key the floor judges ("q", "plus", "escape", "delete", "f12", ...), or nothing
// when the key is no key name it knows.
[[nodiscard]] std::optional<std::string> canonical_key_name(std::string_view key);
// The chord of the modifiers present, in the fixed order ctrl, option, shift, cmd, joined by
// "+" ("" when none).
[[nodiscard]] std::string canonical_modifiers(const std::vector<std::string>& modifiers);

// The combination text the desktop engine hands its helper for a press_key step (its "key") or
// a hotkey step (its "keys", every element): each element as command-line text, lower-cased,
// joined by "+". Nothing when the step names no key (the engine refuses it before any run).
[[nodiscard]] std::optional<std::string> desktop_press_text(const Json& args, bool hotkey);

// The refused-shortcut action ("log-out", "shut-down", ...) of a combination as this
// platform's desktop helper really presses it, after its own reading of the key words, or
// nothing. Where the helper presses the written chords as they stand (macOS), the floor's
// shortcut table judges them and this gives nothing.
[[nodiscard]] std::optional<std::string> pressed_shortcut_action(std::string_view combination);

// What a combination does as this platform's desktop helper presses it: whether it presses
// Enter (Return or the keypad's Enter: keypadenter, numpadenter), and whether it pastes
// (Control with V, Shift with Insert, which the helper also calls help).
struct PressedKeys {
  bool enter = false;
  bool paste = false;
};
[[nodiscard]] PressedKeys pressed_keys(std::string_view combination);

// Whether a click with this pointer button pastes where it clicks (X's middle button pastes the
// primary selection), the button named as the desktop helper names it.
[[nodiscard]] bool click_pastes(std::string_view button);

}  // namespace orv::computer::safety
