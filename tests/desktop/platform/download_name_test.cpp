#include "platform/download_name.h"

#include <gtest/gtest.h>

#include "orv/text.h"

namespace orv::platform {
namespace {

TEST(DownloadName, TheSuggestionsFileNameCutToWhatTheFolderTakes) {
  std::string e_acute;
  for (int i = 0; i < 150; ++i) e_acute += "\xC3\xA9";
  struct Row {
    std::string suggested;
    std::string expected;
  };
  // 255: the usual limit; the name leaves room for " (999)" and ".wkdownload" (17 bytes): 238.
  const std::vector<Row> rows = {
      {"invoice.pdf", "invoice.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/tmp/x/report.csv", "report.csv"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"dir/", "download"},
      {std::string(238, 'n'), std::string(238, 'n')},
      {std::string(300, 'n') + ".pdf", std::string(234, 'n') + ".pdf"},
      {std::string(300, 'n'), std::string(238, 'n')},
      // Cut on a character boundary: two-byte letters, 234 bytes left for them.
      {e_acute + ".pdf", e_acute.substr(0, 234) + ".pdf"},
      {"x" + e_acute + ".pdf", "x" + e_acute.substr(0, 232) + ".pdf"},
      // An extension that would leave the name no room is cut with it.
      {"a." + std::string(300, 'x'), "a." + std::string(236, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.suggested.substr(0, 40));
    std::string name = download_file_name(row.suggested, 255);
    EXPECT_EQ(name, row.expected);
    EXPECT_TRUE(is_valid_utf8(name));
    EXPECT_LE(numbered_file_name(name, kMaxNumberedName).size() + kPartialDownloadEnding.size(), 255u);
  }
}

TEST(DownloadName, NumberedAlternativesKeepTheExtension) {
  EXPECT_EQ(numbered_file_name("invoice.pdf", 1), "invoice (1).pdf");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 12), "archive.tar (12).gz");
  EXPECT_EQ(numbered_file_name("README", 999), "README (999)");
  EXPECT_EQ(numbered_file_name(".hidden", 2), ".hidden (2)");
}

}  // namespace
}  // namespace orv::platform
