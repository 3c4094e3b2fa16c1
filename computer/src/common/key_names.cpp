/*
 * Reads the key out of a combination text and classifies it. normalize_key_name takes the piece
 * after the last '+', and the enter, space and typing tests compare its result; the typing test
 * also refuses a command modifier among the earlier pieces.
 */
#include "common/key_names.h"

#include <algorithm>
#include <array>

#include "orv/text.h"
#include "orv/unicode_text.h"

namespace orv {
namespace {

constexpr std::array<std::string_view, 9> kCommandModifiers = {
    "cmd", "win", "alt", "meta", "ctrl", "super", "option", "command", "control"};

}  // namespace

std::string normalize_key_name(std::string_view text) {
  // 'ctrl+a' gives 'a'; 'ctrl+' has an empty last piece and gives '+'; 'ctrl+ ' gives 'space'.
  std::size_t plus = text.rfind('+');
  std::string_view last = plus == std::string_view::npos ? text : text.substr(plus + 1);
  if (!last.empty()) {
    if (is_blank(last)) return "space";
    return trim_lower(last);
  }
  return text.empty() ? std::string() : std::string("+");
}

bool is_enter_key(std::string_view text) {
  std::string key = normalize_key_name(text);
  return key == "enter" || key == "return" || key == "numpadenter";
}

bool is_enter_or_space_key(std::string_view text) {
  if (is_enter_key(text)) return true;
  std::string key = normalize_key_name(text);
  return key == "space" || key == "spacebar";
}

bool is_typing_key(std::string_view text) {
  auto pieces = collect_split(text, '+');
  if (pieces.size() >= 2) {
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      std::string word = trim_lower(pieces[i]);
      if (word.empty()) continue;
      if (std::find(kCommandModifiers.begin(), kCommandModifiers.end(), word) != kCommandModifiers.end()) return false;
    }
  }
  std::string key = normalize_key_name(text);
  if (key == "space" || key == "spacebar") return true;
  if (key.empty()) return false;
  std::size_t i = 0;
  // next_code_point advances i past one code point, so a key of several code points, such as
  // 'enter', ends short of the size and is refused; C0 controls, DEL and C1 controls are refused
  // as well.
  char32_t cp = next_code_point(key, i);
  if (i != key.size()) return false;
  return !(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F));
}

}  // namespace orv
