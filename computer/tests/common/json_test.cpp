#include "orv/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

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
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("nested too deeply"), std::string::npos);
  std::string fine = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parse_json(fine).has_value());
  EXPECT_FALSE(parse_json(std::string(513, '[') + std::string(513, ']')).has_value());
}

TEST(ParseJson, RefusesTrailingTextAndEmptyInput) {
  EXPECT_FALSE(parse_json(R"({"a":1} x)").has_value());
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
  for (const char* t : {"null", "false", "0", "0.0", "\"\""}) {
    Json v = parse_json(t).value();
    EXPECT_FALSE(json_truthy(&v)) << t;
  }
  for (const char* t : {"true", "1", "-1", "0.5", "\"x\"", "[]", "{}"}) {
    Json v = parse_json(t).value();
    EXPECT_TRUE(json_truthy(&v)) << t;
  }
}

TEST(ToCompact, KeysInByteOrderAndInvalidUtf8Replaced) {
  Json j = {{"b", 1}, {"a", {{"z", true}, {"Z", false}}}, {"\xc3\xa9", 2}};
  EXPECT_EQ(to_compact(j), "{\"a\":{\"Z\":false,\"z\":true},\"b\":1,\"\xc3\xa9\":2}");
  Json bad = std::string("\xff");
  EXPECT_EQ(to_compact(bad), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace orv
