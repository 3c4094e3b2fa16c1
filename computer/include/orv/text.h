// Small text helpers shared across the computer-control library.
// Counting rules: "characters" are Unicode scalar values of UTF-8 text; a byte that is not
// part of valid UTF-8 counts as one character and is kept as it is.
// Thread-safety: every function here is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// The first n characters of text (the whole text when it is not longer). Nothing is appended.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t n);
// Same as truncate_chars; the relay's name for it.
[[nodiscard]] inline std::string take_chars(std::string_view text, std::size_t n) {
  return truncate_chars(text, n);
}
[[nodiscard]] std::size_t count_chars(std::string_view text);
// Bytes of the valid UTF-8 character that starts at text[at] (1 to 4), or 0 when none does
// (a stray byte, an overlong form, a surrogate, a value past U+10FFFF or a cut sequence).
[[nodiscard]] std::size_t utf8_char_length(std::string_view text, std::size_t at);
// Length in UTF-16 code units (a character outside the Basic Multilingual Plane counts two).
[[nodiscard]] std::size_t utf16_length(std::string_view text);
// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Escapes control characters (C0, DEL and C1) as \n, \r, \t or \u{XX} so that a value from
// outside can never start a new log line or hide text.
[[nodiscard]] std::string escape_control(std::string_view text);
// Debug form of an optional text: Some("...") with quotes and backslashes escaped, or None.
[[nodiscard]] std::string debug_optional(const std::string* text);

// Slices of text between occurrences of sep, empty pieces included; "" gives one empty piece.
[[nodiscard]] std::vector<std::string_view> collect_split(std::string_view text, char sep);

}  // namespace orv
