// The floor's verdict on key steps as this desktop's helper presses them: the Mac chords the
// service writes are mapped (cmd, command, meta, super to Control; option, alt to Alt) before the
// desktop's own refused combinations are looked up.
#ifdef __linux__

#include <gtest/gtest.h>

#include "safety/floor.h"

namespace orv::computer::safety {
namespace {

std::optional<std::string> floor_of(Tool tool, Json args) {
  ElementTable table;
  return check_floor(table, ToolCall{tool, std::move(args)});
}

Json press(const std::string& key) { return Json{{"key", key}}; }
Json hotkey(std::vector<Json> keys) { return Json{{"keys", Json(std::move(keys))}}; }

TEST(FloorOnThisDesktop, ChordsAsTheHelperPressesThem) {
  struct Row {
    Tool tool;
    Json args;
    std::optional<std::string> action;
  };
  const std::vector<Row> rows = {
      // Control+Alt+BackSpace ends the X session: every spelling that presses it.
      {Tool::Hotkey, hotkey({"cmd", "ctrl", "option", "backspace"}), "log out"},
      {Tool::PressKey, press("cmd+ctrl+alt+BackSpace"), "log out"},
      {Tool::PressKey, press("meta+ctrl+opt+bksp"), "log out"},
      {Tool::PressKey, press("Control_L+Alt_R+BackSpace"), "log out"},
      {Tool::PressKey, press("lctrl + ralt + backspace"), "log out"},
      // Control+Alt+Delete, however it is written.
      {Tool::PressKey, press("ctrl+alt+del"), "secure attention"},
      {Tool::PressKey, press("CTRL+ALT+DEL"), "secure attention"},
      {Tool::PressKey, press("control+option+backspace"), "secure attention"},  // the Mac row
      {Tool::Hotkey, hotkey({"cmd", "option", "forwarddelete"}), "secure attention"},
      {Tool::Hotkey, hotkey({"super", "alt", "KP_Delete"}), "secure attention"},
      {Tool::Hotkey, hotkey({"cmd", "option", "delete"}), "delete immediately"},  // the Mac row comes first
      // Control+Alt with a function key leaves the desktop for a console.
      {Tool::PressKey, press("ctrl+alt+f1"), "secure attention"},
      {Tool::PressKey, press("Ctrl+Alt+F12"), "secure attention"},
      {Tool::Hotkey, hotkey({"cmd", "option", "f3"}), "secure attention"},
      {Tool::Hotkey, hotkey({"\u2318", "\u2325", "F7"}), "secure attention"},
      {Tool::PressKey, press("shift+ctrl+alt+f2"), "secure attention"},  // more modifiers held
      {Tool::PressKey, press("f2+ctrl+alt"), "secure attention"},        // the key written first
      {Tool::Hotkey, hotkey({"ctrl+alt", "f4"}), "secure attention"},
      // Locking, and KDE's shut down and restart without confirmation.
      {Tool::Hotkey, hotkey({"cmd", "option", "l"}), "lock screen"},
      {Tool::PressKey, press("ctrl+alt+shift+l"), "lock screen"},
      {Tool::Hotkey, hotkey({"ctrl", "alt", "shift", "pagedown"}), "shut down"},
      {Tool::PressKey, press("cmd+option+shift+Page_Down"), "shut down"},
      {Tool::PressKey, press("cmd+option+shift+next"), "shut down"},
      {Tool::PressKey, press("ctrl+alt+shift+pageup"), "restart"},
      {Tool::PressKey, press("ctrl+alt+shift+Prior"), "restart"},
      // The machine's own keys, alone or with modifiers, in their X names and plain.
      {Tool::PressKey, press("XF86PowerOff"), "shut down"},
      {Tool::PressKey, press("xf86_power_off"), "shut down"},
      {Tool::PressKey, press("XF86PowerDown"), "shut down"},
      {Tool::PressKey, press("power"), "sleep"},  // the Mac row
      {Tool::PressKey, press("shift+power"), "sleep"},
      {Tool::PressKey, press("XF86Sleep"), "sleep"},
      {Tool::PressKey, press("sleep"), "sleep"},
      {Tool::Hotkey, hotkey({"cmd", "XF86Suspend"}), "sleep"},
      {Tool::PressKey, press("hibernate"), "sleep"},
      {Tool::PressKey, press("XF86Standby"), "sleep"},
      {Tool::PressKey, press("XF86LogOff"), "log out"},
      {Tool::PressKey, press("logout"), "log out"},
      {Tool::PressKey, press("XF86ScreenSaver"), "lock screen"},
      {Tool::PressKey, press("Terminate_Server"), "log out"},
      {Tool::PressKey, press("XF86_Switch_VT_1"), "secure attention"},
      {Tool::PressKey, press("xf86switchvt12"), "secure attention"},
      // Ordinary chords stay allowed once mapped.
      {Tool::Hotkey, hotkey({"cmd", "l"}), std::nullopt},
      {Tool::PressKey, press("cmd+l"), std::nullopt},
      {Tool::PressKey, press("cmd+option+i"), std::nullopt},
      {Tool::PressKey, press("ctrl+alt+t"), std::nullopt},
      {Tool::PressKey, press("ctrl+alt+pagedown"), std::nullopt},
      {Tool::PressKey, press("ctrl+delete"), std::nullopt},
      {Tool::PressKey, press("alt+backspace"), std::nullopt},
      {Tool::PressKey, press("cmd+backspace"), std::nullopt},
      {Tool::PressKey, press("shift+alt+f1"), std::nullopt},
      {Tool::PressKey, press("alt+f4"), std::nullopt},
      {Tool::PressKey, press("ctrl+alt+f13"), std::nullopt},
      {Tool::PressKey, press("ctrl+alt+f0"), std::nullopt},
      {Tool::PressKey, press("XF86_Switch_VT_13"), std::nullopt},
      {Tool::PressKey, press("f1"), std::nullopt},
      {Tool::PressKey, press("powerpoint"), std::nullopt},
      {Tool::Hotkey, hotkey({"cmd", "v"}), std::nullopt},
      {Tool::Hotkey, hotkey({"ctrl", "alt", 1}), std::nullopt},
      {Tool::PressKey, Json{{"key", 5}}, std::nullopt},
      {Tool::Hotkey, Json{{"keys", "ctrl+alt+delete"}}, std::nullopt},  // no array: the engine presses nothing
  };
  for (const auto& row : rows) {
    auto want = row.action ? std::optional("That shortcut would " + *row.action + ", which orvants never do.")
                           : std::nullopt;
    EXPECT_EQ(floor_of(row.tool, row.args), want) << row.args.dump();
  }
}

// What the guard asks of a press, read as the helper reads key names: Enter (Return and the
// keypad's Enter), and a paste (Control before V, Shift before Insert, which help also names).
TEST(KeysOnThisDesktop, EnterAndPasteAsTheHelperPressesThem) {
  struct Row {
    std::string combination;
    bool enter, paste;
  };
  const std::vector<Row> rows = {
      {"return", true, false},      {" KeypadEnter ", true, false}, {"cmd+numpadenter", true, false},
      {"cmd+v", false, true},       {"\u2318+V", false, true},       {"meta+shift+v", false, true},
      {"shift+help", false, true},  {"shift+insert", false, true},  {"v+ctrl", false, false},
      {"ctrl+insert", false, false}, {"help", false, false},        {"kp_enter", false, false},
  };
  for (const auto& row : rows) {
    const PressedKeys keys = pressed_keys(row.combination);
    EXPECT_EQ(keys.enter, row.enter) << row.combination;
    EXPECT_EQ(keys.paste, row.paste) << row.combination;
  }
  EXPECT_TRUE(click_pastes(" Middle"));
  EXPECT_FALSE(click_pastes("left"));
  EXPECT_FALSE(click_pastes("right"));
}

// The helper presses the middle button for "middle" and for "center", in any case: either pastes.
TEST(KeysOnThisDesktop, TheMiddleButtonByEitherOfTheHelpersNames) {
  for (const std::string_view button : {"middle", "center", "Center", "CENTER", "Middle"})
    EXPECT_TRUE(click_pastes(button)) << button;
  for (const std::string_view button : {"left", "right", "centre", "button2", "", "middle-ish"})
    EXPECT_FALSE(click_pastes(button)) << button;
}

}  // namespace
}  // namespace orv::computer::safety

#endif  // __linux__
