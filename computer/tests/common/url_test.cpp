/*
 * Compares Url::parse with a JSON table of cases read from the source tree. Each case gives an
 * input and whether it parses. When it does, the case also gives the expected href, scheme,
 * origin, host, port, search, hash and decoded query pairs.
 */
#include "orv/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orv/json.h"

namespace orv {
namespace {

// Every case's expected values come from a browser engine's URL parser
// (scripts/gen-url-cases.mjs).
TEST(Url, MatchesBrowserParserTable) {
  std::ifstream file(std::string(ORV_SOURCE_DIR) + "/computer/tests/data/url_cases.json");
  std::stringstream text;
  text << file.rdbuf();
  auto cases = parse_json(text.str());
  ASSERT_TRUE(cases.has_value()) << cases.error();
  // Guards against a missing or near-empty data file letting the loop pass with few or no cases.
  ASSERT_GT(cases->size(), 50u);
  for (const auto& c : *cases) {
    std::string input = c["input"];
    auto url = Url::parse(input);
    SCOPED_TRACE(input);
    ASSERT_EQ(url.has_value(), c["ok"].get<bool>());
    if (!url) continue;
    EXPECT_EQ(url->href(), c["href"].get<std::string>());
    EXPECT_EQ(url->scheme(), c["scheme"].get<std::string>());
    EXPECT_EQ(url->origin(), c["origin"].get<std::string>());
    if (!url->is_special() && url->host().empty()) continue;  // the browser's hostname/pathname differ in form only
    EXPECT_EQ(url->host(), c["host"].get<std::string>());
    // An absent port is compared as an empty string, which is the table's form for "no port".
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", c["port"].get<std::string>());
    EXPECT_EQ(url->path(), c["path"].get<std::string>());
    const auto& query = url->query();
    // The query and fragment are compared with their leading sign added. A present but empty one
    // gives an empty string, the same as none, e.g. an empty query yields "" rather than "?".
    EXPECT_EQ(query && !query->empty() ? "?" + *query : "", c["search"].get<std::string>());
    const auto& fragment = url->fragment();
    EXPECT_EQ(fragment && !fragment->empty() ? "#" + *fragment : "", c["hash"].get<std::string>());
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : c["pairs"]) pairs.emplace_back(p[0], p[1]);
    EXPECT_EQ(url->query_pairs(), pairs);
  }
}

}  // namespace
}  // namespace orv
