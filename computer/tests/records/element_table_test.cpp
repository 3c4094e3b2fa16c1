/*
 * Tests the bounded token-to-record table and record_window_elements, which copies each element of
 * a window read's structured output into that table. The table evicts in the order tokens were
 * first inserted. A read's elements are normalized as they are stored, and a stored record can be
 * turned into a field description for the secret-field check.
 */
#include "records/element_table.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::computer {
namespace {

// Tokens in the s, eight hex digits, colon, index shape that differ only in their index.
std::string token(int i) { return "s0000abcd:" + std::to_string(i); }

ElementRecord named(std::string name) {
  ElementRecord r;
  r.name = std::move(name);
  return r;
}

TEST(ElementTable, HoldsAtMost5000OldestGoesFirst) {
  ElementTable table;
  for (int i = 0; i < 5000; ++i) table.insert(token(i), named("n" + std::to_string(i)));
  EXPECT_EQ(table.size(), 5000u);
  // Re-inserting a known token never removes anything and keeps its place in the queue.
  table.insert(token(0), named("again"));
  EXPECT_EQ(table.size(), 5000u);
  EXPECT_EQ(table.lookup(token(0))->name, "again");
  // The 5001st distinct token removes the oldest one, which is still token 0.
  table.insert(token(5000), named("new"));
  EXPECT_EQ(table.size(), 5000u);
  EXPECT_FALSE(table.lookup(token(0)));
  EXPECT_TRUE(table.lookup(token(1)));
  EXPECT_TRUE(table.lookup(token(5000)));
  // Token 1 is now the oldest, so the next new token removes it.
  table.insert(token(5001), named("newer"));
  EXPECT_FALSE(table.lookup(token(1)));
  EXPECT_TRUE(table.lookup(token(2)));
}

TEST(ElementTable, RecordsAWindowRead) {
  ElementTable table;
  ToolOutput output = text_output("tree");
  output.structured = Json::parse(R"({
    "app_name": "Notes", "window_title": "", "window_id": 42,
    "elements": [
      {"element_token": "s00000001:1", "role": "TextArea", "name": "", "title": "Body", "subrole": "AXSecureTextField"},
      {"element_token": "s00000001:2", "role": "AXTextArea", "label": "L", "type": "text", "subrole": "x"},
      {"element_token": "s00000001:3", "role": "Link", "placeholder": 5},
      {"element_token": "s00000001:4", "role": "SecureTextField", "identifier": "pw", "description": "d", "autocomplete": "a"},
      {"element_token": 7, "role": "button"},
      "not an object"
    ]})");
  // An entry whose token isn't text, and an entry that isn't an object, are both skipped, which
  // leaves four records.
  record_window_elements(table, output);
  EXPECT_EQ(table.size(), 4u);

  auto first = table.lookup("s00000001:1");
  ASSERT_TRUE(first);
  // Roles given as TextArea or SecureTextField are stored in lower case with an ax prefix, while
  // AXTextArea and Link stay as given. An empty name gives way to title. subrole fills type unless
  // type is given. An empty window title is kept as none.
  EXPECT_EQ(first->role, "axtextarea");
  EXPECT_EQ(first->name, "Body");
  EXPECT_EQ(first->type, "AXSecureTextField");
  EXPECT_EQ(first->app_name, "Notes");
  EXPECT_FALSE(first->window_title);
  EXPECT_EQ(first->window_id, Json(42));

  auto second = table.lookup("s00000001:2");
  EXPECT_EQ(second->role, "AXTextArea");
  EXPECT_EQ(second->type, "text");
  EXPECT_EQ(second->label, "L");

  auto third = table.lookup("s00000001:3");
  EXPECT_EQ(third->role, "Link");
  // A placeholder that isn't text is dropped.
  EXPECT_FALSE(third->placeholder);

  auto fourth = table.lookup("s00000001:4");
  EXPECT_EQ(fourth->role, "axsecuretextfield");
  EXPECT_TRUE(safety::is_secret_field(fourth->field()));
  EXPECT_EQ(fourth->identifier, "pw");
  EXPECT_EQ(fourth->description, "d");
  EXPECT_EQ(fourth->autocomplete, "a");

  // A later read naming a known token replaces its record.
  output.structured = Json::parse(R"({"window_id": "w", "elements": [{"element_token": "s00000001:3", "role": "button"}]})");
  record_window_elements(table, output);
  EXPECT_EQ(table.lookup("s00000001:3")->role, "button");
  // The replacement takes the new read's window id, and a text id such as w is not kept.
  EXPECT_FALSE(table.lookup("s00000001:3")->window_id);
  EXPECT_EQ(table.size(), 4u);
}

TEST(ElementTable, ReadsWithoutElementsRecordNothing) {
  ElementTable table;
  ToolOutput output = text_output("x");
  record_window_elements(table, output);
  output.structured = Json::array();
  record_window_elements(table, output);
  output.structured = Json{{"elements", Json::object()}};
  record_window_elements(table, output);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace orv::computer
