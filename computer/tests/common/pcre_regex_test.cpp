#include "common/pcre_regex.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Regex, AMatchTheEngineCannotFinishIsAnError) {
  // Exponential backtracking runs into the engine's match limit: the safety rules count that
  // as a match.
  Regex catastrophic("^(a|aa)+$", "test pattern");
  EXPECT_EQ(catastrophic.search(std::string(60, 'a') + "b"), MatchResult::Error);
  EXPECT_EQ(catastrophic.search("aaa"), MatchResult::Match);
}

TEST(Regex, SplitTakesValidAndInvalidText) {
  Regex spaces(R"(\s+)", "test pattern");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "dd ";
  EXPECT_EQ(spaces.split(text).size(), 20000u);
  auto pieces = spaces.split("a\xff b \xc3\xa9");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a\xff");
  EXPECT_EQ(pieces[2], "\xc3\xa9");
}

}  // namespace
}  // namespace orv
