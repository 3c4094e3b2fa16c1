/*
 * Tests the JSON layer. parse_json turns text into Json values and refuses repeated members,
 * nesting past 512 levels, trailing text and empty input. json_whole_number, json_saturating_i64
 * and json_truthy then read numbers and truth from the parsed values, so a parse failure shows up
 * as a failed ASSERT rather than as a wrong helper result. to_compact writes values back out, and
 * its output is checked against the library's own dump over fixed, offset-sweeping and seeded
 * random strings.
 */
#include "orv/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orv {
namespace {

TEST(ParseJson, RefusesRepeatedMemberAtAnyDepth) {
  EXPECT_FALSE(parse_json(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_json(R"({"x":{"a":true,"a":false}})").has_value());
  EXPECT_FALSE(parse_json(R"([{"a":1},{"b":1,"b":1}])").has_value());
  // The same key in sibling objects is fine.
  auto ok = parse_json(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[1]["a"], 2);
  // Without the rule the last one wins, as plain JSON readers do.
  auto lax = parse_json(R"({"a":1,"a":2})", {.reject_duplicate_members = false});
  ASSERT_TRUE(lax.has_value());
  EXPECT_EQ((*lax)["a"], 2);
}

TEST(ParseJson, RefusesDeepNestingWithoutCrashing) {
  // A depth of 100000 must come back as an error that names the nesting, not as a crash.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("nested too deeply"), std::string::npos);
  // 512 levels parse and 513 do not, which pins the limit exactly.
  std::string fine = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parse_json(fine).has_value());
  EXPECT_FALSE(parse_json(std::string(513, '[') + std::string(513, ']')).has_value());
}

TEST(ParseJson, RefusesTrailingTextAndEmptyInput) {
  EXPECT_FALSE(parse_json(R"({"a":1} x)").has_value());
  // Empty input is an error, while white space around a value, as in the next case, is allowed.
  EXPECT_FALSE(parse_json("").has_value());
  EXPECT_TRUE(parse_json("  {\"a\":1}\n ").has_value());
}

TEST(JsonNumbers, WholeNumberAndSaturation) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> whole;
    std::optional<std::int64_t> saturated;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // whole is set only for an integral value that an int64 holds exactly: 9007199254740991 passes
  // but 9007199254740992 does not. saturated truncates toward zero (2.5 to 2, -2.5 to -2) and
  // clamps out-of-range values to the int64 limits. A string or null gives nullopt for both.
  for (const Case& c : std::initializer_list<Case>{
           {"30", 30, 30},
           {"30.0", 30, 30},
           {"2.5", std::nullopt, 2},
           {"-2.5", std::nullopt, -2},
           {"9007199254740991", 9007199254740991, 9007199254740991},
           {"9007199254740992", std::nullopt, 9007199254740992},
           {"1e300", std::nullopt, max},
           {"-1e300", std::nullopt, min},
           {"18446744073709551615", std::nullopt, max},
           {"\"5\"", std::nullopt, std::nullopt},
           {"null", std::nullopt, std::nullopt},
       }) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(json_whole_number(*v), c.whole) << c.text;
    EXPECT_EQ(json_saturating_i64(*v), c.saturated) << c.text;
  }
}

TEST(JsonTruthy, FollowsHelperRules) {
  EXPECT_FALSE(json_truthy(nullptr));
  // These cases are false, as is a null pointer: null, false, a numeric zero and an empty string.
  for (const char* t : {"null", "false", "0", "0.0", "\"\""}) {
    Json v = parse_json(t).value();
    EXPECT_FALSE(json_truthy(&v)) << t;
  }
  // An empty array or object counts as true, unlike an empty string.
  for (const char* t : {"true", "1", "-1", "0.5", "\"x\"", "[]", "{}"}) {
    Json v = parse_json(t).value();
    EXPECT_TRUE(json_truthy(&v)) << t;
  }
}

TEST(ToCompact, KeysInByteOrderAndInvalidUtf8Replaced) {
  // Keys are written in byte order, so Z (0x5A) comes before z (0x7A), and the key whose lead byte
  // is 0xC3 comes last.
  Json j = {{"b", 1}, {"a", {{"z", true}, {"Z", false}}}, {"\xc3\xa9", 2}};
  EXPECT_EQ(to_compact(j), "{\"a\":{\"Z\":false,\"z\":true},\"b\":1,\"\xc3\xa9\":2}");
  Json bad = std::string("\xff");
  EXPECT_EQ(to_compact(bad), "\"\xef\xbf\xbd\"");
}

// Compact text is written without the library's serializer, and must be its output byte for
// byte: the same escapes, and invalid UTF-8 replaced the same way.
TEST(ToCompact, MatchesTheLibrarysOwnDumpByteForByte) {
  // The reference is the library's dump with indent -1 (compact), ensure_ascii false and the
  // replace error handler.
  auto library = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::vector<std::string> texts = {
      "", "plain", std::string("nul\0byte", 8), "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f", "quote \" and \\ slash /",
      "\xc3\xa9\xe6\x9d\xb1\xf0\x9f\xa6\x8a",                  // é, 東, 🦊
      "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe6\x9d",  // overlong, surrogate, past U+10FFFF, cut
      "abcdefg\xff", "abcdefgh\xc3", "\xc3(", "\xe2\x82(abc", "\xf0\x9f\x98", "ok\xf0\x9f\x98\x80ok\x80"};
  // Every special byte at every offset of the eight-byte blocks the writer skips through.
  for (char c : std::string("\"\\\n\x01\x7f\xc3\xff")) {
    // Each 20-byte text puts the special byte at offsets 0 to 19, crossing two block boundaries
    // and a short remainder. The 0xC3 lead byte gets a continuation byte wherever one fits and is
    // left cut off at the last offset.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string t(20, 'x');
      t[at] = c;
      if (c == '\xc3' && at + 1 < t.size()) t[at + 1] = '\xa9';
      texts.push_back(t);
    }
  }
  // Random texts from a pool of bytes rich in the cases above.
  std::mt19937 random(7);
  const std::string pool = "aZ09 /\"\\\n\t\x01\x1f\x7f\x80\xbf\xc2\xc3\xa9\xe6\x9d\xb1\xed\xa0\xf0\x9f\xa6\x8a\xf4\xff";
  for (int i = 0; i < 2000; ++i) {
    // The fixed seed makes failures repeat, and each text is 0 to 39 bytes long.
    std::string t(random() % 40, ' ');
    for (char& c : t) c = pool[random() % pool.size()];
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    EXPECT_EQ(to_compact(Json(t)), library(Json(t))) << testing::PrintToString(t);
    // The same text is also checked as an object key, so escaping and replacement on the key path
    // are compared too.
    Json keyed = {{t, t}};
    EXPECT_EQ(to_compact(keyed), library(keyed)) << testing::PrintToString(t);
  }
  // The tree adds 64-bit extremes, negative zero, NaN and empty containers, so number and
  // container formatting must also match the library.
  Json tree = {{"n", nullptr},
               {"b", {true, false}},
               {"i", {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}},
               {"f", {0.1, -2.5e-300, 1e100, 3.0, -0.0, std::numeric_limits<double>::quiet_NaN()}},
               {"o", {{"z", Json::object()}, {"a", Json::array()}, {"\xff", "\xc3"}}}};
  EXPECT_EQ(to_compact(tree), library(tree));
}

}  // namespace
}  // namespace orv
