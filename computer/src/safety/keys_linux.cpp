// Linux (X11): the keys the desktop helper really presses, the ones the floor never lets it,
// and what the guard asks of a press: whether it is Enter or a paste, and whether a click pastes.
//
// The service writes Mac chords, and the helper reads them so that a chord does here what it does
// on a Mac: cmd, command, meta and super press Control; option and alt press Alt. So cmd+l stays
// an ordinary Control+L, while cmd+option+backspace is Control+Alt+BackSpace, which ends the
// whole X session. The refused combinations below are this desktop's own ways to end or leave
// the session, lock it, or stop the machine, named with the floor's actions:
//   Control+Alt with BackSpace        "log-out" (the X server's zap ends the session)
//   Control+Alt with Delete           "secure-attention" (the session's log-out or reboot prompt)
//   Control+Alt with F1 to F12        "secure-attention" (leaves the desktop for a text console)
//   Control+Alt with L                "lock-screen"
//   Control+Alt+Shift with PageDown   "shut-down"  (without confirmation on KDE Plasma)
//   Control+Alt+Shift with PageUp     "restart"    (likewise)
//   the power, sleep, suspend, hibernate, log-out and screen-saver keys (XF86PowerOff, XF86Sleep,
//   XF86LogOff, ...), the console-switch keys (XF86_Switch_VT_1 ...) and Terminate_Server, with
//   any modifiers or none.
// A chord is refused when it holds at least the modifiers of a row: Shift or another modifier
// held as well does not make a refused chord safe. Key names are read in every spelling the
// helper could take for the same key: any case, with or without "XF86", "_", "-" or blanks.
// Every piece that is no modifier word counts as a key pressed with all the chord's modifiers
// held, wherever it stands, so that the order of the pieces can't hide a chord.
#ifdef __linux__

#include <array>
#include <string>
#include <utility>

#include "orv/text.h"
#include "orv/unicode_text.h"
#include "safety/keys.h"

namespace orv::computer::safety {
namespace {

constexpr unsigned kControl = 1;
constexpr unsigned kAlt = 2;
constexpr unsigned kShift = 4;

unsigned modifier_named(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 16> kWords = {{
      {"ctrl", kControl},
      {"control", kControl},
      {"ctl", kControl},
      {"\u2303", kControl},
      {"cmd", kControl},
      {"command", kControl},
      {"meta", kControl},
      {"super", kControl},
      {"win", kControl},
      {"\u2318", kControl},
      {"alt", kAlt},
      {"option", kAlt},
      {"opt", kAlt},
      {"\u2325", kAlt},
      {"shift", kShift},
      {"\u21e7", kShift},
  }};
  for (const auto& [name, modifier] : kWords)
    if (name == word) return modifier;
  return 0;
}

// The modifier a trimmed, lower-cased piece presses (0 for none), the side-specific spellings
// included: lctrl, left_ctrl, leftctrl, ctrl_l, ralt, alt-r, ...
unsigned modifier_of(std::string_view word) {
  if (unsigned m = modifier_named(word)) return m;
  for (std::string_view prefix : {"left_", "right_", "left-", "right-", "left", "right", "l", "r"})
    if (word.starts_with(prefix))
      if (unsigned m = modifier_named(word.substr(prefix.size()))) return m;
  for (std::string_view suffix : {"_l", "_r", "-l", "-r"})
    if (word.ends_with(suffix))
      if (unsigned m = modifier_named(word.substr(0, word.size() - suffix.size()))) return m;
  return 0;
}

// A key piece in one spelling: lower-case, without "_", "-" and blanks, without "xf86" before it.
std::string key_word(std::string_view piece) {
  std::string word;
  for (char c : trim_lower(piece))
    if (c != '_' && c != '-' && c != ' ') word += c;
  if (word.starts_with("xf86")) word.erase(0, 4);
  return word;
}

// "f" or prefix followed by a number from 1 to 12 (no leading zero).
bool numbered_from_1_to_12(std::string_view word, std::string_view prefix) {
  if (!word.starts_with(prefix)) return false;
  std::string_view n = word.substr(prefix.size());
  if (n.empty() || n.size() > 2 || n[0] == '0') return false;
  int value = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 12;
}

struct PressedRow {
  unsigned modifiers;  // held at least
  std::string_view key;
  std::string_view action;
};

constexpr std::array<PressedRow, 26> kRefusedPresses = {{
    {0, "power", "sleep"},
    {0, "poweroff", "shut-down"},
    {0, "powerdown", "shut-down"},
    {0, "sleep", "sleep"},
    {0, "suspend", "sleep"},
    {0, "hibernate", "sleep"},
    {0, "standby", "sleep"},
    {0, "logoff", "log-out"},
    {0, "logout", "log-out"},
    {0, "screensaver", "lock-screen"},
    {0, "terminateserver", "log-out"},
    {kControl | kAlt, "backspace", "log-out"},
    {kControl | kAlt, "bksp", "log-out"},
    {kControl | kAlt, "delete", "secure-attention"},
    {kControl | kAlt, "del", "secure-attention"},
    {kControl | kAlt, "forwarddelete", "secure-attention"},
    {kControl | kAlt, "kpdelete", "secure-attention"},
    {kControl | kAlt, "l", "lock-screen"},
    {kControl | kAlt | kShift, "pagedown", "shut-down"},
    {kControl | kAlt | kShift, "pgdn", "shut-down"},
    {kControl | kAlt | kShift, "pagedn", "shut-down"},
    {kControl | kAlt | kShift, "next", "shut-down"},
    {kControl | kAlt | kShift, "pageup", "restart"},
    {kControl | kAlt | kShift, "pgup", "restart"},
    {kControl | kAlt | kShift, "prior", "restart"},
    {kControl | kAlt | kShift, "prev", "restart"},
}};

std::optional<std::string_view> refused_press(unsigned held, const std::string& key) {
  for (const auto& row : kRefusedPresses)
    if ((held & row.modifiers) == row.modifiers && row.key == key) return row.action;
  if (numbered_from_1_to_12(key, "switchvt")) return "secure-attention";
  if ((held & (kControl | kAlt)) == (kControl | kAlt) && numbered_from_1_to_12(key, "f")) return "secure-attention";
  return std::nullopt;
}

// The keys the X11 helper (agent-desktop) presses for the words it takes, as it reads them:
// each piece trimmed of blanks and tabs and lower-cased in ASCII. Only the keys the guard asks
// about are named here; the modifiers as the helper maps them.
enum class HelperKey { Other, Control, Alt, Shift, Return, KeypadEnter, Insert, V };

HelperKey helper_key(std::string_view piece) {
  std::string word;
  std::size_t a = 0, b = piece.size();
  while (a < b && (piece[a] == ' ' || piece[a] == '\t')) ++a;
  while (b > a && (piece[b - 1] == ' ' || piece[b - 1] == '\t')) --b;
  for (char c : piece.substr(a, b - a)) word += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  static constexpr std::array<std::pair<std::string_view, HelperKey>, 22> kKeys = {{
      {"cmd", HelperKey::Control},      {"command", HelperKey::Control},   {"meta", HelperKey::Control},
      {"super", HelperKey::Control},    {"ctrl", HelperKey::Control},      {"control", HelperKey::Control},
      {"ctl", HelperKey::Control},      {"\u2318", HelperKey::Control},    {"\u2303", HelperKey::Control},
      {"option", HelperKey::Alt},       {"opt", HelperKey::Alt},           {"alt", HelperKey::Alt},
      {"\u2325", HelperKey::Alt},       {"shift", HelperKey::Shift},       {"\u21e7", HelperKey::Shift},
      {"return", HelperKey::Return},    {"enter", HelperKey::Return},      {"keypadenter", HelperKey::KeypadEnter},
      {"numpadenter", HelperKey::KeypadEnter}, {"insert", HelperKey::Insert}, {"help", HelperKey::Insert},
      {"v", HelperKey::V},
  }};
  for (const auto& [name, key] : kKeys)
    if (name == word) return key;
  return HelperKey::Other;
}

}  // namespace

PressedKeys pressed_keys(std::string_view combination) {
  // The helper presses every key in order and holds it until the end: a modifier holds for the
  // keys after it.
  PressedKeys out;
  bool control = false, shift = false;
  for (std::string_view piece : collect_split(combination, '+')) {
    switch (helper_key(piece)) {
      case HelperKey::Control: control = true; break;
      case HelperKey::Shift: shift = true; break;
      case HelperKey::Return:
      case HelperKey::KeypadEnter: out.enter = true; break;
      case HelperKey::Insert: out.paste = out.paste || shift; break;
      case HelperKey::V: out.paste = out.paste || control; break;
      default: break;
    }
  }
  return out;
}

// The helper's mouse-click presses the middle button for "middle" and for "center" (its names in
// any case); the helper's table lives in its own program, which this library doesn't link.
bool click_pastes(std::string_view button) {
  const std::string name = trim_lower(button);
  return name == "middle" || name == "center";
}

std::optional<std::string> pressed_shortcut_action(std::string_view combination) {
  unsigned held = 0;
  std::vector<std::string> keys;
  for (std::string_view piece : collect_split(combination, '+')) {
    std::string word = trim_lower(piece);
    if (unsigned m = modifier_of(word)) {
      held |= m;
    } else {
      keys.push_back(key_word(word));
    }
  }
  for (const auto& key : keys)
    if (auto action = refused_press(held, key)) return std::string(*action);
  return std::nullopt;
}

}  // namespace orv::computer::safety

#endif  // __linux__
