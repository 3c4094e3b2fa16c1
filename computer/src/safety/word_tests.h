// The small tests and folds on characters and words every part of the shell floor reads with,
// written once so that no two parts can disagree on what an identifier, an option or a letter is.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace orv::computer::safety {

inline bool one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_identifier_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_identifier_char(char c) { return is_identifier_start(c) || is_digit(c); }

}  // namespace orv::computer::safety
