/*
 * Checks which strings count as session tokens and how PendingSessionRequests pairs each opened
 * request with the answer it waits on. Ids are handed out from 1 in order. A live id can be
 * completed once. Removing an entry wakes its waiter with no value.
 */
#include "shell/session_requests.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv::app {
namespace {

TEST(SessionTokens, OnlyThreeDotSeparatedPartsOfTokenCharactersAreTaken) {
  // Dots at bytes 1 and 3 make this three parts (a, a and the long rest), so adding bytes only
  // tests the length limit: 8192 bytes pass and 8193 fail.
  std::string longest = std::string(8190, 'a');
  longest[1] = '.';
  longest[3] = '.';
  struct Row {
    std::string token;
    bool accepted;
  };
  std::vector<Row> rows = {
      {"header.payload.signature", true},
      {"A-z_0.9.x", true},
      {longest, true},
      {longest + "aa", true},
      {longest + "aaa", false},  // 8193 bytes
      {"a.b", false},
      {"a.b.c.d", false},
      {"a..c", false},
      {".b.c", false},
      {"a.b.", false},
      {"", false},
      {"a+b.c.d", false},
      {"a.b=.c", false},
      {"a.b.c ", false},
      {"a.b.\xc3\xa9", false},
  };
  for (const auto& row : rows) {
    // Long tokens are traced by their size, not their text, so a failure message stays readable.
    SCOPED_TRACE(row.token.size() > 40 ? std::to_string(row.token.size()) + " bytes" : row.token);
    EXPECT_EQ(is_acceptable_session_token(row.token), row.accepted);
  }
}

TEST(SessionTokens, EachRequestIsCompletedOnlyByItsOwnAnswerAndOnlyOnce) {
  PendingSessionRequests pending;
  auto [first, first_answer] = pending.open();
  auto [second, second_answer] = pending.open();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // Completing the second request before the first works; a repeat on the same id and an id never
  // opened (7) both return false.
  EXPECT_TRUE(pending.complete(second, "b.b.b"));
  EXPECT_FALSE(pending.complete(second, "c.c.c"));
  EXPECT_FALSE(pending.complete(7, "d.d.d"));
  EXPECT_EQ(second_answer.wait({}), "b.b.b");
  // A request that ended (its entry removed) completes nothing, and its waiter wakes with nothing.
  pending.remove(first);
  EXPECT_EQ(first_answer.wait({}), std::nullopt);
  EXPECT_FALSE(pending.complete(first, "a.a.a"));
}

}  // namespace
}  // namespace orv::app
