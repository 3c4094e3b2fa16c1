#include "common/home_folder.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orv {
namespace {

TEST(ExpandHome, Table) {
  const std::filesystem::path home = "/Users/x";
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/Users/x"}, {"", "/Users/x"},          {"   ", "/Users/x"},
      {"~", "/Users/x"},          {" ~/Projects ", "/Users/x/Projects"}, {"~\\win", "/Users/x\\win"},
      {"~bob/x", "~bob/x"},       {"relative/dir", "relative/dir"},      {" /tmp ", "/tmp"},
  };
  for (const auto& [cwd, want] : cases) EXPECT_EQ(expand_home(cwd, home).string(), want) << cwd.value_or("<none>");
}

}  // namespace
}  // namespace orv
