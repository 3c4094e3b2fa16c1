/*
 * Checks json_to_cli_arg and format_number_arg against tables of inputs and the exact text
 * expected. Whole numbers lose their fraction, -0 prints as 0, arrays are flattened and joined
 * with commas with null elements left empty, objects print as "[object Object]", and strings pass
 * through with their spaces kept.
 */
#include "common/cli_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv::computer {
namespace {

TEST(JsonToCliArg, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3.0", "3"},
      {"-0.0", "0"},
      {"2.5", "2.5"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1000000000000000000000"},
      {"0.1", "0.1"},
      {"1e-7", "0.0000001"},
      {"-12", "-12"},
      {"[1,null,\"a\"]", "1,,a"},
      {"[]", ""},
      {"[{}]", "[object Object]"},
      {"[[1,2],[3]]", "1,2,3"},
      {"{\"a\":1}", "[object Object]"},
      {"null", "null"},
      {"true", "true"},
      {"\" x \"", " x "},
  };
  // Each input is parsed first, so the conversion sees parsed values; the JSON text is streamed
  // into the failure message to name the failing case.
  for (const auto& [json, text] : cases) EXPECT_EQ(json_to_cli_arg(Json::parse(json)), text) << json;
  // A nullptr argument gives "undefined", unlike a parsed JSON null, which gives "null".
  EXPECT_EQ(json_to_cli_arg(nullptr), "undefined");
}

TEST(FormatNumberArg, Table) {
  // Powers of two up to 2^64 are exact in a double and print with every digit and no exponent.
  EXPECT_EQ(format_number_arg(std::ldexp(1.0, 60)), "1152921504606846976");
  EXPECT_EQ(format_number_arg(std::ldexp(1.0, 64)), "18446744073709551616");
  EXPECT_EQ(format_number_arg(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_number_arg(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(format_number_arg(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_EQ(format_number_arg(-0.5), "-0.5");
  EXPECT_EQ(format_number_arg(123.456), "123.456");
  // From 1e21 on: the shortest digits that read back as the same float, then zeros.
  EXPECT_EQ(format_number_arg(1e23), "1" + std::string(23, '0'));
  EXPECT_EQ(format_number_arg(-1e22), "-1" + std::string(22, '0'));
  EXPECT_EQ(format_number_arg(1.5e300), "15" + std::string(299, '0'));
  // 2^70 is 1180591620717411303424; the shortest digits that read back as the same double are
  // 11805916207174113, and zeros fill out the 22 digits.
  EXPECT_EQ(format_number_arg(std::ldexp(1.0, 70)), "1180591620717411300000");
  EXPECT_EQ(format_number_arg(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
}

}  // namespace
}  // namespace orv::computer
