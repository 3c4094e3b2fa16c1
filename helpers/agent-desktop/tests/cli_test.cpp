// Reading command lines and their values.
#include "cli.h"

#include <gtest/gtest.h>

namespace agent_desktop {
namespace {

// Words before the first non-option word are the helper's own options, and everything from the
// command word on is passed through as `rest`. An unknown leading option such as "--fast" fails
// with BAD_ARGS, "--version" becomes the command "version", and no arguments at all still parse,
// to an empty command.
TEST(Cli, GlobalOptionsComeBeforeTheCommand) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool headed = false;
    std::string command;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"--headed", "press", "cmd+v", "--force"}, true, true, "press", {"cmd+v", "--force"}},
      {{"list-apps"}, true, false, "list-apps", {}},
      // After the command word "--headed" is the command's business.
      {{"launch", "--headed"}, true, false, "launch", {"--headed"}},
      {{}, true, false, "", {}},
      {{"--version"}, true, false, "version", {}},
      {{"--fast", "list-apps"}, false, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto g = parse_global(c.args);
    ASSERT_EQ(g.has_value(), c.ok);
    // A failed parse holds no value, so only its error code can be checked.
    if (!c.ok) {
      EXPECT_EQ(g.error().code, "BAD_ARGS");
      continue;
    }
    EXPECT_EQ(g->headed, c.headed);
    EXPECT_EQ(g->command, c.command);
    EXPECT_EQ(g->rest, c.rest);
  }
}

TEST(Cli, CommandOptions) {
  // As the cases show, "--state" may be given more than once while "--xy" may not, and "--force"
  // refuses "=value".
  const OptionSpec specs[] = {{"--xy"}, {"--dy"}, {"--state", true, true}, {"--force", false}};
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"--xy=1,2", "--dy", "-3"}, ""},
      {{"--state", "focused=true", "--state", "enabled=false"}, ""},
      {{"--force", "ref"}, ""},
      {{"--xy"}, "needs a value"},
      {{"--xy=1,2", "--xy=3,4"}, "given twice"},
      {{"--force=yes"}, "takes no value"},
      {{"--nope"}, "takes no option --nope"},
      {{"a", "b"}, "takes 0 to 1 argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Allows 0 to 1 positional argument, so the two words "a" and "b" are refused.
    auto p = parse_command_args("cmd", c.args, specs, 0, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().message;
      continue;
    }
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().code, "BAD_ARGS");
    // Only a key phrase of the message is matched, so its wording around that phrase may change.
    EXPECT_NE(p.error().message.find(c.error), std::string::npos) << p.error().message;
  }
  // "-3" after "--dy" is taken as that option's value, not as an option. `values` returns every
  // repeat of "--state" in the order it was given.
  auto p = parse_command_args("cmd", std::vector<std::string>{"--dy", "-3", "--state", "a=true", "--state", "b=false"},
                              specs, 0, 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value("--dy"), "-3");
  EXPECT_EQ(p->values("--state"), (std::vector<std::string>{"a=true", "b=false"}));
}

TEST(Cli, Numbers) {
  EXPECT_EQ(parse_number("3", "n").value(), 3.0);
  EXPECT_EQ(parse_number("-2.5", "n").value(), -2.5);
  EXPECT_EQ(parse_number("+4", "n").value(), 4.0);
  // Only plain decimals with an optional sign pass. Exponents, hex, surrounding spaces, a doubled
  // sign and any spelling of NaN or infinity are refused.
  for (const char* bad : {"", "NaN", "nan", "Infinity", "-Infinity", "inf", "1e5", "0x10", " 3", "3 ", "3a", "--3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_number(bad, "n").has_value());
  }
  // A whole number may be written with ".0". Values outside the bounds 1 to 10, such as 0 and 11,
  // are refused, and so is a digit string too long for any integer type rather than being wrapped.
  EXPECT_EQ(parse_whole("2", "count", 1, 10).value(), 2);
  EXPECT_EQ(parse_whole("2.0", "count", 1, 10).value(), 2);
  EXPECT_FALSE(parse_whole("2.5", "count", 1, 10).has_value());
  EXPECT_FALSE(parse_whole("0", "count", 1, 10).has_value());
  EXPECT_FALSE(parse_whole("11", "count", 1, 10).has_value());
  EXPECT_FALSE(parse_whole("99999999999999999999999", "count", 1, 10).has_value());
}

// The run's time limit is read ahead of the command's own parsing. With no "--timeout-ms" it is
// nullopt. The name must match exactly: "--timeout-msx" is left for the command to reject. 999 and
// 600001 fall outside the accepted range, and "2.5e3" is refused like any exponent.
TEST(Cli, ARunsLimitFromItsCaller) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<std::string> args;
    std::optional<milliseconds> limit;
    bool ok = true;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--stdin"}, std::nullopt},
      {{"--timeout-ms", "25000"}, milliseconds(25000)},
      {{"--format", "auto", "--out", "/tmp/x", "--timeout-ms=3000"}, milliseconds(3000)},
      {{"--timeout-msx", "5"}, std::nullopt},  // not this option: the command refuses it
      {{"--timeout-ms"}, std::nullopt, false},
      {{"--timeout-ms", "999"}, std::nullopt, false},
      {{"--timeout-ms", "600001"}, std::nullopt, false},
      {{"--timeout-ms", "2.5e3"}, std::nullopt, false},
      {{"--timeout-ms="}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto limit = run_limit(c.args);
    ASSERT_EQ(limit.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*limit, c.limit);
    else
      EXPECT_EQ(limit.error().code, "BAD_ARGS");
  }
}

TEST(Cli, Points) {
  auto p = parse_point("10,20");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->x, 10);
  EXPECT_EQ(p->y, 20);
  // Fractions round to the nearest pixel: 7.6 becomes 8.
  p = parse_point("-5,7.6");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->x, -5);
  EXPECT_EQ(p->y, 8);
  for (const char* bad : {"NaN,NaN", "10", "10,", ",10", "a,b", "1,2,3", "", "1;2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_point(bad).has_value());
  }
  // A well-formed point that lies far off the screen gets NOT_ON_SCREEN, not BAD_ARGS.
  auto far = parse_point("99999999,1");
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().code, "NOT_ON_SCREEN");
}

TEST(Cli, SessionNames) {
  for (const char* good : {"orvanta", "default", "a.b_c-1", "x"})
    EXPECT_TRUE(parse_session_name(good).has_value()) << good;
  // Names with a leading dot, a slash, a space or non-ASCII characters are refused, as is the
  // empty name and one of 65 characters.
  for (const std::string& bad : {std::string(), std::string(".hidden"), std::string("../x"), std::string("a/b"),
                                 std::string("a b"), std::string("é"), std::string(65, 'a')})
    EXPECT_FALSE(parse_session_name(bad).has_value()) << bad;
}

TEST(Cli, Utf8) {
  EXPECT_TRUE(valid_utf8("héllo ✓ 😀"));
  EXPECT_TRUE(valid_utf8(""));
  // Each of these is a malformed byte sequence that must be refused.
  for (std::string bad : {std::string("\xff"), std::string("\xc3"), std::string("\xc0\xaf"),
                          std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80")})
    EXPECT_FALSE(valid_utf8(bad)) << testing::PrintToString(bad);
  // `decode_utf8` yields one code point per character, so the three bytes of "✓" come back as one
  // char32_t.
  EXPECT_EQ(decode_utf8("a✓"), std::u32string(U"a✓"));
}

}  // namespace
}  // namespace agent_desktop
