/*
 * Turns a combination such as "cmd+shift+t" into a Chord, which holds the keysyms in the order
 * typed with repeats dropped, plus the text shown for it. Each part is looked up in kNamedKeys
 * first. Failing that, it is read as a function key f1–f24, and failing that as one printable
 * character. Labels come from kLabels or from keysym ranges. keysym_for_char and the label rules
 * also serve other callers, and parse_chord refuses Ctrl+Alt together with BackSpace, Delete or
 * F1–F12.
 */
#include "keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>

#include "cli.h"

namespace agent_desktop {
namespace {

// One accepted name and its keysym. Many names share a keysym, and lookup is an exact match
// against the lower-cased name, so every name here must be lower case.
struct NamedKey {
  std::string_view name;
  KeySymbol sym;
};

// Names the service may send (its own and the Mac's words for them), lower case.
constexpr auto kNamedKeys = std::to_array<NamedKey>({
    {"cmd", XK_Control_L},
    {"command", XK_Control_L},
    {"meta", XK_Control_L},
    {"super", XK_Control_L},
    {"ctrl", XK_Control_L},
    {"control", XK_Control_L},
    {"ctl", XK_Control_L},
    {"\u2318", XK_Control_L},  // the Mac's command sign
    {"\u2303", XK_Control_L},  // its control sign
    {"option", XK_Alt_L},
    {"opt", XK_Alt_L},
    {"alt", XK_Alt_L},
    {"\u2325", XK_Alt_L},  // its option sign
    {"shift", XK_Shift_L},
    {"\u21e7", XK_Shift_L},  // its shift sign
    {"return", XK_Return},
    {"enter", XK_Return},
    {"tab", XK_Tab},
    {"space", XK_space},
    {"spacebar", XK_space},
    {"escape", XK_Escape},
    {"esc", XK_Escape},
    // The Mac's delete key deletes backwards; its forward delete is X's Delete.
    {"delete", XK_BackSpace},
    {"backspace", XK_BackSpace},
    {"forwarddelete", XK_Delete},
    {"up", XK_Up},
    {"down", XK_Down},
    {"left", XK_Left},
    {"right", XK_Right},
    {"arrowup", XK_Up},
    {"arrowdown", XK_Down},
    {"arrowleft", XK_Left},
    {"arrowright", XK_Right},
    {"uparrow", XK_Up},
    {"downarrow", XK_Down},
    {"leftarrow", XK_Left},
    {"rightarrow", XK_Right},
    {"home", XK_Home},
    {"end", XK_End},
    {"pageup", XK_Prior},
    {"pagedown", XK_Next},
    {"insert", XK_Insert},
    {"help", XK_Insert},
    {"capslock", XK_Caps_Lock},
    {"minus", XK_minus},
    {"hyphen", XK_minus},
    {"equal", XK_equal},
    {"equals", XK_equal},
    {"plus", XK_plus},
    {"leftbracket", XK_bracketleft},
    {"rightbracket", XK_bracketright},
    {"bracketleft", XK_bracketleft},
    {"bracketright", XK_bracketright},
    {"backslash", XK_backslash},
    {"semicolon", XK_semicolon},
    {"quote", XK_apostrophe},
    {"apostrophe", XK_apostrophe},
    {"comma", XK_comma},
    {"period", XK_period},
    {"dot", XK_period},
    {"slash", XK_slash},
    {"grave", XK_grave},
    {"backtick", XK_grave},
    {"backquote", XK_grave},
    {"keypad0", XK_KP_0},
    {"keypad1", XK_KP_1},
    {"keypad2", XK_KP_2},
    {"keypad3", XK_KP_3},
    {"keypad4", XK_KP_4},
    {"keypad5", XK_KP_5},
    {"keypad6", XK_KP_6},
    {"keypad7", XK_KP_7},
    {"keypad8", XK_KP_8},
    {"keypad9", XK_KP_9},
    {"keypadenter", XK_KP_Enter},
    {"numpadenter", XK_KP_Enter},
    {"keypaddecimal", XK_KP_Decimal},
    {"keypadplus", XK_KP_Add},
    {"keypadminus", XK_KP_Subtract},
    {"keypadmultiply", XK_KP_Multiply},
    {"keypaddivide", XK_KP_Divide},
    {"keypadequals", XK_KP_Equal},
    {"keypadclear", XK_Clear},
    {"volumeup", XF86XK_AudioRaiseVolume},
    {"volumedown", XF86XK_AudioLowerVolume},
    {"mute", XF86XK_AudioMute},
});

struct Label {
  KeySymbol sym;
  std::string_view label;
};

// The text shown for a keysym in a chord's text. Keysyms not listed fall through to keysym_label's
// range rules.
constexpr auto kLabels = std::to_array<Label>({
    {XK_Control_L, "Ctrl"},
    {XK_Alt_L, "Alt"},
    {XK_Shift_L, "Shift"},
    {XK_Return, "Return"},
    {XK_Tab, "Tab"},
    {XK_space, "Space"},
    {XK_Escape, "Escape"},
    {XK_BackSpace, "BackSpace"},
    {XK_Delete, "Delete"},
    {XK_Up, "Up"},
    {XK_Down, "Down"},
    {XK_Left, "Left"},
    {XK_Right, "Right"},
    {XK_Home, "Home"},
    {XK_End, "End"},
    {XK_Prior, "Page Up"},
    {XK_Next, "Page Down"},
    {XK_Insert, "Insert"},
    {XK_Caps_Lock, "Caps Lock"},
    {XK_KP_Enter, "Keypad Enter"},
    {XK_KP_Decimal, "Keypad ."},
    {XK_KP_Add, "Keypad +"},
    {XK_KP_Subtract, "Keypad -"},
    {XK_KP_Multiply, "Keypad *"},
    {XK_KP_Divide, "Keypad /"},
    {XK_KP_Equal, "Keypad ="},
    {XK_Clear, "Clear"},
    {XF86XK_AudioRaiseVolume, "Volume Up"},
    {XF86XK_AudioLowerVolume, "Volume Down"},
    {XF86XK_AudioMute, "Mute"},
});

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, U+00E9 (233) takes the two-byte
// branch: 0xC0|(233>>6) gives 0xC3, and 0x80|(233&0x3F) gives 0xA9.
std::string utf8(char32_t c) {
  std::string out;
  auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

// Strips only spaces and tabs from both ends, and a part that is all blanks becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The table is searched first, so "forwarddelete" never reaches the function-key rule. Any other
// 2- or 3-character name starting with 'f' is settled by that rule alone: "fa" fails rather than
// falling through, while "f" alone (size 1) becomes the letter f.
std::optional<KeySymbol> named_or_char(const std::string& name) {
  for (const auto& k : kNamedKeys)
    if (k.name == name) return k.sym;
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      n = n * 10 + (name[i] - '0');
    }
    // Digits only, 1 to 24, no leading zero. So "f5" gives XK_F1+4, but "f05", "f0" and "f25" give
    // none. This relies on F1..F24 being consecutive keysyms.
    if (n >= 1 && n <= 24 && name[1] != '0') return static_cast<KeySymbol>(XK_F1 + (n - 1));
    return std::nullopt;
  }
  if (!valid_utf8(name)) return std::nullopt;
  std::u32string chars = decode_utf8(name);
  // Exactly one code point is allowed, so "ab" fails. The Mac signs are multi-byte but have
  // already matched in the table.
  if (chars.size() != 1) return std::nullopt;
  char32_t c = chars[0];
  // A one-character key must be a printable character, not white space or a control one.
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return std::nullopt;
  return keysym_for_char(c);
}

// Used only by parse_chord's Ctrl+Alt refusal, which treats F13 and above as harmless.
bool is_function_key_up_to_12(KeySymbol sym) { return sym >= XK_F1 && sym <= XK_F12; }

}  // namespace

// Newline and carriage return both give Return. Code points below 0x100 are their own keysym.
// Higher ones get X's Unicode keysym, 0x01000000 OR the code point, so U+20AC gives 0x010020AC.
std::optional<KeySymbol> keysym_for_char(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return std::nullopt;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  if (c < 0x100) return static_cast<KeySymbol>(c);
  return static_cast<KeySymbol>(0x01000000u | static_cast<std::uint32_t>(c));
}

// The X range from Shift_L to Hyper_R also takes in Caps_Lock and Shift_Lock.
bool is_modifier_keysym(KeySymbol sym) {
  return (sym >= XK_Shift_L && sym <= XK_Hyper_R) || sym == XK_ISO_Level3_Shift || sym == XK_ISO_Level5_Shift ||
         sym == XK_Mode_switch || sym == XK_Num_Lock;
}

// Rules apply in order: table, then F1–F35 (XK_F1+4 gives "F5"), then keypad digits ("Keypad 3"),
// then Latin-1 shown as the character itself (a letter keeps its case), then Unicode keysyms
// decoded from their low 24 bits, else "key " and the number.
std::string keysym_label(KeySymbol sym) {
  for (const auto& l : kLabels)
    if (l.sym == sym) return std::string(l.label);
  if (sym >= XK_F1 && sym <= XK_F35) return "F" + std::to_string(sym - XK_F1 + 1);
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return "Keypad " + std::to_string(sym - XK_KP_0);
  if (sym >= 0x20 && sym < 0x100) return utf8(static_cast<char32_t>(sym));
  if ((sym & 0xFF000000u) == 0x01000000u) return utf8(static_cast<char32_t>(sym & 0x00FFFFFFu));
  return "key " + std::to_string(sym);
}

// Parts are split on every '+', then trimmed and lower-cased. An empty part is an error, so
// "cmd++" fails and the plus key must be written plus.
Result<Chord> parse_chord(std::string_view combination) {
  if (trim(combination).empty())
    return fail(code::kBadKey, "No key was named to press.",
                "Name a key such as return, or a combination such as cmd+s.");
  Chord chord;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = combination.find('+', start);
    std::string_view part =
        trim(combination.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // The input is cut to 80 bytes and a bad part to 40, to keep messages short.
    std::string shown(combination.substr(0, 80));
    if (part.empty())
      return fail(code::kBadKey, "The combination \"" + shown + "\" has an empty part.",
                  "Join key names with \"+\", e.g. cmd+shift+t; the plus key is named plus.");
    std::string name = ascii_lower(part);
    auto sym = named_or_char(name);
    if (!sym)
      return fail(code::kBadKey, "This computer has no key named \"" + std::string(part.substr(0, 40)) + "\".",
                  "Use a letter, a digit, a named key such as return, escape, tab, space, delete, up or f5, and the "
                  "modifiers cmd, ctrl, option and shift.");
    // Repeats keep their first place. "cmd+ctrl+s" gives Control_L and s, because both names map
    // to Control_L.
    if (std::find(chord.keys.begin(), chord.keys.end(), *sym) == chord.keys.end()) chord.keys.push_back(*sym);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const bool ctrl = std::find(chord.keys.begin(), chord.keys.end(), KeySymbol{XK_Control_L}) != chord.keys.end();
  const bool alt = std::find(chord.keys.begin(), chord.keys.end(), KeySymbol{XK_Alt_L}) != chord.keys.end();
  // The text is built before the refusal check so that the refusal message can show it.
  for (std::size_t i = 0; i < chord.keys.size(); ++i) chord.text += (i == 0 ? "" : "+") + keysym_label(chord.keys[i]);
  // For example, "ctrl+alt+delete" parses to Control_L, Alt_L and BackSpace (delete means
  // BackSpace) with text "Ctrl+Alt+BackSpace", and is refused. "ctrl+alt+f13" passes.
  if (ctrl && alt) {
    for (KeySymbol k : chord.keys) {
      if (k == XK_BackSpace || k == XK_Delete || is_function_key_up_to_12(k))
        return fail(code::kRefusedKey, "Pressing " + chord.text +
                                           " would end or switch the desktop session, which this helper never does.");
    }
  }
  return chord;
}

}  // namespace agent_desktop
