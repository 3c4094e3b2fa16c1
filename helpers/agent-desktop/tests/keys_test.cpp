// Key combinations as the service writes them, and the X keys the helper presses for them.
#include "keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace agent_desktop {
namespace {

struct ChordCase {
  const char* combination;
  std::vector<KeySymbol> keys;  // empty: refused
  const char* code = "";        // the failure's code when refused
  const char* text = "";        // the keys as a person reads them
};

TEST(Keys, MacChordsPressWhatTheyDoOnAMac) {
  const ChordCase cases[] = {
      // The command key is Control here, option is Alt.
      {"cmd+v", {XK_Control_L, XK_v}, "", "Ctrl+v"},
      {"command+shift+t", {XK_Control_L, XK_Shift_L, XK_t}, "", "Ctrl+Shift+t"},
      {"meta+l", {XK_Control_L, XK_l}},
      {"super+l", {XK_Control_L, XK_l}},
      {"ctrl+c", {XK_Control_L, XK_c}},
      {"option+f", {XK_Alt_L, XK_f}},
      {"alt+tab", {XK_Alt_L, XK_Tab}},
      // The Mac's signs for its modifiers, and the short spellings.
      {"⌘+⇧+z", {XK_Control_L, XK_Shift_L, XK_z}},
      {"⌃+⌥+x", {XK_Control_L, XK_Alt_L, XK_x}},
      {"ctl+opt+y", {XK_Control_L, XK_Alt_L, XK_y}},
      {"⌘+⌥+delete", {}, "REFUSED_KEY"},
      // Letters, blanks and case: parts are trimmed and lower-cased.
      {" Cmd + A ", {XK_Control_L, XK_a}},
      // The Mac's delete deletes backwards; its forward delete is Delete.
      {"delete", {XK_BackSpace}, "", "BackSpace"},
      {"backspace", {XK_BackSpace}},
      {"forwarddelete", {XK_Delete}},
      {"return", {XK_Return}},
      {"enter", {XK_Return}},
      {"escape", {XK_Escape}},
      {"esc", {XK_Escape}},
      {"space", {XK_space}},
      {"f5", {XK_F5}, "", "F5"},
      {"f24", {XK_F24}},
      {"shift+equal", {XK_Shift_L, XK_equal}},
      // The engine's spelling of the plus key, and a key given twice.
      {"shift+equal+shift", {XK_Shift_L, XK_equal}},
      {"leftbracket", {XK_bracketleft}},
      {"quote", {XK_apostrophe}},
      {"/", {XK_slash}},
      {"é", {XK_eacute}},
      {"✓", {0x01002713u}},
      {"volumeup", {XF86XK_AudioRaiseVolume}},
      // Refused: nothing that names no key.
      {"", {}, "BAD_KEY"},
      {"   ", {}, "BAD_KEY"},
      {"cmd+", {}, "BAD_KEY"},
      {"cmd++", {}, "BAD_KEY"},
      {"+", {}, "BAD_KEY"},
      {"cmd+frobnicate", {}, "BAD_KEY"},
      {"fn+f1", {}, "BAD_KEY"},
      {"win+l", {}, "BAD_KEY"},
      {"f0", {}, "BAD_KEY"},
      {"f25", {}, "BAD_KEY"},
      {"f05", {}, "BAD_KEY"},
      {"null", {}, "BAD_KEY"},
      {"undefined", {}, "BAD_KEY"},
      {"ab", {}, "BAD_KEY"},
      {"\x7f", {}, "BAD_KEY"},
      {"\xff", {}, "BAD_KEY"},
      // No power, sleep or log-out keys at all.
      {"power", {}, "BAD_KEY"},
      {"sleep", {}, "BAD_KEY"},
      {"eject", {}, "BAD_KEY"},
      {"logout", {}, "BAD_KEY"},
      {"suspend", {}, "BAD_KEY"},
      // Combinations that end or switch the session, judged after the mapping.
      {"ctrl+alt+backspace", {}, "REFUSED_KEY"},
      {"cmd+option+delete", {}, "REFUSED_KEY"},
      {"ctrl+alt+forwarddelete", {}, "REFUSED_KEY"},
      {"control+option+f1", {}, "REFUSED_KEY"},
      {"alt+ctrl+f12", {}, "REFUSED_KEY"},
      {"ctrl+shift+alt+f7", {}, "REFUSED_KEY"},
      // Near misses stay allowed.
      {"ctrl+alt+f13", {XK_Control_L, XK_Alt_L, XK_F13}},
      {"ctrl+alt+t", {XK_Control_L, XK_Alt_L, XK_t}},
      {"ctrl+backspace", {XK_Control_L, XK_BackSpace}},
      {"cmd+l", {XK_Control_L, XK_l}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("combination \"") + c.combination + "\"");
    auto chord = parse_chord(c.combination);
    if (c.keys.empty()) {
      ASSERT_FALSE(chord.has_value());
      EXPECT_EQ(chord.error().code, c.code);
      EXPECT_FALSE(chord.error().message.empty());
      continue;
    }
    ASSERT_TRUE(chord.has_value()) << chord.error().message;
    EXPECT_EQ(chord->keys, c.keys);
    if (*c.text != '\0') {
      EXPECT_EQ(chord->text, c.text);
    }
  }
}

TEST(Keys, RefusedCombinationsNameTheKeys) {
  auto chord = parse_chord("cmd+option+delete");
  ASSERT_FALSE(chord.has_value());
  EXPECT_NE(chord.error().message.find("Ctrl+Alt+BackSpace"), std::string::npos) << chord.error().message;
}

TEST(Keys, CharactersToType) {
  EXPECT_EQ(keysym_for_char(U'a'), KeySymbol{XK_a});
  EXPECT_EQ(keysym_for_char(U'A'), KeySymbol{XK_A});
  EXPECT_EQ(keysym_for_char(U' '), KeySymbol{XK_space});
  EXPECT_EQ(keysym_for_char(U'\n'), KeySymbol{XK_Return});
  EXPECT_EQ(keysym_for_char(U'\r'), KeySymbol{XK_Return});
  EXPECT_EQ(keysym_for_char(U'\t'), KeySymbol{XK_Tab});
  EXPECT_EQ(keysym_for_char(U'ü'), KeySymbol{XK_udiaeresis});
  EXPECT_EQ(keysym_for_char(U'你'), KeySymbol{0x01004F60u});
  EXPECT_EQ(keysym_for_char(U'😀'), KeySymbol{0x0101F600u});
  EXPECT_FALSE(keysym_for_char(U'\a').has_value());
  EXPECT_FALSE(keysym_for_char(U'\x7f').has_value());
  EXPECT_FALSE(keysym_for_char(U'\x85').has_value());
  EXPECT_FALSE(keysym_for_char(static_cast<char32_t>(0xD800)).has_value());
}

}  // namespace
}  // namespace agent_desktop
