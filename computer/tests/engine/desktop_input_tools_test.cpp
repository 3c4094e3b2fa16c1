/*
 * Checks how the desktop engine turns click, scroll, press_key and hotkey arguments into helper
 * command lines, and which arguments it refuses before anything runs. Each test sets up the fake
 * desktop with desktop(), calls perform(), and compares the reply text with the argv the fake
 * helper recorded, read through s.runs() or argvs(). The cases in a table share one scenario, and
 * each check reads the last recorded argv. Targeting depends on windows_with_focus: one hidden and
 * one visible Mail window under the same pid, plus a focused Notes window.
 */
#include <gtest/gtest.h>

#include "desktop_fixture.h"

namespace orv::computer::engine {
namespace {

// Scroll targeting relies on w-3 being hidden, so a pid-600 scroll must pick the visible w-4
// instead. w-5 is the only focused window and is the fallback target for keys and scrolls.
Json windows_with_focus() {
  return Json::parse(R"([
    {"id": "w-3", "pid": 600, "app_name": "Mail", "visible": false, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}},
    {"id": "w-4", "pid": 600, "app_name": "Mail", "visible": true,
     "bounds": {"x": 100, "y": 200, "width": 301, "height": 99}},
    {"id": "w-5", "pid": 501, "app_name": "Notes", "visible": true, "is_focused": true,
     "bounds": {"x": 0, "y": 0, "width": 1000, "height": 800}}
  ])");
}

// Every case must fail with its exact sentence while the fake helper's run log stays empty, so all
// validation happens before any command line is built.
TEST_F(DesktopTest, AClickOrKeyPressWithoutATargetIsRefusedBeforeAnyHelperRuns) {
  desktop({{"windows", windows_with_focus()}});
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  // A click needs a token or two numeric coordinates; a lone x or y, or an x given as text or as
  // an array, all get this sentence.
  const std::string kClick = "Say where to click: give an element_token, or both x and y.";
  const std::string kKey = "Say which key to press.";
  // press_key and hotkey share one sentence for a missing, null or empty key, an empty keys list,
  // or a null inside the list. End and PageUp are refused by name with a suggested alternative
  // rather than passed to the helper.
  const Case cases[] = {
      {"click", Json::object(), kClick},
      {"click", Json{{"x", 10}}, kClick},
      {"click", Json{{"y", 10}}, kClick},
      {"click", Json{{"x", "left"}, {"y", 10}}, kClick},
      {"click", Json{{"x", Json::array()}, {"y", 10}}, kClick},
      {"scroll", Json{{"x", 10}}, "Say where to scroll: give both x and y."},
      {"press_key", Json::object(), kKey},
      {"press_key", Json{{"key", nullptr}}, kKey},
      {"press_key", Json{{"key", ""}}, kKey},
      {"hotkey", Json{{"keys", Json::array()}}, kKey},
      {"hotkey", Json{{"keys", {"cmd", nullptr}}}, kKey},
      // A combination that would start with "-" could be read as one of the helper's options.
      {"press_key", Json{{"key", "-"}}, "A key name can't begin with \"-\", so nothing was pressed."},
      {"hotkey", Json{{"keys", {"--headed", "a"}}}, "A key name can't begin with \"-\", so nothing was pressed."},
      {"hotkey", Json{{"keys", {"cmd", "End"}}},
       "This Mac's computer control has no end key to press. Press cmd+down to jump to the end, or scroll down."},
      {"press_key", Json{{"key", "PageUp"}}, "This Mac's computer control has no pageup key to press. Scroll up instead."},
  };
  for (const auto& c : cases) {
    ToolOutput out = perform(c.tool, c.args);
    EXPECT_TRUE(out.failed) << c.args.dump();
    EXPECT_EQ(out.text, c.text) << c.args.dump();
  }
  // A string where a keys array belongs is not a refused tool call but an engine error: perform
  // returns no value, and the error text names the field.
  auto bad = engine.perform("hotkey", Json{{"keys", "cmd+c"}}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "args.keys is not iterable");
  // This is checked once after all the cases, so any single case that reached the helper fails the
  // test.
  EXPECT_TRUE(s.runs().empty());
}

// Each hotkey case targets pid 501, which the apps list names Notes, so every press ends with
// --force --app Notes.
TEST_F(DesktopTest, KeyNamesAndWhereThePressGoes) {
  desktop({{"windows", windows_with_focus()}, {"apps", Json::parse(R"([{"pid": 501, "name": "Notes"}])")}});
  struct Case {
    Json keys;
    std::string combination;
  };
  // Names are lowercased and mapped to the helper's names: Esc becomes escape, ENTER return,
  // backspace delete, apostrophe quote. Plus becomes equal with shift put before it, but a shift
  // already earlier in the list is not repeated; a shift after it is kept, giving
  // shift+equal+shift. A bare "-" is accepted when it is not the first key.
  const Case cases[] = {
      {{"Esc"}, "escape"},
      {{"cmd", "Plus"}, "cmd+shift+equal"},
      {{"shift", "plus"}, "shift+equal"},
      {{"plus", "shift"}, "shift+equal+shift"},
      {{"cmd", "-"}, "cmd+-"},
      {{"ENTER", "backspace", "apostrophe", "bracketLeft", "bracketright"}, "return+delete+quote+leftbracket+rightbracket"},
      {{"Ä"}, "ä"},
  };
  for (const auto& c : cases) {
    ToolOutput out = perform("hotkey", Json{{"keys", c.keys}, {"pid", 501}});
    EXPECT_EQ(out.text, "Pressed.");
    EXPECT_EQ(argvs("press").back(), (Json{"press", c.combination, "--force", "--app", "Notes"})) << c.keys.dump();
  }
  // No app with that pid: the focused window; nothing focused: the frontmost app ("--headed").
  perform("press_key", Json{{"key", "a"}, {"pid", 999}});
  EXPECT_EQ(argvs("press").back(), Json::parse(R"(["press","a","--force","--window-id","w-5"])"));
  desktop({{"windows", Json::array()}});
  perform("press_key", Json{{"key", "a"}});
  // With no window to target, --headed goes before the verb and no target flag follows.
  EXPECT_EQ(argvs("press").back(), Json::parse(R"(["--headed","press","a","--force"])"));
  // The helper's own failure message is passed through as the tool's text.
  s.reply("press", failed_reply_of("KEY", "Unknown key."));
  ToolOutput failed = perform("press_key", Json{{"key", "zz"}});
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.text, "Unknown key.");
}

// The element token s00000001:1 resolves to the ref @e9 minted here, and clicks on it use the
// helper's click verbs with the session flag.
TEST_F(DesktopTest, ClickLines) {
  (void)mint_token(engine, "@e9");
  struct Case {
    Json args;
    Json argv;
    std::string text;
  };
  // Button names are case-sensitive, so Right falls back to a plain click. A count of 2.5 also
  // gives a single click, while a count of 2 gives a headed double-click that drops the right
  // button. For coordinates, 10.4 rounds to 10 and a null y becomes 0; the middle button and the
  // count go to mouse-click as flags.
  const Case cases[] = {
      {Json{{"element_token", "s00000001:1"}}, Json::parse(R"(["click","@e9","--session","orvanta"])"), "Clicked."},
      {Json{{"element_token", "s00000001:1"}, {"button", "right"}, {"delivery_mode", "foreground"}},
       Json::parse(R"(["--headed","right-click","@e9","--session","orvanta"])"), "Clicked."},
      {Json{{"element_token", "s00000001:1"}, {"button", "Right"}},
       Json::parse(R"(["click","@e9","--session","orvanta"])"), "Clicked."},
      {Json{{"element_token", "s00000001:1"}, {"count", 2.5}}, Json::parse(R"(["click","@e9","--session","orvanta"])"),
       "Clicked."},
      {Json{{"element_token", "s00000001:1"}, {"count", 2}, {"button", "right"}},
       Json::parse(R"(["--headed","double-click","@e9","--session","orvanta"])"), "Double-clicked."},
      {Json{{"x", 10.4}, {"y", nullptr}, {"count", 2}, {"button", "middle"}},
       Json::parse(R"(["--headed","mouse-click","--xy=10,0","--button","middle","--count","2"])"), "Clicked at 10, 0."},
  };
  for (const auto& c : cases) {
    ToolOutput out = perform("click", c.args);
    EXPECT_EQ(out.text, c.text) << c.args.dump();
    EXPECT_EQ(s.runs().back()["argv"], c.argv) << c.args.dump();
  }
}

// Coordinate scrolls become a headed mouse-wheel with the point as --x and --y. Up and left give
// positive deltas, down and right negative ones, and an unknown direction such as sideways is
// treated as down.
TEST_F(DesktopTest, ScrollLines) {
  desktop({{"windows", windows_with_focus()}});
  (void)mint_token(engine, "@e9");
  struct Case {
    Json args;
    Json argv;
  };
  // Without x and y the point is a window centre, rounded half up. w-4 at (100, 200) sized 301x99
  // gives (250.5, 249.5), so 251 and 250. With no pid, the focused w-5 gives (500, 400). The
  // default amount is 3.
  const Case cases[] = {
      {Json{{"x", 1}, {"y", 2}, {"direction", "up"}, {"amount", 5}},
       Json::parse(R"(["--headed","mouse-wheel","--x=1","--y=2","--dy","5"])")},
      {Json{{"x", 1}, {"y", 2}, {"direction", "down"}, {"amount", 5}},
       Json::parse(R"(["--headed","mouse-wheel","--x=1","--y=2","--dy","-5"])")},
      {Json{{"x", 1}, {"y", 2}, {"direction", "left"}, {"amount", 5}},
       Json::parse(R"(["--headed","mouse-wheel","--x=1","--y=2","--dx","5"])")},
      {Json{{"x", 1}, {"y", 2}, {"direction", "right"}, {"amount", 5}},
       Json::parse(R"(["--headed","mouse-wheel","--x=1","--y=2","--dx","-5"])")},
      {Json{{"x", 1}, {"y", 2}, {"direction", "sideways"}, {"amount", 5}},
       Json::parse(R"(["--headed","mouse-wheel","--x=1","--y=2","--dy","-5"])")},
      // Over the app's visible window (the hidden one of the same pid is skipped), its centre.
      {Json{{"pid", 600}}, Json::parse(R"(["--headed","mouse-wheel","--x=251","--y=250","--dy","-3"])")},
      {Json{{"pid", 12345}}, Json::parse(R"(["--headed","mouse-wheel","--x=500","--y=500","--dy","-3"])")},
      {Json::object(), Json::parse(R"(["--headed","mouse-wheel","--x=500","--y=400","--dy","-3"])")},
      {Json{{"element_token", "s00000001:1"}, {"direction", "up"}},
       Json::parse(R"(["scroll","@e9","--direction","up","--amount","3","--session","orvanta"])")},
  };
  for (const auto& c : cases) {
    ToolOutput out = perform("scroll", c.args);
    EXPECT_EQ(out.text, "Scrolled.") << c.args.dump();
    EXPECT_EQ(s.runs().back()["argv"], c.argv) << c.args.dump();
  }
  // The token s00000002:1 was never minted in this read, so it is refused with the stale-read
  // sentence.
  EXPECT_EQ(perform("scroll", Json{{"element_token", "s00000002:1"}}).text,
            "That control is from an old read of the window. Read the window again and use its new tokens.");
  // A scroll without coordinates has to list windows to find its point, so a failed listing fails
  // the scroll with the helper's message.
  s.reply("list-windows", failed_reply_of("BUSY", "Busy."));
  ToolOutput failed = perform("scroll", Json::object());
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.text, "Busy.");
  // Eight mouse-wheel runs means one for each coordinate case in the table; the token scroll, the
  // stale token and the failed listing added none.
  EXPECT_TRUE(argvs("mouse-wheel").size() == 8u);
}

}  // namespace
}  // namespace orv::computer::engine
