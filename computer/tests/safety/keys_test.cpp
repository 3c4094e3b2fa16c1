/*
 * Table tests for the key helpers the guard and the floor use: reading one key from a written
 * combination, spotting Enter, space, typing and paste keys, building a key combo from `hotkey` or
 * `press_key` arguments, and canonical key and modifier names. The last test fixes the exact text
 * the desktop engine hands to the helper, so the floor judges what is really pressed.
 */
#include "safety/keys.h"

#include <gtest/gtest.h>

namespace orv::computer::safety {
namespace {

// The last piece after "+" is the key, trimmed and lower-cased. A piece that is only a space reads
// as "space". An empty last piece, as in "cmd+" or "cmd++", reads as "+". Lower-casing covers
// non-ASCII letters: "É" becomes "é".
TEST(NormalizeKeyName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cmd+shift+K", "k"}, {"cmd+ ", "space"}, {" ", "space"}, {"cmd++", "+"},
      {"cmd+", "+"},        {"+", "+"},         {"", ""},         {"Enter", "enter"},
      {"  Tab  ", "tab"},   {"shift+\u00C9", "\u00E9"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(normalize_key_name(text), key) << text;
}

TEST(EnterAndSpaceKeys, Table) {
  // "numpadenter" counts as Enter but "kp_enter" does not, and the empty string is neither Enter
  // nor space.
  for (auto t : {"ENTER", "return", "shift+numpadenter"}) EXPECT_TRUE(is_enter_key(t)) << t;
  for (auto t : {"kp_enter", "", "space"}) EXPECT_FALSE(is_enter_key(t)) << t;
  for (auto t : {"spacebar", "space", "Return", "cmd+ "}) EXPECT_TRUE(is_enter_or_space_key(t)) << t;
  for (auto t : {"tab", ""}) EXPECT_FALSE(is_enter_or_space_key(t)) << t;
}

// With shift, "opt" or fn held, or no modifier, a single printable key counts as typing, and so do
// space, "+" and a tab character. Any chord in the second list, named keys like tab or enter,
// control bytes and "ab" are not typing.
TEST(IsTypingKey, Table) {
  for (auto t : {"a", "A", "shift+a", "\u00E9", "space", "shift+space", "+", "shift++", "opt+a", "fn+a", "\t"})
    EXPECT_TRUE(is_typing_key(t)) << t;
  for (auto t : {"cmd+a", "ctrl+c", "win+r", "alt+x", "Option+e", " CONTROL +v", "tab", "enter", "", "\x01",
                 "\xC2\x80", "ab"})
    EXPECT_FALSE(is_typing_key(t)) << t;
}

TEST(KeyComboFromHotkey, AliasesAndKey) {
  // A modifier symbol is mapped to its alias, so "⌘" becomes "cmd" and "⌥" becomes "option".
  auto combo = key_combo_from_hotkey(Json::parse(R"({"keys":["⌘","Shift","q"]})"));
  EXPECT_EQ(combo.key, "q");
  EXPECT_EQ(combo.modifiers, (std::vector<std::string>{"cmd", "shift"}));

  // The key is the last non-modifier: "q" before "cmd" is dropped and "w" is kept.
  combo = key_combo_from_hotkey(Json::parse(R"({"keys":["q","cmd","w"]})"));
  EXPECT_EQ(combo.key, "w");
  EXPECT_EQ(combo.modifiers, std::vector<std::string>{"cmd"});

  combo = key_combo_from_hotkey(Json::parse(R"({"keys":["cmd","shift"]})"));
  EXPECT_FALSE(combo.key);

  // Non-string entries are skipped, and the key is kept untrimmed as " Esc ".
  combo = key_combo_from_hotkey(Json::parse(R"({"keys":[1,true,"⌥"," Esc "]})"));
  EXPECT_EQ(combo.key, " Esc ");
  EXPECT_EQ(combo.modifiers, std::vector<std::string>{"option"});

  // `keys` given as a string rather than an array, or missing, gives no key.
  EXPECT_FALSE(key_combo_from_hotkey(Json::parse(R"({"keys":"cmd+q"})")).key);
  EXPECT_FALSE(key_combo_from_hotkey(Json::parse(R"({})")).key);
}

// Splitting at "+" finds the key even when written as the last piece after an empty one ("cmd++"
// gives "+"). When every piece is a modifier there is no key but the modifiers are kept, and a
// numeric key gives nothing.
TEST(KeyComboFromWrittenCombination, SplitsAtPlus) {
  // A combination written as one text is read as the combination it presses.
  auto combo = key_combo_from_press_key(Json::parse(R"({"key":"ctrl+cmd+q"})"));
  EXPECT_EQ(combo.key, "q");
  EXPECT_EQ(combo.modifiers, (std::vector<std::string>{"ctrl", "cmd"}));

  combo = key_combo_from_hotkey(Json::parse(R"({"keys":["shift+cmd+q"]})"));
  EXPECT_EQ(combo.key, "q");
  EXPECT_EQ(combo.modifiers, (std::vector<std::string>{"shift", "cmd"}));

  combo = key_combo_from_hotkey(Json::parse(R"({"keys":["ctrl+cmd","q"]})"));
  EXPECT_EQ(combo.key, "q");
  EXPECT_EQ(combo.modifiers, (std::vector<std::string>{"ctrl", "cmd"}));

  combo = key_combo_from_press_key(Json::parse(R"({"key":"shift+cmd"})"));
  EXPECT_FALSE(combo.key);
  EXPECT_EQ(combo.modifiers, (std::vector<std::string>{"shift", "cmd"}));

  combo = key_combo_from_press_key(Json::parse(R"({"key":"+"})"));
  EXPECT_EQ(combo.key, "+");
  EXPECT_TRUE(combo.modifiers.empty());

  combo = key_combo_from_press_key(Json::parse(R"({"key":" Q "})"));
  EXPECT_EQ(combo.key, " Q ");

  combo = key_combo_from_press_key(Json::parse(R"({"key":"cmd++"})"));
  EXPECT_EQ(combo.key, "+");
  EXPECT_EQ(combo.modifiers, std::vector<std::string>{"cmd"});

  EXPECT_FALSE(key_combo_from_press_key(Json::parse(R"({"key":5})")).key);
}

// Unknown names give nullopt: f13, "space bar", "é", a chord and "ab". "Backspace" maps to
// "delete", and a trailing line break is trimmed ("Q\n" gives "q").
TEST(CanonicalKeyName, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" q ", "q"},           {"+", "plus"},           {"\t", std::nullopt}, {"Esc", "escape"},
      {"Backspace", "delete"}, {"f12", "f12"},         {"f13", std::nullopt}, {"cmd+q", std::nullopt},
      {"space bar", std::nullopt}, {"-", "minus"},     {"`", "grave"},        {"\\", "backslash"},
      {"PageDown", "pagedown"}, {"ForwardDelete", "forwarddelete"}, {"\u00E9", std::nullopt},
      {"Q\n", "q"},           {"ab", std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(canonical_key_name(key), want) << key;
}

TEST(PasteKeysAndModifierAliases, Table) {
  // V with any Control or Command spelling pastes, and so does Shift with Insert. Plain V,
  // shift+v, alt+v, cmd+c, an empty key and Insert alone do not.
  for (auto t : {"cmd+v", "Cmd + V", "ctrl+v", "\u2318+v", "super+v", "meta+shift+v", "control+v", "shift+insert"})
    EXPECT_TRUE(is_paste_key(t)) << t;
  for (auto t : {"v", "shift+v", "alt+v", "cmd+c", "cmd+", "insert"}) EXPECT_FALSE(is_paste_key(t)) << t;
  EXPECT_EQ(modifier_alias(" \u2303 "), "ctrl");
  EXPECT_EQ(modifier_alias("Super"), "cmd");
  EXPECT_EQ(modifier_alias("opt"), "option");
  // "win" has no alias here, so `modifier_alias` returns nothing for it.
  EXPECT_FALSE(modifier_alias("win"));
}

TEST(CanonicalModifiers, FixedOrder) {
  // Duplicates are dropped and the order is always ctrl, option, shift, cmd, whatever order the
  // modifiers were given in.
  EXPECT_EQ(canonical_modifiers({"cmd", "ctrl", "cmd"}), "ctrl+cmd");
  EXPECT_EQ(canonical_modifiers({"shift"}), "shift");
  EXPECT_EQ(canonical_modifiers({}), "");
  EXPECT_EQ(canonical_modifiers({"cmd", "shift", "option", "ctrl"}), "ctrl+option+shift+cmd");
}

// The text the helper gets, built as the desktop engine builds it, so the floor judges the same.
TEST(DesktopPressText, AsTheEngineHandsItToTheHelper) {
  struct Row {
    std::string args;
    bool hotkey;
    std::optional<std::string> text;
  };
  // For `hotkey`, array entries are lower-cased and joined with "+", and non-strings are written
  // as their JSON text ("1+true+é"). An empty array or a non-array gives nothing. For `press_key`,
  // a string is lower-cased, an array becomes comma-joined text, a number becomes its text, and a
  // missing key gives nothing.
  const std::vector<Row> rows = {
      {R"({"keys":["Cmd","Option","Delete"]})", true, "cmd+option+delete"},
      {R"({"keys":["ctrl+ALT","F1"]})", true, "ctrl+alt+f1"},
      {R"({"keys":[1,true,"É"]})", true, "1+true+é"},
      {R"({"keys":[]})", true, std::nullopt},
      {R"({"keys":"ctrl+alt+delete"})", true, std::nullopt},
      {R"({"key":"Ctrl+Alt+Del"})", false, "ctrl+alt+del"},
      {R"({"key":["ctrl","alt","del"]})", false, "ctrl,alt,del"},
      {R"({"key":5})", false, "5"},
      {R"({})", false, std::nullopt},
  };
  // `row.hotkey` chooses which argument shape is read; the whole args text labels a failing row.
  for (const auto& row : rows) EXPECT_EQ(desktop_press_text(Json::parse(row.args), row.hotkey), row.text) << row.args;
}

}  // namespace
}  // namespace orv::computer::safety
