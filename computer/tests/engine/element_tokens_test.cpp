/*
 * Exercises the element-token layer and the tree-text renderer: begin_window_read opens a numbered
 * read, lookup_element_token mints "s<read id as eight hex digits>:<n>" tokens into a shared
 * store, and resolve_token maps a tool argument back to its ref. The store is bounded and drops
 * its oldest tokens first, so the tests count exact insertions to find where that starts. Further
 * tests cover trailing_number, picture-to-screen point conversion, window list parsing, the
 * command argument builders, the rendered tree lines and the focus fingerprint.
 */
#include "engine/element_tokens.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/tree_text.h"

namespace orv::computer::engine {
namespace {

TEST(ElementTokens, FormAndReadIds) {
  AgentDesktopState state;
  // The first read gets id 1, and within a read each new ref takes the next number from 1; asking
  // for a ref again returns its earlier token.
  ReadTokens first = begin_window_read(state);
  EXPECT_EQ(lookup_element_token(first, "ref-a", state.token_store), "s00000001:1");
  EXPECT_EQ(lookup_element_token(first, "ref-b", state.token_store), "s00000001:2");
  EXPECT_EQ(lookup_element_token(first, "ref-a", state.token_store), "s00000001:1");  // same element, same token

  // The next read takes read_counter plus one, so 41 gives read id 42, printed as 0000002a; x and
  // y take :1 and :2, leaving :3 for z.
  state.read_counter = 41;
  ReadTokens r42 = begin_window_read(state);
  EXPECT_EQ(r42.read_id, 42u);
  (void)lookup_element_token(r42, "x", state.token_store);
  (void)lookup_element_token(r42, "y", state.token_store);
  EXPECT_EQ(lookup_element_token(r42, "z", state.token_store), "s0000002a:3");

  // The counter wraps: 4294967295 plus one is 0, so the read id prints as s00000000.
  state.read_counter = 4294967295u;
  ReadTokens wrapped = begin_window_read(state);
  EXPECT_EQ(lookup_element_token(wrapped, "ref-a", state.token_store), "s00000000:1");
}

TEST(ElementTokens, OldTokensKeepResolvingUntilPushedOut) {
  EngineState es;
  ReadTokens r1 = begin_window_read(es.state);
  std::string old_token = lookup_element_token(r1, "ref-a", es.state.token_store);
  ReadTokens r2 = begin_window_read(es.state);
  std::string new_token = lookup_element_token(r2, "ref-a", es.state.token_store);
  EXPECT_NE(old_token, new_token);
  Json old_json(old_token), new_json(new_token);
  EXPECT_EQ(resolve_token(es, &old_json), "ref-a");
  EXPECT_EQ(resolve_token(es, &new_json), "ref-a");

  // 5000 more tokens push the first two out, one by one.
  ReadTokens r3 = begin_window_read(es.state);
  // Two tokens plus 4999 more make 5001, one past a 5000-token limit, so only the oldest,
  // old_token, is pushed out; the next one pushes out new_token.
  for (int i = 0; i < 4999; ++i) (void)lookup_element_token(r3, "n" + std::to_string(i), es.state.token_store);
  EXPECT_FALSE(resolve_token(es, &old_json).has_value());
  EXPECT_EQ(resolve_token(es, &new_json), "ref-a");
  (void)lookup_element_token(r3, "last", es.state.token_store);
  EXPECT_FALSE(resolve_token(es, &new_json).has_value());
  EXPECT_EQ(es.state.token_store.refs.size(), kTokenStoreLimit);
  EXPECT_EQ(es.state.token_store.order.size(), kTokenStoreLimit);
  // r3 is read 3 and minted n0 to n4998 as :1 to :4999, so "last" is :5000.
  Json newest("s00000003:5000");
  EXPECT_EQ(resolve_token(es, &newest), "last");
}

TEST(ElementTokens, AReusedTokenAfterTheCounterWrapsKeepsItsPlace) {
  AgentDesktopState state;
  ReadTokens a = begin_window_read(state);  // read id 1
  (void)lookup_element_token(a, "old", state.token_store);
  ReadTokens b = begin_window_read(state);
  (void)lookup_element_token(b, "other", state.token_store);
  // Resetting the counter makes the next read reuse id 1, so "new" is given the token "old"
  // already holds.
  state.read_counter = 0;
  ReadTokens again = begin_window_read(state);  // read id 1 again
  EXPECT_EQ(lookup_element_token(again, "new", state.token_store), "s00000001:1");
  // The reused token is remapped in place: refs now points it to "new", and order keeps it first
  // instead of moving it behind s00000002:1, so it is still the first to be pushed out.
  EXPECT_EQ(state.token_store.refs.at("s00000001:1"), "new");
  EXPECT_EQ(state.token_store.order, (std::deque<std::string>{"s00000001:1", "s00000002:1"}));
}

TEST(ElementTokens, ResolvingUsesTheTextFormOfTheValue) {
  EngineState es;
  // Tokens are looked up by the argument's text form: the number 5 becomes "5" and an array's
  // strings join with commas into "s1,2".
  es.state.token_store.refs = {{"5", "five"}, {"s1,2", "list"}};
  Json number(5), list = Json::parse(R"(["s1","2"])"), unknown("s00000009:1");
  EXPECT_EQ(resolve_token(es, &number), "five");
  EXPECT_EQ(resolve_token(es, &list), "list");
  EXPECT_FALSE(resolve_token(es, &unknown).has_value());
  // stale_token_message is a failed reply carrying text only, with no structured part.
  ToolOutput stale = stale_token_message();
  EXPECT_EQ(stale.text.size(), 93u);
  EXPECT_TRUE(stale.failed);
  EXPECT_FALSE(stale.structured.has_value());
}

TEST(ElementTokens, TrailingNumber) {
  // trailing_number reads the run of digits at the end of the text, so leading zeros drop and a
  // name with no final digits gives null.
  EXPECT_EQ(trailing_number("w-17"), Json(17));
  EXPECT_EQ(trailing_number("s0000002a:3"), Json(3));
  EXPECT_EQ(trailing_number("007"), Json(7));
  EXPECT_EQ(trailing_number("window"), Json(nullptr));
  EXPECT_EQ(trailing_number(""), Json(nullptr));
  // The largest uint64 value is accepted; one more overflows and gives null rather than wrapping.
  EXPECT_EQ(trailing_number("x18446744073709551615"), Json(18446744073709551615ull));
  EXPECT_EQ(trailing_number("x18446744073709551616"), Json(nullptr));
  EXPECT_EQ(trailing_number("x\u0663"), Json(nullptr));  // an Arabic-Indic digit stops the walk
}

TEST(ElementTokens, PictureToScreenPoints) {
  EngineState es;
  es.state.window_frames["w-17"] = WindowFrame{100, 50, 0.5};
  // With frame {100, 50, 0.5}, x is 300 * 0.5 + 100 = 250 and y is 201 * 0.5 + 50 = 150.5, rounded
  // to 151.
  ScreenPoint p = parse_window_ref(es, Json::parse(R"({"window_id":17,"x":300,"y":201})"));
  EXPECT_EQ(p.x, 250);
  EXPECT_EQ(p.y, 151);

  struct Case {
    Json x;
    double expected;
  };
  // Window 99 has no frame and there is no screen frame yet, so x passes through unscaled; strings
  // are trimmed and parsed, the empty string and null give 0, true gives 1, and halves round
  // upward, so -2.5 gives -2.
  const Case cases[] = {{10.5, 11}, {"7", 7}, {" 7.5e1 ", 75}, {"", 0}, {true, 1}, {nullptr, 0}, {-2.5, -2}};
  for (const auto& c : cases) {
    Json args = {{"window_id", 99}, {"x", c.x}, {"y", 0}};
    EXPECT_EQ(parse_window_ref(es, args).x, c.expected) << c.x.dump();
  }
  // Text that is not a number, arrays, objects and a missing x all give NaN rather than 0.
  for (Json bad : {Json("abc"), Json::array(), Json::object()}) {
    EXPECT_TRUE(std::isnan(parse_window_ref(es, Json{{"x", bad}, {"y", 1}}).x)) << bad.dump();
  }
  EXPECT_TRUE(std::isnan(parse_window_ref(es, Json{{"y", 1}}).x));

  // An unknown window falls back to the screen's frame once there is one.
  es.state.window_frames["screen"] = WindowFrame{0, 0, 2};
  // With a screen frame of scale 2, the unknown window w9 maps x 3 to 6.
  EXPECT_EQ(parse_window_ref(es, Json::parse(R"({"window_id":"w9","x":3,"y":4})")).x, 6);
}

TEST(ElementTokens, WindowListAndBounds) {
  // A value that is not an array gives no windows.
  EXPECT_TRUE(parse_window_list(Json::parse(R"({"id":1})")).empty());
  auto list = parse_window_list(Json::parse(R"([
    {"id": 17, "pid": 42, "app_name": "Notes", "title": null, "visible": true, "is_focused": 1,
     "bounds": {"x": 1, "y": 2.5, "width": 300, "height": 200}},
    {"visible": "true", "is_focused": "", "bounds": {"x": 1, "y": 2, "width": "3", "height": 4}},
    7
  ])"));
  // Every array entry yields a window, even the bare number 7; entries without an id get the id
  // "undefined".
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "17");
  EXPECT_EQ(list[0].pid, Json(42));
  EXPECT_EQ(list[0].app_name, Json("Notes"));
  EXPECT_FALSE(list[0].title.has_value());
  EXPECT_TRUE(list[0].visible);
  EXPECT_TRUE(list[0].is_focused);
  // A string width leaves the second entry without bounds.
  EXPECT_EQ(list[0].bounds, (Rect{1, 2.5, 300, 200}));
  EXPECT_EQ(list[1].id, "undefined");
  EXPECT_FALSE(list[1].visible);  // only the JSON value true counts
  // is_focused counts 1 as true but the empty string as false.
  EXPECT_FALSE(list[1].is_focused);
  EXPECT_FALSE(list[1].bounds.has_value());
  EXPECT_EQ(list[2].id, "undefined");
}

TEST(ElementTokens, ArgumentBuilders) {
  // Only the exact string "foreground" adds --headed; the match is case-sensitive.
  EXPECT_EQ(delivery_mode_args(Json::parse(R"({"delivery_mode":"foreground"})")), std::vector<std::string>{"--headed"});
  EXPECT_TRUE(delivery_mode_args(Json::parse(R"({"delivery_mode":"Foreground"})")).empty());
  EXPECT_TRUE(delivery_mode_args(Json::parse(R"({"delivery_mode":"background"})")).empty());
  EXPECT_TRUE(delivery_mode_args(Json::object()).empty());

  using V = std::vector<std::string>;
  // With no target the press is headed; an app or window target drops --headed and appends --app
  // or --window-id after --force.
  EXPECT_EQ(build_press_args("cmd+v", PressTarget::none()), (V{"--headed", "press", "cmd+v", "--force"}));
  EXPECT_EQ(build_press_args("cmd+shift+t", PressTarget::app("Safari")),
            (V{"press", "cmd+shift+t", "--force", "--app", "Safari"}));
  EXPECT_EQ(build_press_args("enter", PressTarget::window("w-3")), (V{"press", "enter", "--force", "--window-id", "w-3"}));
  EXPECT_EQ(to_owned_args({"list-windows", "--timeout-ms", "10000"}), (V{"list-windows", "--timeout-ms", "10000"}));
}

// ---- tree text and fingerprints

std::vector<std::string> render(const Json& tree, AgentDesktopState& state, std::size_t room = 40000) {
  // Each render opens a fresh read, so its tokens carry the next read id.
  ReadTokens read = begin_window_read(state);
  std::vector<std::string> lines;
  render_tree_node(tree, state.token_store, read, 0, lines, room);
  return lines;
}

// A window of more controls than the store holds: the lines stop where the text would be cut,
// and no token is minted past them, so the first ones shown are still good.
TEST(TreeText, AReadOfMoreControlsThanTheStoreHoldsKeepsTheTokensItShows) {
  AgentDesktopState state;
  Json tree = Json{{"role", "window"}, {"children", Json::array()}};
  for (int i = 0; i < 20000; ++i)
    tree["children"].push_back(Json{{"role", "button"}, {"name", "B" + std::to_string(i)}, {"ref_id", "r" + std::to_string(i)}});
  // With 20000 buttons and a room of 40000 characters, rendering stops once the text reaches the
  // room.
  const auto lines = render(tree, state);
  ASSERT_GT(lines.size(), 100u);
  std::size_t chars = 0;
  for (const auto& line : lines) chars += line.size() + 1;
  // Each line counts its newline; the total may pass the room only by the last line, the one that
  // crossed it.
  EXPECT_LE(chars, 40000u + lines.back().size() + 1);
  EXPECT_LE(state.token_store.refs.size(), kTokenStoreLimit);
  // The first button's token, as its line shows it, still stands for it.
  const std::string& first = lines.front();
  // The token is the text between the line's first '[' and ']'.
  const std::string token = first.substr(first.find('[') + 1, first.find(']') - first.find('[') - 1);
  ASSERT_TRUE(state.token_store.refs.contains(token)) << first;
  EXPECT_EQ(state.token_store.refs.at(token), "r0");
}

TEST(TreeText, LinesAsTheAgentReadsThem) {
  AgentDesktopState state;
  // Read id 42 gives tokens s0000002a:<n>.
  state.read_counter = 41;
  Json tree = Json::parse(R"({
    "role": "window", "children": [
      {"role": "button", "name": "OK", "ref_id": "r1"},
      {"role": "group", "name": "Form", "children": [
        {"role": "group", "children": [{"role": "textfield", "value": "abc"}]},
        {"role": null, "ref_id": "r2", "value": 3},
        {"role": 7, "value": false, "name": ""},
        {"role": "label", "value": ""},
        {"role": "dup", "ref_id": "r1"},
        "not a node",
        {"role": "skipped", "children": {"role": "not an array", "name": "x"}}
      ]}
    ]})");
  // The window root and the unnamed group print no line of their own, so their children keep the
  // parent's depth; a null role shows as "element", a number role as its text, an empty name is
  // left out, and the repeated ref r1 reuses token :1. The bare string and the node whose children
  // is not an array print nothing.
  EXPECT_EQ(render(tree, state), (std::vector<std::string>{
                                     "- button \"OK\" [s0000002a:1]",
                                     "- group \"Form\"",
                                     "  - textfield: abc",
                                     "  - element [s0000002a:2]: 3",
                                     "  - 7: false",
                                     "  - label",
                                     "  - dup [s0000002a:1]",
                                 }));
  std::vector<const Json*> refs;
  // collect_ref_nodes gathers every node with a ref_id in document order, duplicates included.
  collect_ref_nodes(&tree, refs);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ((*refs[0])["ref_id"], "r1");
  EXPECT_EQ((*refs[1])["ref_id"], "r2");
  EXPECT_EQ((*refs[2])["role"], "dup");
}

TEST(TreeText, IndentationStopsAtTwelveLevelsAndValuesAtTwoHundredCharacters) {
  Json node = {{"role", "leaf"}, {"name", "deep"}, {"value", std::string(250, 'v')}};
  // Fifteen wraps put the leaf at depth 15 under groups at depths 0 to 14.
  for (int i = 0; i < 15; ++i) node = Json{{"role", "g"}, {"name", "n"}, {"children", Json::array({node})}};
  AgentDesktopState state;
  auto lines = render(node, state);
  ASSERT_EQ(lines.size(), 16u);
  // Depth 12 and every deeper line share 24 spaces, twelve levels of two; the 250-character value
  // is cut to 200.
  EXPECT_EQ(lines[12], std::string(24, ' ') + "- g \"n\"");
  EXPECT_EQ(lines[14], std::string(24, ' ') + "- g \"n\"");
  EXPECT_EQ(lines[15], std::string(24, ' ') + "- leaf \"deep\": " + std::string(200, 'v'));
}

FocusedElement sample_focus() {
  FocusedElement e;
  e.window_id = "w-17";
  e.app_name = "Notes";
  e.window_title = "Shopping";
  e.role = "textfield";
  e.name = "Title";
  e.description = "";
  e.states = {"focused", "editable"};
  e.pid = Json(42);
  e.bounds = Json::parse(R"({"x":1,"y":2,"width":1.5,"height":10})");
  return e;
}

TEST(Fingerprint, CompactJsonOfTheDescribedFacts) {
  Json fp = window_fingerprint(sample_focus());
  // The fingerprint is compact JSON with keys in sorted order; window_id w-17 contributes its
  // trailing number 17, and absent facts such as bundle_id appear as null.
  EXPECT_EQ(fp["fingerprint"],
            R"({"focused":{"bounds":{"height":10,"width":1.5,"x":1,"y":2},"description":"","field_type":null,)"
            R"("name":"Title","native_id":null,"role":"textfield","states":["focused","editable"]},)"
            R"("window":{"app_name":"Notes","bundle_id":null,"pid":42,"title":"Shopping","window_id":17}})");
  // window_fingerprint returns the source facts plus the "fingerprint" string built from them.
  Json source = fp;
  source.erase("fingerprint");
  EXPECT_EQ(source, fingerprint_source(sample_focus()));

  FocusedElement no_digits = sample_focus();
  no_digits.window_id = "main";
  // A window id without trailing digits gives a null window_id.
  EXPECT_EQ(fingerprint_source(no_digits)["window"]["window_id"], Json(nullptr));

  FocusedElement reordered = sample_focus();
  // The states list keeps its order, so reordering it changes the fingerprint, while the same
  // input gives the same fingerprint.
  reordered.states = {"editable", "focused"};
  EXPECT_NE(window_fingerprint(reordered)["fingerprint"], fp["fingerprint"]);
  EXPECT_EQ(window_fingerprint(sample_focus())["fingerprint"], fp["fingerprint"]);
}

}  // namespace
}  // namespace orv::computer::engine
