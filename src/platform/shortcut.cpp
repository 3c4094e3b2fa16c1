/*
 * Parses accelerator text into a set of modifier bits and one canonical key name. The text is
 * split on "+" and each part is lowercased. A part is matched against the modifier table first,
 * then against named keys, single characters and function keys. Parsing stops with an error naming
 * the part when a part fits none of these, repeats a modifier, is empty or comes after the key.
 */
#include "platform/shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace orv::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned cast keeps bytes above 127 out of the range where tolower is undefined.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Several spellings share one bit, so "Alt+Option" is refused as Alt given twice.
std::optional<std::uint8_t> modifier(const std::string& word) {
  static const std::array<std::pair<std::string_view, std::uint8_t>, 11> kModifiers = {{
      {"alt", kAlt}, {"option", kAlt}, {"shift", kShift}, {"control", kControl}, {"ctrl", kControl},
      {"command", kCommand}, {"cmd", kCommand}, {"super", kCommand}, {"meta", kCommand},
      {"commandorcontrol", kCommandOrControl}, {"cmdorctrl", kCommandOrControl}}};
  for (const auto& [name, bit] : kModifiers)
    if (word == name) return bit;
  return std::nullopt;
}

std::optional<std::string> key_name(const std::string& word) {
  static const std::array<std::pair<std::string_view, std::string_view>, 17> kNamed = {{
      {"space", "Space"}, {"enter", "Enter"}, {"return", "Enter"}, {"tab", "Tab"}, {"escape", "Escape"},
      {"esc", "Escape"}, {"backspace", "Backspace"}, {"delete", "Delete"}, {"up", "Up"}, {"down", "Down"},
      {"left", "Left"}, {"right", "Right"}, {"home", "Home"}, {"end", "End"}, {"pageup", "PageUp"},
      {"pagedown", "PageDown"}, {"plus", "Plus"}}};
  for (const auto& [name, canonical] : kNamed)
    if (word == name) return std::string(canonical);
  // A lone letter or digit is uppercased ("a" gives "A"); a lone punctuation mark from the set is
  // returned as typed.
  if (word.size() == 1) {
    unsigned char c = static_cast<unsigned char>(word[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::string_view(",./;'[]\\-=`").find(static_cast<char>(c)) != std::string_view::npos) return word;
    return std::nullopt;
  }
  // Function keys are "f" followed by one or two digits from 1 to 24: "f12" gives "F12", while
  // "f0" and "f25" give nothing.
  if (word.size() <= 3 && word[0] == 'f' && std::all_of(word.begin() + 1, word.end(), ::isdigit)) {
    int n = std::stoi(word.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  bool have_key = false;
  std::size_t start = 0;
  // The test uses <= so that text ending in "+" still yields its empty last part, which is then
  // refused.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // A "+" right after a "+" (or at the start) is the key itself only as the last part.
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string word = lower(part);
    if (word.empty()) return fail(fmt::format("\"{}\" is not a key combination: empty part", text));
    if (have_key) return fail(fmt::format("\"{}\" is not a key combination: the key must come last", text));
    // Example: "Cmd+Shift+k" sets 8 and then 2, giving modifiers 10 and key "K".
    if (auto bit = modifier(word)) {
      if (out.modifiers & *bit) return fail(fmt::format("\"{}\" is not a key combination: {} given twice", text, part));
      out.modifiers |= *bit;
    } else if (auto key = key_name(word)) {
      out.key = *key;
      have_key = true;
    } else {
      return fail(fmt::format("\"{}\" is not a key combination: unknown key {}", text, part));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers alone, as in "Ctrl+Shift", never set have_key.
  if (!have_key) return fail(fmt::format("\"{}\" is not a key combination: no key", text));
  return out;
}

}  // namespace orv::platform
