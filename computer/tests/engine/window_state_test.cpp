/*
 * Drives get_window_state and click through the desktop fixture against a scripted scenario, and
 * checks what reaches the helper and what comes back. A read turns the window's snapshot tree into
 * indented text and a structured element list. It gives each control a token made of s, the read
 * number in eight hex digits, a colon and an index. Later click calls resolve those tokens back to
 * the tree's ref_id, so each test reads before it acts. argvs returns the recorded helper
 * arguments for a given command.
 */
#include <gtest/gtest.h>

#include "desktop_fixture.h"

namespace orv::computer::engine {
namespace {

// @e1 appears twice. One field has a null name but a description and a value. One button's name is
// the number 0 and that button is disabled. Only the first Save lists an action.
Json notes_tree() {
  return Json::parse(R"({"role": "window", "name": "Shopping", "children": [
    {"role": "group", "children": [
      {"role": "button", "name": "Save", "ref_id": "@e1", "available_actions": ["press"]},
      {"role": "textfield", "name": null, "description": "Title", "value": "saved draft", "ref_id": "@e2",
       "states": ["focused"]},
      {"role": "button", "name": 0, "ref_id": "@e3", "states": ["disabled"]}
    ]},
    {"role": "button", "name": "Delete", "ref_id": "@e4"},
    {"role": "button", "name": "Save", "ref_id": "@e1"}
  ]})");
}

// The 1600 by 1200 picture is twice the size of the 800 by 600 window at 100, 50. Tool calls name
// the window by the number 7, and the helper receives w-7.
Json window_scenario() {
  return {{"windows", Json::parse(R"([{"id": "w-7", "pid": 501, "app_name": "Notes", "title": "Shopping",
                                       "visible": true, "is_focused": true,
                                       "bounds": {"x": 100, "y": 50, "width": 800, "height": 600}}])")},
          {"snapshots", {{"w-7", {{"app", "Notes"}, {"window", {{"title", "Shopping"}}}, {"tree", notes_tree()}}}}},
          {"pictures", {{"w-7", {1600, 1200}}}}};
}

TEST_F(DesktopTest, WindowStateTokensElementsTextAndPicture) {
  desktop(window_scenario());
  ToolOutput out = perform("get_window_state", Json{{"window_id", 7}, {"pid", 501}});
  ASSERT_FALSE(out.failed) << out.text;
  EXPECT_EQ(argvs("snapshot")[0], Json::parse(R"(["snapshot","--window-id","w-7","--session","orvanta"])"));
  // Tokens follow ref_id, so the second Save reuses index 1. The field with a null name shows only
  // its value after a colon, and the button named 0 shows no name at all.
  EXPECT_EQ(out.text,
            "- window \"Shopping\"\n"
            "  - button \"Save\" [s00000001:1]\n"
            "  - textfield [s00000001:2]: saved draft\n"
            "  - button [s00000001:3]\n"
            "  - button \"Delete\" [s00000001:4]\n"
            "  - button \"Save\" [s00000001:1]");
  const Json& st = *out.structured;
  EXPECT_EQ(st["app_name"], "Notes");
  EXPECT_EQ(st["window_title"], "Shopping");
  EXPECT_EQ(st["window_id"], 7);
  EXPECT_EQ(st["pid"], 501);
  EXPECT_EQ(st["snapshot_id"], "s1");
  EXPECT_FALSE(st.contains("screenshot_unavailable"));
  ASSERT_EQ(st["elements"].size(), 5u);  // @e1 is met twice
  EXPECT_EQ(st["elements"][0], Json::parse(R"({"element_index":0,"element_token":"s00000001:1","role":"button",
                                               "label":"Save","actions":["press"]})"));
  // The null name falls back to the description. The number 0 becomes the label 0. The disabled
  // button lists no actions.
  EXPECT_EQ(st["elements"][1]["label"], "Title");
  EXPECT_EQ(st["elements"][1]["value"], "saved draft");
  EXPECT_EQ(st["elements"][2]["label"], "0");
  EXPECT_EQ(st["elements"][2]["enabled"], false);
  EXPECT_EQ(st["elements"][2]["actions"], Json::array());

  ASSERT_TRUE(out.image.has_value());
  // The picture comes back at 1280 by 960, which keeps its 4:3 shape, and the point clicks below
  // map from that size.
  EXPECT_EQ(out.image->width, 1280u);
  EXPECT_EQ(out.image->height, 960u);
  EXPECT_EQ(argvs("screenshot")[0][1], "--window-id");
  EXPECT_EQ(argvs("screenshot")[0][2], "w-7");
  EXPECT_EQ(argvs("list-windows")[0], Json::parse(R"(["list-windows","--timeout-ms","10000"])"));

  // A following step uses the tokens: a click on the control, and at a point of the picture
  // (scale 800 / 1280 = 0.625 from the window's corner at 100, 50).
  ToolOutput click = perform("click", Json{{"element_token", "s00000001:4"}});
  EXPECT_EQ(click.text, "Clicked.");
  EXPECT_EQ(argvs("click").back(), Json::parse(R"(["click","@e4","--session","orvanta"])"));
  // y arrives as text and is still read as 20. Traced: 10 times 0.625 is 6.25, and adding 100
  // gives 106.25, shown as 106. For y, 20 times 0.625 is 12.5, and adding 50 gives 62.5, shown as
  // 63.
  ToolOutput point = perform("click", Json{{"window_id", 7}, {"x", 10}, {"y", "20"}, {"button", "Right"}});
  EXPECT_EQ(point.text, "Clicked at 106, 63.");
  EXPECT_EQ(argvs("mouse-click").back(),
            Json::parse(R"(["--headed","mouse-click","--xy=106,63","--button","Right","--count","1"])"));

  // A second read: new tokens, the first read's still good.
  ToolOutput again = perform("get_window_state", Json{{"window_id", 7}, {"include_screenshot", false}});
  EXPECT_EQ((*again.structured)["snapshot_id"], "s2");
  EXPECT_EQ((*again.structured)["elements"][0]["element_token"], "s00000002:1");
  EXPECT_FALSE(again.image.has_value());
  EXPECT_EQ(again.text.find("No picture"), std::string::npos);
  // A token from the first read still resolves after the second read. The count text " 2 " is
  // taken as 2, which makes this a double-click on @e2.
  EXPECT_EQ(perform("click", Json{{"element_token", "s00000001:2"}, {"count", " 2 "}}).text, "Double-clicked.");
  EXPECT_EQ(argvs("double-click").back(), Json::parse(R"(["--headed","double-click","@e2","--session","orvanta"])"));

  // A token never given: nothing runs.
  std::size_t runs = s.runs().size();
  // s00000009 names a ninth read, but only two reads have happened.
  ToolOutput stale = perform("click", Json{{"element_token", "s00000009:1"}});
  EXPECT_TRUE(stale.failed);
  EXPECT_EQ(stale.text, "That control is from an old read of the window. Read the window again and use its new tokens.");
  EXPECT_EQ(s.runs().size(), runs);
  // No folder with the orv-shot- prefix may remain after the reads and clicks.
  EXPECT_TRUE(leftover_folders("orv-shot-").empty());
}

TEST_F(DesktopTest, WindowStateElementCapsAndQuery) {
  Json tree = {{"role", "list"}, {"children", Json::array()}};
  for (int i = 1; i <= 700; ++i) {
    tree["children"].push_back({{"role", "row"}, {"name", "Row " + std::to_string(i)}, {"ref_id", "r" + std::to_string(i)}});
  }
  Json scenario = window_scenario();
  scenario["snapshots"]["w-7"]["tree"] = tree;
  desktop(scenario);
  struct Case {
    Json max;
    std::size_t count;
  };
  // The expected counts show how max_elements is read. A missing value, 0 and non-numeric text all
  // give the default of 600. Numeric text is parsed, and 2.9 is cut to 2. Values above 600 are
  // held at 600, and true counts as 1. A negative number leaves that many off the 700 rows, so -3
  // gives 697 and -800 gives 0.
  const Case cases[] = {{Json(), 600}, {0, 600}, {"abc", 600}, {5, 5}, {"12", 12}, {2.9, 2},
                        {1000, 600}, {-3, 697}, {true, 1}, {-800, 0}};
  for (const auto& c : cases) {
    Json args = {{"window_id", 7}, {"include_screenshot", false}};
    if (!c.max.is_null()) args["max_elements"] = c.max;
    ToolOutput out = perform("get_window_state", args);
    EXPECT_EQ((*out.structured)["elements"].size(), c.count) << c.max.dump();
  }

  // A query keeps matching names and values, ignoring case; the text still shows every row,
  // the rows not listed numbered after the listed ones.
  ToolOutput q = perform("get_window_state", Json{{"window_id", 7}, {"include_screenshot", false}, {"query", "ROW 70"}});
  const Json& el = (*q.structured)["elements"];
  ASSERT_EQ(el.size(), 2u);
  EXPECT_EQ(el[0]["label"], "Row 70");
  EXPECT_EQ(el[1]["label"], "Row 700");
  // The ten reads in the loop were s1 to s10, so this one is s11, and 11 is b in the tokens' hex
  // prefix.
  EXPECT_EQ((*q.structured)["snapshot_id"], "s11");
  // Row 70 and Row 700 take indexes 1 and 2, and the unlisted rows continue from 3, so Row 1 gets
  // 3.
  EXPECT_NE(q.text.find("- row \"Row 70\" [s0000000b:1]"), std::string::npos);
  EXPECT_NE(q.text.find("- row \"Row 1\" [s0000000b:3]"), std::string::npos);
}

TEST_F(DesktopTest, WindowStateTextIsCutAndPictureFailuresAreNoted) {
  Json tree = {{"role", "list"}, {"children", Json::array()}};
  // 500 rows of 150 characters come to more than 75000 characters, so the text is cut, to exactly
  // 40000.
  for (int i = 0; i < 500; ++i) tree["children"].push_back({{"role", "text"}, {"value", std::string(150, 'v')}});
  Json scenario = window_scenario();
  scenario["snapshots"]["w-7"]["tree"] = tree;
  desktop(scenario);
  ToolOutput big = perform("get_window_state", Json{{"window_id", 7}, {"include_screenshot", false}});
  EXPECT_EQ(big.text.size(), 40000u);

  scenario["snapshots"]["w-7"]["tree"] = Json::parse(R"({"role":"button","name":"OK","ref_id":"@e1"})");
  // w-8 has a snapshot but no entry in the window list, while w-9 is listed without bounds.
  scenario["snapshots"]["w-8"] = scenario["snapshots"]["w-7"];
  scenario["windows"].push_back(Json::parse(R"({"id":"w-9","pid":1,"visible":true})"));
  scenario["snapshots"]["w-9"] = scenario["snapshots"]["w-7"];
  desktop(scenario);
  struct Case {
    Json window_id;
    std::string reason;
  };
  const Case cases[] = {
      {8, "this window wasn't in the Mac's window list"},
      {9, "this window wasn't in the Mac's window list"},  // listed without bounds
  };
  for (const auto& c : cases) {
    std::size_t shots = argvs("screenshot").size();
    ToolOutput out = perform("get_window_state", Json{{"window_id", c.window_id}});
    EXPECT_FALSE(out.failed);
    EXPECT_FALSE(out.image.has_value());
    EXPECT_TRUE(out.text.ends_with("(No picture this time: " + c.reason +
                                   ". The controls above are current; read the window again for a picture.)"))
        << out.text;
    EXPECT_EQ((*out.structured)["screenshot_unavailable"], true);
    EXPECT_EQ(argvs("screenshot").size(), shots);  // no picture attempted
  }
  s.reply("screenshot", failed_reply_of("CAPTURE", "No."));
  ToolOutput shot_failed = perform("get_window_state", Json{{"window_id", 7}});
  EXPECT_TRUE(shot_failed.text.find("\n\n(No picture this time: the screenshot couldn't be taken.") != std::string::npos);
  s.reply("list-windows", failed_reply_of("BUSY", "Window server busy."));
  ToolOutput list_failed = perform("get_window_state", Json{{"window_id", 7}});
  EXPECT_NE(list_failed.text.find("the Mac's window list didn't answer (Window server busy)"), std::string::npos);
  // The failed listing was retried by the snapshot's app name.
  EXPECT_EQ(argvs("list-windows").back(), Json::parse(R"(["list-windows","--app","Notes","--timeout-ms","10000"])"));

  // A failed snapshot: the helper's error, and no read is counted.
  s.reply("snapshot", failed_reply_of("WINDOW_GONE", "That window closed."));
  ToolOutput gone = perform("get_window_state", Json{{"window_id", 7}});
  EXPECT_TRUE(gone.failed);
  EXPECT_EQ(gone.text, "That window closed.");
  // Five reads returned: the large one, the w-8 and w-9 reads, the failed screenshot and the
  // failed listing. The failed snapshot adds nothing to the counter.
  EXPECT_EQ(engine.state().state.read_counter, 5u);
  EXPECT_TRUE(leftover_folders("orv-shot-").empty());
}

}  // namespace
}  // namespace orv::computer::engine
