/*
 * Checks the approval text of a StepTarget and its hash. The text is a compact JSON object with
 * keys in byte order and a member v of 2, and members that are not set are left out. The hash is
 * the SHA-256 of that text as 64 hex digits, compared against a separate sha256sum run. The file
 * also checks url_summary against a table of addresses, and text_presses_enter against cases with
 * and without a line break.
 */
#include "records/step_target.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "orv/process.h"

namespace orv::computer::safety {
namespace {

// Desktop click target used as the base; tests copy it and change one field, so that a changed
// text or hash can be put down to that field.
StepTarget finder_delete() {
  StepTarget t;
  t.action = "click";
  t.role = "button";
  t.name = "Delete";
  t.app = "Finder";
  t.appId = "Finder";
  t.window = "Downloads";
  t.surface = Surface::Desktop;
  t.elementKnown = true;
  return t;
}

// SHA-256 of the bytes by another implementation than the program's own.
std::string independent_sha256(const std::string& bytes) {
  // Pipes the bytes to the sha256sum tool on stdin and keeps the first 64 characters of its
  // output, the hex digest. If the run fails, the expectation fails and the empty result makes the
  // hash comparison fail too.
  ProcessOptions o;
  o.program = "sha256sum";
  o.stdin_data = bytes;
  auto r = run_process(o);
  EXPECT_TRUE(r && r->success());
  return r ? r->out.substr(0, 64) : "";
}

TEST(ApprovalTarget, ExactTextAndHash) {
  auto t = finder_delete();
  // Keys are in byte order (app before appId, elementKnown before name) and the surface is written
  // in lower case. Unset members such as url and point are absent rather than null.
  const std::string text =
      R"({"action":"click","app":"Finder","appId":"Finder","elementKnown":true,"name":"Delete","role":"button","surface":"desktop","v":2,"window":"Downloads"})";
  EXPECT_EQ(approval_text(t), text);
  EXPECT_EQ(approval_hash(t), independent_sha256(text));
  EXPECT_EQ(approval_hash(t).size(), 64u);
}

TEST(ApprovalTarget, EveryFieldInByteOrder) {
  StepTarget t;
  t.action = "fill";
  t.role = "r";
  t.name = "n";
  t.fieldType = "f";
  t.autocomplete = "a";
  t.url = "https://x/";
  t.browserDocument = "d";
  t.app = "p";
  t.appId = "i";
  t.window = "w";
  t.key = "k";
  t.point = "1,2";
  t.surface = Surface::Browser;
  // With every field set, the order is a plain byte comparison throughout: a prefix such as app
  // comes before appId, and autocomplete before browserDocument. elementKnown is written as false
  // even though it was never set.
  EXPECT_EQ(approval_text(t),
            R"({"action":"fill","app":"p","appId":"i","autocomplete":"a","browserDocument":"d","elementKnown":false,)"
            R"("fieldType":"f","key":"k","name":"n","point":"1,2","role":"r","surface":"browser","url":"https://x/","v":2,"window":"w"})");
  EXPECT_EQ(approval_hash(t), independent_sha256(approval_text(t)));
}

TEST(ApprovalTarget, Escaping) {
  auto t = finder_delete();
  t.name = std::string("q\"b\\t\tc\x01 \x7f/\xC3\xA9\b\f\n\r", 17);
  EXPECT_NE(approval_text(t).find(R"("name":"q\"b\\t\tc\u0001 )" "\x7f" R"(/é\b\f\n\r")"), std::string::npos)
      << approval_text(t);
  EXPECT_EQ(approval_hash(t), independent_sha256(approval_text(t)));
}

TEST(ApprovalTarget, HashesDifferForEveryChange) {
  auto base = finder_delete();
  auto empty_name = base;
  empty_name.name = "";
  auto no_name = base;
  no_name.name.reset();
  // An empty name is written as an empty string, while a reset name leaves the key out, so the two
  // targets must hash differently.
  EXPECT_NE(approval_text(empty_name).find(R"("name":"")"), std::string::npos);
  auto point_a = base, point_b = base;
  point_a.point = "120,45";
  point_b.point = "120,46";
  auto other_window = base;
  other_window.window = "Documents";
  auto browser = base;
  browser.surface = Surface::Browser;
  std::vector<std::string> hashes;
  for (const auto& t : {base, empty_name, no_name, point_a, point_b, other_window, browser}) hashes.push_back(approval_hash(t));
  std::sort(hashes.begin(), hashes.end());
  // After sorting, std::unique returning end means all seven hashes are distinct: each single
  // change moves the hash.
  EXPECT_EQ(std::unique(hashes.begin(), hashes.end()), hashes.end());
  // A freshly built target with the same values gives the same hash, so the hash depends on
  // content alone.
  EXPECT_EQ(approval_hash(base), approval_hash(finder_delete()));
}

TEST(UrlSummary, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://shop.example.com/cart/checkout?x=1#top", "https://shop.example.com/cart/checkout"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"http://example.com:8080/a", "http://example.com:8080/a"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"mailto:x", "mailto"},
      {"file:///etc/hosts", "file"},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
  };
  // Scheme and host are lowercased, and query and fragment are dropped. Port 80 is dropped for
  // http but 8080 is kept, and an empty path becomes "/". Addresses without a host give only the
  // scheme name, and relative or empty addresses give nullopt.
  for (const auto& [address, summary] : cases) EXPECT_EQ(url_summary(address), summary) << address;
}

TEST(TypingPressesEnter, ALineBreakAnywhere) {
  // Any \n or \r counts wherever it falls, even after an embedded NUL that the explicit lengths
  // keep in the string.
  for (std::string t : std::vector<std::string>{"hi\n", "hi\r\n", "hi\n  ", "\n", "\r", std::string("hi\n\0rest", 8),
                                                "rm -rf ~\n#", "line1\nline2", "a\rb", std::string("hi\0\n", 4)})
    EXPECT_TRUE(text_presses_enter(t)) << t;
  // Only \n and \r count: tab, vertical tab, form feed and the Unicode line separator, paragraph
  // separator and NEL do not.
  for (std::string t : std::vector<std::string>{"hi", "", "hi  ", "tab\there", std::string("hi\0x", 4),
                                                "\u2028 \u2029 \u0085 \v \f"})
    EXPECT_FALSE(text_presses_enter(t)) << t;
}

}  // namespace
}  // namespace orv::computer::safety
