#include "safety/keys.h"

#include <algorithm>
#include <array>

#include "common/cli_json.h"
#include "common/pcre_regex.h"
#include "orv/unicode_text.h"
#include "orv/text.h"

namespace orv::computer::safety {
namespace {

const Regex& key_pattern() {
  // Never destroyed: a thread still running at exit may use it.
  static const Regex* pattern = new Regex(
      "^[a-z0-9]$|^(return|enter|tab|escape|esc|space|delete|backspace|forwarddelete|home|end|pageup|"
      "pagedown|up|down|left|right|f([1-9]|1[0-2])|minus|equal|plus|comma|period|slash|backslash|"
      "semicolon|apostrophe|bracketleft|bracketright|grave|eject|power)$",
      "key pattern");
  return *pattern;
}

// Reads one written combination into combo. A text with a "+" that splits it into two or
// more pieces adds the modifier words before the last piece (words that are no modifier are
// skipped) and sets the key; any other text is the key itself, unchanged. A last piece that
// is a modifier too ("ctrl+cmd" as one hotkey element) is added as one and sets no key: the
// helper presses the hotkey's elements joined by "+", so the key comes from another element.
void read_written_combo(std::string_view text, KeyCombo& combo) {
  auto pieces = collect_split(text, '+');
  if (pieces.size() < 2) {
    combo.key = std::string(text);
    return;
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (auto mod = modifier_alias(pieces[i])) combo.modifiers.push_back(*mod);
  }
  if (auto mod = modifier_alias(pieces.back())) {
    combo.modifiers.push_back(*mod);
    return;
  }
  combo.key = normalize_key_name(text);
}

}  // namespace

std::optional<std::string> modifier_alias(std::string_view text) {
  std::string word = trim_lower(text);
  if (word == "\u2318" || word == "cmd" || word == "meta" || word == "super" || word == "command") return "cmd";
  if (word == "\u2325" || word == "alt" || word == "opt" || word == "option") return "option";
  if (word == "\u2303" || word == "ctrl" || word == "control") return "ctrl";
  if (word == "\u21e7" || word == "shift") return "shift";
  return std::nullopt;
}

bool is_paste_key(std::string_view text) {
  auto pieces = collect_split(text, '+');
  std::string key = normalize_key_name(text);
  bool cmd_or_ctrl = false, shift = false;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto mod = modifier_alias(pieces[i]);
    cmd_or_ctrl = cmd_or_ctrl || mod == "cmd" || mod == "ctrl";
    shift = shift || mod == "shift";
  }
  return (key == "v" && cmd_or_ctrl) || (key == "insert" && shift);
}

KeyCombo key_combo_from_press_key(const Json& args) {
  KeyCombo combo;
  if (auto key = json_get_string(args, "key")) read_written_combo(*key, combo);
  return combo;
}

KeyCombo key_combo_from_hotkey(const Json& args) {
  KeyCombo combo;
  const Json* keys = json_object_get(args, "keys");
  if (keys == nullptr || !keys->is_array()) return combo;
  for (const auto& item : json_string_items(*keys)) {
    if (auto mod = modifier_alias(item)) {
      combo.modifiers.push_back(*mod);
    } else {
      read_written_combo(item, combo);
    }
  }
  return combo;
}

std::optional<std::string> canonical_key_name(std::string_view key) {
  std::string_view trimmed = trim_white_space(key);
  std::string name;
  if (trimmed.size() == 1) {
    switch (trimmed[0]) {
      case '\'': name = "apostrophe"; break;
      case '+': name = "plus"; break;
      case ',': name = "comma"; break;
      case '-': name = "minus"; break;
      case '.': name = "period"; break;
      case '/': name = "slash"; break;
      case ';': name = "semicolon"; break;
      case '=': name = "equal"; break;
      case '[': name = "bracketleft"; break;
      case '\\': name = "backslash"; break;
      case ']': name = "bracketright"; break;
      case '`': name = "grave"; break;
      default: break;
    }
  }
  if (name.empty()) name = unicode_lower(trimmed);
  if (key_pattern().search(name) != MatchResult::Match) return std::nullopt;
  if (name == "esc") return "escape";
  if (name == "backspace") return "delete";
  return name;
}

std::string canonical_modifiers(const std::vector<std::string>& modifiers) {
  std::string chord;
  for (std::string_view name : {"ctrl", "option", "shift", "cmd"}) {
    if (std::find(modifiers.begin(), modifiers.end(), name) == modifiers.end()) continue;
    if (!chord.empty()) chord += '+';
    chord += name;
  }
  return chord;
}

std::optional<std::string> desktop_press_text(const Json& args, bool hotkey) {
  std::vector<const Json*> keys;
  if (hotkey) {
    const Json* list = json_object_get(args, "keys");
    if (list == nullptr || !list->is_array()) return std::nullopt;
    for (const auto& key : *list) keys.push_back(&key);
  } else if (const Json* key = json_object_get(args, "key")) {
    keys.push_back(key);
  }
  if (keys.empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += '+';
    text += unicode_lower(json_to_cli_arg(keys[i]));
  }
  return text;
}

}  // namespace orv::computer::safety
