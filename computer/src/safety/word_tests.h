// The small tests and folds on characters and words every part of the shell floor reads with,
// written once so that no two parts can disagree on what an identifier, an option or a letter is.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orv::computer::safety {

inline bool one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_identifier_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_identifier_char(char c) { return is_identifier_start(c) || is_digit(c); }
// Whether text holds what a shell would run as a command substitution, were it read again.
inline bool holds_substitution(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos;
}
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Calls f with each name of a list written apart by blanks ("curl curlie"); f returns whether to
// go on.
template <class F>
bool for_each_name(std::string_view list, F&& f) {
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (end > at && !f(list.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// Whether name is one of the names of such a list.
inline bool in_list(std::string_view list, std::string_view name) {
  return !for_each_name(list, [&](std::string_view n) { return n != name; });
}

// The last name of a path ("a/b/" gives "b"; "/" gives "/").
inline std::string_view last_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// In a word of clustered short options ("-qc", "-xc"), what follows the option letter: the
// rest of the word, or "" when it is the last letter (the next word is then its value).
// Nothing when the letter isn't there, or stands after a letter that takes the rest as its
// value (takes_value).
inline std::optional<std::string_view> short_option_value(std::string_view t, char letter,
                                                          std::string_view takes_value) {
  if (t.size() < 2 || t[0] != '-' || t[1] == '-') return std::nullopt;
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (t[k] == letter) return t.substr(k + 1);
    if (takes_value.find(t[k]) != std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace orv::computer::safety
