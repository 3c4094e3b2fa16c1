// How a key-combination text names its key, and when a press amounts to typing: one reading
// shared by everything that reads key steps (the safety rules, the desktop target, the browser
// engine's re-check of an approved press), so that all agree.
//
// A key-combination text is pieces separated by "+": the last piece is the key, every piece
// before it a modifier word. Pieces are compared after trimming Unicode White_Space and full
// Unicode lower-casing.
// Thread-safety: every function is pure.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// The key of a combination, trimmed and lower-cased: a last piece of white space only is
// "space", a text ending in "+" has the key "+", and the empty text the empty key.
[[nodiscard]] std::string normalize_key_name(std::string_view text);

[[nodiscard]] bool is_enter_key(std::string_view text);           // enter, return, numpadenter
[[nodiscard]] bool is_enter_or_space_key(std::string_view text);  // ... or space, spacebar
// True when pressing the combination would type one character into the focused field:
// no command modifier (cmd, win, alt, meta, ctrl, super, option, command, control; shift and
// fn are none) and a key that is space/spacebar or one non-control character.
[[nodiscard]] bool is_typing_key(std::string_view text);

}  // namespace orv
