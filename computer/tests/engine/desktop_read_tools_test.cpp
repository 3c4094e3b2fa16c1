/*
 * Checks the read-only desktop tools: listing apps and windows, screen size, the desktop picture
 * with its window list, and the focused element with its fingerprint. Each test feeds the fake
 * helper through desktop() and s.reply(), calls perform() or a listing function directly, and
 * checks the text, the structured JSON and the argv lines the fake recorded. After a failure,
 * window listings retry by app name, so several tests count list-windows and list-apps runs to pin
 * down that order. get_desktop_state also sets the scale that a later coordinate click is mapped
 * through.
 */
#include <gtest/gtest.h>

#include "orv/base64.h"
#include "common/image.h"
#include "desktop_fixture.h"
#include "engine/desktop_listings.h"
#include "engine/desktop_read_tools.h"

namespace orv::computer::engine {
namespace {

// Notes (pid 501) focused in the middle of three windows; one window not on screen.
Json three_windows() {
  // w-x has no bounds and a non-numeric id, so it covers a null window_id and a window dropped by
  // on-screen filters.
  return Json::parse(R"([
    {"id": "w-11", "pid": 600, "app_name": "Mail", "title": "Inbox", "visible": true, "is_focused": false,
     "bounds": {"x": 0, "y": 0, "width": 800, "height": 600}},
    {"id": "w-12", "pid": 501, "app_name": "Notes", "title": "Shopping", "visible": true, "is_focused": true,
     "bounds": {"x": 100, "y": 200, "width": 301, "height": 99}},
    {"id": "w-x", "pid": 700, "app_name": "Hidden", "visible": false, "is_focused": false}
  ])");
}

// A single primary display at the origin; the sizes are doubles so fractional widths can be
// tested.
Json display(double w, double h) {
  return Json::array({Json{{"is_primary", true}, {"bounds", {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}}}}});
}

// Tool names must match exactly, so Click and screenshot are as unknown as the empty name.
TEST_F(DesktopTest, UnknownToolsRunNothing) {
  for (std::string name : {"Click", "screenshot", ""}) {
    ToolOutput out = perform(name);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, name + " isn't available on this computer.");
  }
  // get_recording_state answers without the helper and ignores its arguments.
  ToolOutput recording = perform("get_recording_state", Json{{"anything", 1}});
  EXPECT_EQ(recording.text, "Recording is off.");
  EXPECT_EQ(recording.structured, Json::parse(R"({"enabled":false})"));
  // Neither the unknown tools nor the recording state started a helper run.
  EXPECT_TRUE(s.runs().empty());
}

TEST_F(DesktopTest, ListAppsDropsBackgroundAppsAndMarksTheFrontmost) {
  desktop({{"windows", three_windows()},
           {"apps", Json::parse(R"([
             {"pid": 501.0, "name": "Notes", "bundle_id": "com.example.notes", "presentation": "regular"},
             {"pid": 600, "name": "Mail", "frontmost": true},
             {"pid": 42, "name": "Agent", "presentation": "background"},
             {"name": "No pid"}
           ])")}});
  // Apps with background presentation are dropped, but an app without a pid is kept. frontmost is
  // set from the focused window's pid (501), so Notes is marked even though it was given as 501.0,
  // and Mail's own frontmost: true is overwritten.
  ToolOutput out = perform("list_apps");
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.text, "Notes, Mail, No pid");
  const Json& apps = (*out.structured)["apps"];
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0]["frontmost"], true);
  EXPECT_EQ(apps[1]["frontmost"], false);  // the helper's own mark is replaced
  EXPECT_EQ(apps[2]["frontmost"], false);
  EXPECT_EQ(apps[0]["bundle_id"], "com.example.notes");

  // No focused window: only the app without a pid counts as frontmost.
  Json windows = three_windows();
  windows[1]["is_focused"] = false;
  desktop({{"windows", windows}, {"apps", Json::parse(R"([{"pid": 501, "name": "Notes"}, {"name": "X"}])")}});
  out = perform("list_apps");
  EXPECT_EQ((*out.structured)["apps"][0]["frontmost"], false);
  EXPECT_EQ((*out.structured)["apps"][1]["frontmost"], true);
}

TEST_F(DesktopTest, ListWindowsZOrderIdsAndFilters) {
  desktop({{"windows", three_windows()}});
  // Each line reads "app: title (pid p, window n)", where n is the number after "w-". A missing
  // title leaves the field empty, and a non-numeric id prints null.
  ToolOutput out = perform("list_windows");
  EXPECT_EQ(out.text,
            "Mail: Inbox (pid 600, window 11)\nNotes: Shopping (pid 501, window 12)\nHidden:  (pid 700, window null)");
  const Json& w = (*out.structured)["windows"];
  ASSERT_EQ(w.size(), 3u);
  // z_index counts down from the window count in listing order (three windows give 3, 2, 1), but
  // the focused window gets count + 1 instead.
  EXPECT_EQ(w[0], Json::parse(R"({"pid":600,"window_id":11,"app_name":"Mail","title":"Inbox","is_on_screen":true,
                                  "layer":0,"z_index":3})"));
  EXPECT_EQ(w[1]["z_index"], 4);  // focused: count + 1
  EXPECT_EQ(w[2]["z_index"], 1);
  EXPECT_EQ(w[2]["window_id"], nullptr);

  struct Case {
    Json args;
    std::vector<std::string> apps;
  };
  // on_screen_only follows truthiness, so 0 keeps hidden windows while the text "false" filters
  // them. pid must be a number equal to a window's pid, so null and the text "501" match nothing.
  // app is compared case-insensitively, and an empty or non-text app applies no filter.
  const Case cases[] = {
      {Json{{"on_screen_only", true}}, {"Mail", "Notes"}},
      {Json{{"on_screen_only", 0}}, {"Mail", "Notes", "Hidden"}},
      {Json{{"on_screen_only", "false"}}, {"Mail", "Notes"}},  // a non-empty text is truthy
      {Json{{"pid", 501.0}}, {"Notes"}},
      {Json{{"pid", nullptr}}, {}},
      {Json{{"pid", "501"}}, {}},
      {Json{{"app", "nOTES"}}, {"Notes"}},
      {Json{{"app", ""}}, {"Mail", "Notes", "Hidden"}},
      {Json{{"app", 0}}, {"Mail", "Notes", "Hidden"}},
  };
  for (const auto& c : cases) {
    ToolOutput listed = perform("list_windows", c.args);
    std::vector<std::string> apps;
    for (const auto& item : (*listed.structured)["windows"]) apps.push_back(item["app_name"]);
    EXPECT_EQ(apps, c.apps) << c.args.dump();
  }
}

// Both listings fail, yet the tool reports E1, the first failure, as both its text and its code.
TEST_F(DesktopTest, AFailedWindowListingIsRetriedByAppNameAndReportsTheFirstFailure) {
  desktop({{"apps", Json::parse(R"([{"pid": 501, "name": "Notes"}, {"pid": 9}])")}});
  s.reply("list-windows", Json::array({failed_reply_of("E1", "The window server is busy."),
                                       failed_reply_of("E2", "Second failure.")}));
  ToolOutput out = perform("list_windows", Json{{"app", "Notes"}});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, "The window server is busy.");
  EXPECT_EQ(out.structured, Json::parse(R"({"code":"E1"})"));
  // The retry adds --app with the requested name; since the name was given, no list-apps run is
  // needed to find it.
  EXPECT_EQ(argvs("list-windows"),
            (std::vector<Json>{Json::parse(R"(["list-windows","--timeout-ms","10000"])"),
                               Json::parse(R"(["list-windows","--app","Notes","--timeout-ms","10000"])")}));
  EXPECT_TRUE(argvs("list-apps").empty());
}

TEST_F(DesktopTest, TheRetryNameComesFromThePidOnlyWithoutAnAppName) {
  desktop({{"apps", Json::parse(R"([{"pid": 9}, {"pid": 501, "name": "Notes"}])")}, {"windows", three_windows()}});
  // The plain listing fails; the retry by the pid's app succeeds.
  s.reply("list-windows", Json::array({failed_reply_of("E1", "Busy."), ok_reply(three_windows())}));
  // There is no app argument, so the name comes from list-apps: pid 9 has no name, and pid 501
  // gives Notes.
  ToolOutput out = perform("list_windows", Json{{"pid", 501}});
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(argvs("list-windows").back(), Json::parse(R"(["list-windows","--app","Notes","--timeout-ms","10000"])"));

  // The tool's empty "app" is no name: the pid's app is looked up, then retried.
  s.reply("list-windows", failed_reply_of("E1", "Busy."));
  std::size_t before = s.runs().size();
  out = perform("list_windows", Json{{"app", ""}, {"pid", 501}});
  EXPECT_TRUE(out.failed);
  // Each perform runs list-windows, list-apps, list-windows. The first three runs are the earlier
  // call, and the last three are this one, whose retry also fails.
  EXPECT_EQ(keys(), (std::vector<std::string>{"list-windows", "list-apps", "list-windows", "list-windows", "list-apps",
                                              "list-windows"}));
  // A hint whose name is there but empty doesn't fall back to the pid and makes no retry.
  before = s.runs().size();
  // list_windows is called directly here, with a hint built by name_else_pid, so it bypasses the
  // tool's argument handling.
  auto listed = list_windows(engine, WindowAppHint::name_else_pid("", Json(501)), {});
  EXPECT_FALSE(listed.has_value());
  EXPECT_EQ(s.runs().size(), before + 1);
  // A pid given as text looks nothing up.
  before = s.runs().size();
  out = perform("list_windows", Json{{"pid", "501"}});
  // One extra run means the plain listing ran alone, with no list-apps and no retry.
  EXPECT_EQ(s.runs().size(), before + 1);
}

TEST_F(DesktopTest, ScreenSize) {
  struct Case {
    Json displays;
    std::string text;
    Json structured;
  };
  // The first display with a truthy is_primary is used, so the text "false" wins over a later
  // true. Without one, or with a non-numeric width, the text reads undefinedxundefined and the
  // structured reply is empty. Sizes stay doubles, so 1512 is reported as 1512.0.
  const Case cases[] = {
      {display(1512, 982), "1512x982", Json::parse(R"({"width":1512.0,"height":982.0})")},
      {display(1512.5, 982), "1512.5x982", Json::parse(R"({"width":1512.5,"height":982.0})")},
      {Json::parse(R"([{"is_primary": false, "bounds": {"x":0,"y":0,"width":1,"height":1}}])"), "undefinedxundefined",
       Json::object()},
      {Json::parse(R"([{}, {"is_primary": "false", "bounds": {"x":0,"y":0,"width":800,"height":600}},
                       {"is_primary": true, "bounds": {"x":0,"y":0,"width":1,"height":1}}])"),
       "800x600", Json::parse(R"({"width":800.0,"height":600.0})")},
      {Json::parse(R"([{"is_primary": true, "bounds": {"x":0,"y":0,"width":"wide","height":1}}])"),
       "undefinedxundefined", Json::object()},
  };
  for (const auto& c : cases) {
    desktop({{"displays", c.displays}});
    ToolOutput out = perform("get_screen_size");
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.structured, c.structured);
    // Only the cases that succeed have a width whose float type can be checked.
    if (!c.structured.empty()) {
      EXPECT_TRUE(out.structured->at("width").is_number_float());
    }
  }
  // A helper failure is not masked: its message becomes the text.
  s.reply("list-displays", failed_reply_of("NO_DISPLAY", "No displays."));
  EXPECT_EQ(perform("get_screen_size").text, "No displays.");
}

// The display starts at (-100, 40), so mapping a click back must add that origin as well as scale.
TEST_F(DesktopTest, DesktopStateMapsAPictureClickBackToTheScreen) {
  desktop({{"displays", Json::parse(R"([{"is_primary": true,
                                         "bounds": {"x": -100, "y": 40, "width": 1440, "height": 900}}])")},
           {"pictures", {{"screen", {2880, 1800}}}},
           {"windows", three_windows()}});
  ToolOutput out = perform("get_desktop_state");
  ASSERT_FALSE(out.failed) << out.text;
  ASSERT_TRUE(out.image.has_value());
  // The 2880x1800 capture is fitted within the default limit of 1280, keeping its shape at
  // 1280x800.
  EXPECT_EQ(out.image->width, 1280u);
  EXPECT_EQ(out.image->height, 800u);
  // Fitted once, as the pixels the relay's picture job encodes.
  EXPECT_EQ(out.image->rgb_pixels.size(), std::size_t(1280) * 800 * 3);
  // Only visible windows appear; the hidden w-x is left out of both the text and the structured
  // list.
  EXPECT_EQ(out.text, "Mail: Inbox\nNotes: Shopping");
  EXPECT_EQ((*out.structured)["width"], 1280);
  EXPECT_EQ((*out.structured)["height"], 800);
  EXPECT_EQ((*out.structured)["windows"], Json::parse(R"([
      {"pid":600,"window_id":11,"app_name":"Mail","title":"Inbox"},
      {"pid":501,"window_id":12,"app_name":"Notes","title":"Shopping"}])"));
  EXPECT_EQ(argvs("screenshot")[0][0], "screenshot");
  EXPECT_EQ(argvs("screenshot")[0][1], "--screen");
  EXPECT_EQ(argvs("screenshot")[0][2], "0");

  // Scale 1440 / 1280 = 1.125: picture (640, 401) is screen (-100 + 720, 40 + 451.125) rounded.
  ToolOutput click = perform("click", Json{{"x", 640}, {"y", 401}});
  EXPECT_EQ(click.text, "Clicked at 620, 491.");
  EXPECT_EQ(argvs("mouse-click").back(),
            Json::parse(R"(["--headed","mouse-click","--xy=620,491","--button","left","--count","1"])"));
  // The capture's temporary folder, prefixed orv-shot-, is removed once the picture has been read.
  EXPECT_TRUE(leftover_folders("orv-shot-").empty());
}

TEST_F(DesktopTest, DesktopStatePictureSizeAndFailures) {
  desktop({{"displays", display(1440, 900)}, {"pictures", {{"screen", {1400, 875}}}}, {"windows", three_windows()}});
  struct Case {
    Json arg;
    std::uint32_t width;
  };
  // max_image_dimension accepts numeric text ("640") and drops fractions (800.7 gives 800). Zero,
  // non-numeric text and values above 1280 all give 1280, even though the 1400-pixel capture could
  // be larger.
  for (const Case& c : {Case{"640", 640}, Case{0, 1280}, Case{"abc", 1280}, Case{3000, 1280}, Case{800.7, 800}}) {
    ToolOutput out = perform("get_desktop_state", Json{{"max_image_dimension", c.arg}});
    ASSERT_TRUE(out.image.has_value()) << c.arg.dump();
    EXPECT_EQ(out.image->width, c.width) << c.arg.dump();
  }

  // The window list fails after the picture: the picture stands, with a note.
  s.reply("list-windows", failed_reply_of("BUSY", "The window server is busy.  "));
  ToolOutput partial = perform("get_desktop_state");
  EXPECT_FALSE(partial.failed);
  EXPECT_TRUE(partial.image.has_value());
  EXPECT_EQ(partial.text,
            "(The picture is current, but the list of open windows couldn't be read: The window server is busy. Ask "
            "for the windows again in a moment.)");
  EXPECT_EQ((*partial.structured)["windows_unavailable"], true);
  EXPECT_EQ((*partial.structured)["windows"], Json::array());

  // The picture fails (the reply says ok but no file was written): no window listing at all.
  std::size_t listings = argvs("list-windows").size();
  // An ok reply with a null payload writes no file, so the capture counts as failed.
  s.reply("screenshot", ok_reply(nullptr));
  ToolOutput none = perform("get_desktop_state");
  EXPECT_TRUE(none.failed);
  EXPECT_EQ(none.text, "The screen couldn't be captured. Screen Recording permission may be off.");
  // The listing count is unchanged: once the picture fails, the windows are not listed.
  EXPECT_EQ(argvs("list-windows").size(), listings);
  // Its private folder is gone too.
  auto shot = argvs("screenshot").back();
  // The last argv word is the output file; its parent is the private folder that must have been
  // deleted.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(shot.back().get<std::string>()).parent_path()));
  EXPECT_TRUE(leftover_folders("orv-shot-").empty());

  // No primary display: the helper's error, or the general sentence.
  desktop({{"displays", Json::array()}});
  EXPECT_EQ(perform("get_desktop_state").text, "That didn't work on this computer.");
}

// One focused field in w-12 whose states include the non-text 3, to check that only strings are
// kept; its subrole supplies field_type.
Json focus_scenario() {
  Json windows = three_windows();
  return {{"windows", windows},
          {"apps", Json::parse(R"([{"pid": 501, "name": "Notes", "bundle_id": "com.example.notes"}])")},
          {"focused", {{"w-12", Json::parse(R"([{"role": "textfield", "name": "Title", "ref_id": "@e4",
                                                  "subrole": "AXSearchField", "states": ["focused", 3, "editable"],
                                                  "bounds": {"x": 1, "y": 2, "width": 3, "height": 4}}])")}}}};
}

TEST_F(DesktopTest, FocusedElementAndItsFingerprint) {
  desktop(focus_scenario());
  ToolOutput out = perform("get_focused_element");
  ASSERT_FALSE(out.failed) << out.text;
  // The text gives the role, the quoted name and the owning app's name.
  EXPECT_EQ(out.text, "textfield \"Title\" in Notes");
  const Json& fp = *out.structured;
  EXPECT_EQ(fp["focused"]["field_type"], "AXSearchField");
  EXPECT_EQ(fp["focused"]["states"], Json::parse(R"(["focused","editable"])"));
  EXPECT_EQ(fp["window"]["bundle_id"], "com.example.notes");
  EXPECT_EQ(fp["window"]["window_id"], 12);
  // The fingerprint is the compact JSON of the whole reply minus the fingerprint field itself, so
  // any change to the focused or window data changes it.
  Json source = fp;
  source.erase("fingerprint");
  EXPECT_EQ(fp["fingerprint"], to_compact(source));
  // The --limit 2 lets a second match show up, and two matches fail in the next test.
  EXPECT_EQ(argvs("find")[0], Json::parse(R"(["find","--window-id","w-12","--state","focused=true","--limit","2",
                                               "--timeout-ms","10000","--session","orvanta"])"));
}

TEST_F(DesktopTest, FocusedElementWindowChoiceAndFailures) {
  Json scenario = focus_scenario();
  // w-11 gets a field with an empty name and a null type.
  scenario["focused"]["w-11"] = Json::parse(R"([{"role": "button", "name": "", "type": null, "subrole": "X"}])");
  desktop(scenario);
  // window_id 11 selects w-11 even though w-12 is the focused window.
  ToolOutput by_id = perform("get_focused_element", Json{{"window_id", 11}});
  EXPECT_EQ(by_id.text, "button \"\" in Mail");
  EXPECT_EQ((*by_id.structured)["focused"]["field_type"], nullptr);  // a present null type wins over subrole
  EXPECT_EQ((*by_id.structured)["window"]["bundle_id"], nullptr);     // Mail isn't in the app list

  // Two windows of one pid, neither focused: which one is unclear.
  scenario["windows"] = Json::parse(R"([{"id":"w-1","pid":501,"visible":true},{"id":"w-2","pid":501,"visible":true}])");
  desktop(scenario);
  const std::string kText = "This computer couldn't read which field has focus.";
  // With no focused window, a pid with two windows, a null window_id and no arguments at all fail
  // with the same sentence.
  for (const Json& args : {Json{{"pid", 501}}, Json{{"window_id", nullptr}}, Json::object()}) {
    ToolOutput out = perform("get_focused_element", args);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, kText) << args.dump();
  }
  // Exactly one window of the pid, not focused: that one.
  scenario["windows"] = Json::parse(R"([{"id":"w-12","pid":501,"visible":true}])");
  desktop(scenario);
  EXPECT_FALSE(perform("get_focused_element", Json{{"pid", 501}}).failed);

  // Two matches, none, or a truncated search.
  for (const Json& reply : {Json::parse(R"({"ok":true,"data":{"matches":[{},{}]}})"),
                            Json::parse(R"({"ok":true,"data":{"matches":[]}})"),
                            Json::parse(R"({"ok":true,"data":{"matches":[{}],"truncated":true}})")}) {
    s.reply("find", {{"stdout", reply.dump()}});
    EXPECT_EQ(perform("get_focused_element", Json{{"pid", 501}}).text, kText) << reply.dump();
  }
  // Only a boolean true marks truncation; the text "yes" is ignored and the single match is used.
  s.reply("find", {{"stdout", R"({"ok":true,"data":{"matches":[{"role":"r"}],"truncated":"yes"}})"}});
  EXPECT_FALSE(perform("get_focused_element", Json{{"pid", 501}}).failed);
}

}  // namespace
}  // namespace orv::computer::engine
