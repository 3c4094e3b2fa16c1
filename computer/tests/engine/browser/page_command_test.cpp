// browser_page arguments to agent-browser commands: every refusal, the words, the batch form.
#include <gtest/gtest.h>

#include "engine/browser/page_command.h"

namespace orv::computer::engine {
namespace {

using Words = std::vector<std::string>;

// One table row: the arguments given to build_browser_page_command and the outcome expected of
// them. expected holds either the command-line words or the exact refusal text. batch, when set,
// names the words expected as the one inner array of the JSON on standard input.
struct Case {
  const char* name;
  Json args;
  std::variant<Words, std::string> expected;  // the words, or the refusal
  std::optional<Words> batch = std::nullopt;  // the batched words on standard input
};

// Sets op to "act", overwriting any op already present, so each table row spells only the action's
// own fields.
Json act(Json extra) {
  extra["op"] = "act";
  return extra;
}

// Repeats a four-byte sequence n times. The text-limit rows use it to show that the 5000 limit is
// not counted in bytes: 2500 repeats (10000 bytes) pass and 2501 are refused. Each repeat
// therefore counts as two against the limit, while 5000 single-byte 'x' pass.
std::string emoji(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";
  return s;
}

// The words expected whenever a fill, type or select is sent in batch form. The action's own
// words, user text included, then go as JSON on standard input, so text such as "-rf --x" never
// appears among the command-line words.
const Words kBatch{"batch", "--bail", "--json", "--omit-command"};

TEST(BrowserPageCommand, TableOfCommandsAndRefusals) {
  // Shared refusal texts. kFieldRef is completed with the action's name ("fill ", "type ") in the
  // rows that use it.
  const std::string kFieldRef = "needs the field's @ref from the last page read (computer_page_read).";
  const std::string kByRef = "Name that control by its @ref from the last page read (computer_page_read).";
  const std::string kTab = "A tab is named like t2 (from the tab list).";
  const std::string kLink = "Only http and https links can be opened.";
  const std::string kAmount = "scroll amount is 1-10000 pixels.";
  const std::string kKey = "press needs a key such as Enter, Tab or Control+a.";
  // Rules the rows pin down: a click on a name becomes "find text <name> click". A fill on a name
  // becomes "find label <name> fill <text>", but is refused when the text starts with a dash. type
  // and select refuse names outright. "@e" with seven digits is taken as a name. A name of 300
  // bytes passes and 301 is refused, as is one with a leading dash or a C0 or C1 control
  // character. Scroll amounts must be whole numbers from 1 to 10000, and a URL's scheme and host
  // come back lower-cased with a trailing slash.
  const std::vector<Case> cases = {
      {"read default", {{"op", "read"}}, Words{"snapshot", "-c"}},
      {"read blank view", {{"op", "read"}, {"view", "  "}}, Words{"snapshot", "-c"}},
      {"read tabs", {{"op", "read"}, {"view", "tabs"}}, Words{"tab", "list"}},
      {"read spaced view", {{"op", "read"}, {"view", " tabs"}}, std::string("browser_page can't read  tabs.")},
      {"read ignores text", {{"op", "read"}, {"text", std::string(6000, 'x')}}, Words{"snapshot", "-c"}},
      {"no op", Json::object(), std::string("browser_page needs op read or act.")},
      {"op Read", {{"op", "Read"}}, std::string("browser_page needs op read or act.")},
      {"op spaced", {{"op", " act"}, {"action", "back"}}, std::string("browser_page needs op read or act.")},
      {"op number", {{"op", 1}}, std::string("browser_page needs op read or act.")},
      {"no action", act({}), std::string("browser_page act needs an action.")},
      {"unknown action", act({{"action", "hover"}, {"target", "@e1"}}), std::string("browser_page can't hover.")},
      {"text too long", act({{"action", "back"}, {"text", std::string(6000, 'x')}}),
       std::string("text is at most 5000 characters.")},
      {"5000 BMP chars", act({{"action", "back"}, {"text", std::string(5000, 'x')}}), Words{"back"}},
      {"2501 emoji", act({{"action", "back"}, {"text", emoji(2501)}}), std::string("text is at most 5000 characters.")},
      {"2500 emoji", act({{"action", "back"}, {"text", emoji(2500)}}), Words{"back"}},
      {"click ref", act({{"action", "click"}, {"target", "@e12"}}), Words{"click", "@e12"}},
      {"click name", act({{"action", "click"}, {"target", "Sign in"}}), Words{"find", "text", "Sign in", "click"}},
      {"click 7 digits is a name", act({{"action", "click"}, {"target", "@e1234567"}}),
       Words{"find", "text", "@e1234567", "click"}},
      {"click no target", act({{"action", "click"}}), std::string("click needs a target.")},
      {"click blank target", act({{"action", "click"}, {"target", " \t"}}), std::string("click needs a target.")},
      {"click dash name", act({{"action", "click"}, {"target", "-x"}}), kByRef},
      {"click control char", act({{"action", "click"}, {"target", "a\x01"}}), kByRef},
      {"click C1 char", act({{"action", "click"}, {"target", "a\xC2\x85"}}), kByRef},
      {"click long name", act({{"action", "click"}, {"target", std::string(301, 'n')}}), kByRef},
      {"click 300-byte name", act({{"action", "click"}, {"target", std::string(300, 'n')}}),
       Words{"find", "text", std::string(300, 'n'), "click"}},
      {"fill ref dash text", act({{"action", "fill"}, {"target", "@e3"}, {"text", "-rf --x"}}), kBatch,
       Words{"fill", "@e3", "-rf --x"}},
      {"fill name", act({{"action", "fill"}, {"target", "Email"}, {"text", "a@b"}}), kBatch,
       Words{"find", "label", "Email", "fill", "a@b"}},
      {"fill name empty text", act({{"action", "fill"}, {"target", "Email"}}), kBatch,
       Words{"find", "label", "Email", "fill", ""}},
      {"fill name dash text", act({{"action", "fill"}, {"target", "Email"}, {"text", "-x"}}), "fill " + kFieldRef},
      {"fill no target", act({{"action", "fill"}, {"text", "x"}}), std::string("fill needs a target.")},
      {"type ref", act({{"action", "type"}, {"target", "@e2"}, {"text", " hi "}}), kBatch, Words{"type", "@e2", " hi "}},
      {"type name", act({{"action", "type"}, {"target", "Email"}, {"text", "x"}}), "type " + kFieldRef},
      {"press text", act({{"action", "press"}, {"text", "Control+Shift+k"}}), Words{"press", "Control+Shift+k"}},
      {"press target", act({{"action", "press"}, {"target", "Enter"}}), Words{"press", "Enter"}},
      {"press nothing", act({{"action", "press"}}), kKey},
      {"press empty last", act({{"action", "press"}, {"text", "Control+"}}), kKey},
      {"press leading plus", act({{"action", "press"}, {"text", "+a"}}), kKey},
      {"press space inside", act({{"action", "press"}, {"text", "Page Down"}}), kKey},
      {"press dash", act({{"action", "press"}, {"text", "-"}}), kKey},
      {"press 41 chars", act({{"action", "press"}, {"text", std::string(41, 'a')}}), kKey},
      {"select", act({{"action", "select"}, {"target", "@e7"}, {"text", "-b"}}), kBatch, Words{"select", "@e7", "-b"}},
      {"select no value", act({{"action", "select"}, {"target", "@e7"}}), std::string("select needs a value.")},
      {"select name", act({{"action", "select"}, {"target", "Fruit"}, {"text", "a"}}),
       std::string("select needs the list's @ref from the last page read (computer_page_read).")},
      {"scroll default", act({{"action", "scroll"}}), Words{"scroll", "down", "600"}},
      {"scroll 600.0", act({{"action", "scroll"}, {"amount", 600.0}}), Words{"scroll", "down", "600"}},
      {"scroll up 1", act({{"action", "scroll"}, {"direction", "up"}, {"amount", 1}}), Words{"scroll", "up", "1"}},
      {"scroll 0", act({{"action", "scroll"}, {"amount", 0}}), kAmount},
      {"scroll 10001", act({{"action", "scroll"}, {"amount", 10001}}), kAmount},
      {"scroll 2.5", act({{"action", "scroll"}, {"amount", 2.5}}), kAmount},
      {"scroll null", act({{"action", "scroll"}, {"amount", nullptr}}), kAmount},
      {"scroll text amount", act({{"action", "scroll"}, {"amount", "600"}}), kAmount},
      {"scroll sideways", act({{"action", "scroll"}, {"direction", "sideways"}}),
       std::string("scroll goes up, down, left or right.")},
      {"scroll into view", act({{"action", "scroll"}, {"target", "@e4"}, {"direction", "x"}}),
       Words{"scrollintoview", "@e4"}},
      {"scroll named target", act({{"action", "scroll"}, {"target", "Footer"}}),
       std::string("scroll's target is an @ref to bring into view.")},
      {"back", act({{"action", "back"}}), Words{"back"}},
      {"reload", act({{"action", "reload"}}), Words{"reload"}},
      {"navigate", act({{"action", "navigate"}, {"url", "HTTPS://Example.COM"}}),
       Words{"open", "--", "https://example.com/"}},
      {"navigate ftp", act({{"action", "navigate"}, {"url", "ftp://example.com/"}}), kLink},
      {"navigate no url text", act({{"action", "navigate"}, {"url", "not a link"}}), kLink},
      {"navigate without url", act({{"action", "navigate"}}), std::string("navigate needs a url.")},
      {"tab_new", act({{"action", "tab_new"}}), Words{"tab", "new"}},
      {"tab_new url", act({{"action", "tab_new"}, {"url", "http://a.test/x?y#z"}}),
       Words{"tab", "new", "http://a.test/x?y#z"}},
      {"tab_new bad url", act({{"action", "tab_new"}, {"url", "javascript:alert(1)"}}), kLink},
      {"tab_close", act({{"action", "tab_close"}}), Words{"tab", "close"}},
      {"tab_close t2", act({{"action", "tab_close"}, {"tab", "t2"}}), Words{"tab", "close", "t2"}},
      {"tab_close digit", act({{"action", "tab_close"}, {"tab", "2t"}}), kTab},
      {"tab_switch", act({{"action", "tab_switch"}, {"tab", "t2"}}), Words{"tab", "t2"}},
      {"tab_switch missing", act({{"action", "tab_switch"}}), std::string("tab_switch needs a tab such as t2.")},
      {"tab_switch dash", act({{"action", "tab_switch"}, {"tab", "-t"}}), kTab},
      // The helper reads these as its own tab commands: "tab close" would close the tab.
      {"tab_switch close", act({{"action", "tab_switch"}, {"tab", "close"}}), kTab},
      {"tab_switch new", act({{"action", "tab_switch"}, {"tab", "new"}}), kTab},
      {"tab_close list", act({{"action", "tab_close"}, {"tab", "list"}}), kTab},
  };
  // Runs every row the same way, so each new rule needs only a new row. c.name is streamed into
  // every assertion so a failure names its row.
  for (const auto& c : cases) {
    auto got = build_browser_page_command(c.args);
    // A refusal row needs an error with exactly that text; continue skips the success checks,
    // which would read a value that isn't there.
    if (const auto* refusal = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *refusal) << c.name;
      continue;
    }
    // On an unexpected refusal, the refusal text is printed to show which rule fired.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->args, std::get<Words>(c.expected)) << c.name;
    // No row reads the screenshot view, so the picture flag must be false for every row; the
    // screenshot has its own test below.
    EXPECT_FALSE(got->screenshot) << c.name;
    if (c.batch) {
      ASSERT_TRUE(got->stdin) << c.name;
      // Compares parsed JSON rather than text, so this check doesn't depend on the spacing. The
      // compact form is checked byte for byte in the batch test below.
      EXPECT_EQ(parse_json(*got->stdin).value(), Json::array({Json(*c.batch)})) << c.name;
    } else {
      // Words sent on the command line alone must come with no standard input at all.
      EXPECT_FALSE(got->stdin) << c.name;
    }
  }
}

TEST(BrowserPageCommand, ScreenshotSetsThePictureFlag) {
  auto got = build_browser_page_command({{"op", "read"}, {"view", "screenshot"}});
  ASSERT_TRUE(got);
  // Comparing the whole struct checks all three members at once: the single word "screenshot", no
  // standard input, and the picture flag set.
  EXPECT_EQ(*got, (BrowserPageCommand{{"screenshot"}, std::nullopt, true}));
}

TEST(BrowserPageCommand, BatchIsCompactWithCharactersOutsideAsciiAsThemselves) {
  auto got = build_browser_page_command(act({{"action", "fill"}, {"target", "@e1"}, {"text", "Grüße \"x\"\n"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->stdin, "[[\"fill\",\"@e1\",\"Grüße \\\"x\\\"\\n\"]]");
}

TEST(FindElementByName, ExactBeforeContainedFieldsOnlyAndRefusals) {
  // refs maps each ref name to its role and name. The entries include a button and a textbox
  // sharing a trimmed name, a blank name, and a non-object entry that matching must skip without
  // failing.
  Json refs = {{"e1", {{"role", "button"}, {"name", "Email"}}},
               {"e2", {{"role", "textbox"}, {"name", " Email "}}},
               {"e3", {{"role", "textbox"}, {"name", "Email address"}}},
               {"e4", {{"role", "TextBox"}, {"name", "Work email"}}},
               {"e5", {{"role", "link"}, {"name", "  "}}},
               {"e6", "not an object"}};
  // With the fields-only flag set, e1 is a button and is left out. The query and the names are
  // trimmed and lower-cased, so " email " equals e2's " Email " exactly, and that exact match
  // beats the names that merely contain it.
  EXPECT_EQ(find_element_by_name(refs, " email ", true).value(), "e2") << "exact match wins, buttons don't count";
  // No name equals "address", so the search falls back to containment, and only e3 contains it.
  EXPECT_EQ(find_element_by_name(refs, "address", true).value(), "e3");
  Json two = {{"e3", {{"role", "textbox"}, {"name", "Email address"}}}, {"e4", {{"role", "textbox"}, {"name", "Work email"}}}};
  // Both fields contain "email" and neither equals it, so the search is refused; the query is
  // quoted as it was given.
  EXPECT_EQ(find_element_by_name(two, "email", true).error(),
            "Several fields on the page match \"email\". Name the one you mean by its @ref from the last page read "
            "(computer_page_read).");
  // Without the fields-only flag every role counts, so both e1 and e2 equal "Email". The refusal
  // then speaks of controls rather than fields.
  EXPECT_EQ(find_element_by_name(refs, "Email", false).error(),
            "Several controls on the page match \"Email\". Name the one you mean by its @ref from the last page read "
            "(computer_page_read).");
  // When nothing matches, the refusal differs from the ambiguous one: it asks for a fresh page
  // read.
  EXPECT_EQ(find_element_by_name(refs, "Nothing", false).error(),
            "No control on the page is called \"Nothing\". Read the page again (computer_page_read) and name it by its "
            "@ref.");
  // Lower-casing is not limited to ASCII: "ÉTÉ" and "été" match.
  EXPECT_EQ(find_element_by_name(Json{{"e9", {{"role", "button"}, {"name", "ÉTÉ"}}}}, "été", false).value(), "e9")
      << "full Unicode lower-casing";
}

TEST(BrowserPageRules, SmallPredicates) {
  // A ref is "@e" followed by digits, with nothing before it. The table's seven-digit row is
  // treated as a name, so six digits is the longest shown to count as a ref.
  EXPECT_TRUE(is_element_ref("@e1"));
  EXPECT_TRUE(is_element_ref("@e123456"));
  EXPECT_FALSE(is_element_ref("@e"));
  EXPECT_FALSE(is_element_ref(" @e1"));
  EXPECT_FALSE(is_element_ref("@f1"));
  // Tab names may be up to 40 characters, and may contain '-' and '_'.
  EXPECT_TRUE(is_tab_name(std::string(40, 't')));
  EXPECT_FALSE(is_tab_name(std::string(41, 't')));
  EXPECT_TRUE(is_tab_name("t-2_b"));
  EXPECT_TRUE(is_key_combo("Control+a"));
  // An empty part between two plus signs makes a key combination invalid, as do the empty last
  // part and the leading plus in the table.
  EXPECT_FALSE(is_key_combo("Control++a"));
}

}  // namespace
}  // namespace orv::computer::engine
