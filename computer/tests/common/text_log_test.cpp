#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "orv/log.h"
#include "orv/temp.h"
#include "orv/text.h"
#include "orv/unicode_text.h"

namespace orv {
namespace {

TEST(Text, CountsAndCutsWholeCharacters) {
  const std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a, é, 😀, z
  EXPECT_EQ(count_chars(s), 4u);
  EXPECT_EQ(utf16_length(s), 5u);
  EXPECT_EQ(truncate_chars(s, 2), "a\xc3\xa9");
  EXPECT_EQ(truncate_chars(s, 3), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(truncate_chars(s, 10), s);
  EXPECT_EQ(truncate_chars("", 3), "");
  // A stray byte counts as one character and is kept.
  EXPECT_EQ(count_chars("\xff" "a"), 2u);
  EXPECT_EQ(lossy_utf8("a\xff"), "a\xef\xbf\xbd");
}

TEST(Text, EscapesControlCharactersSoLinesCannotBeForged) {
  EXPECT_EQ(escape_control("tool\n[2026-01-01][00:00:00][x][ERROR] forged"),
            "tool\\n[2026-01-01][00:00:00][x][ERROR] forged");
  EXPECT_EQ(escape_control("a\rb\tc\x1b[31m"), "a\\rb\\tc\\u{1b}[31m");
  EXPECT_EQ(escape_control("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(debug_optional(nullptr), "None");
  std::string v = "a\"b\\c";
  EXPECT_EQ(debug_optional(&v), "Some(\"a\\\"b\\\\c\")");
}

// Trimming walks in from both ends; Unicode white space counts, and a broken byte sequence is
// never white space.
TEST(Text, TrimsUnicodeWhiteSpaceFromBothEnds) {
  struct Row {
    std::string text, both, end;
  } rows[] = {
      {"  a b \t\n", "a b", "  a b"},
      {"\xC2\xA0x\xE2\x80\xA8", "x", "\xC2\xA0x"},  // no-break space, line separator
      {"\u3000\u3000", "", ""},
      {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},  // a cut-off sequence stays
      {"\x80 x \xA0", "\x80 x \xA0", "\x80 x \xA0"},
      {"x\x1c", "x\x1c", "x\x1c"},  // a separator control is not white space
      {"", "", ""},
      {"\v\f\rz", "z", "\v\f\rz"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(orv::trim_white_space(row.text), row.both) << row.text;
    EXPECT_EQ(orv::trim_white_space_end(row.text), row.end) << row.text;
  }
}

TEST(CollectSplit, KeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(collect_split("", '+'), V{""});
  EXPECT_EQ(collect_split("cmd+shift+k", '+'), (V{"cmd", "shift", "k"}));
  EXPECT_EQ(collect_split("cmd++", '+'), (V{"cmd", "", ""}));
  EXPECT_EQ(collect_split("+a+", '+'), (V{"", "a", ""}));
  EXPECT_EQ(collect_split("1.4.0", '.'), (V{"1", "4", "0"}));
}

TEST(Log, LineFormat) {
  LogRecord r{LogLevel::Warn, "orv_computer::relay", "computer-relay-error error=x"};
  auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} + std::chrono::minutes{6} +
            std::chrono::seconds{7};
  EXPECT_EQ(format_log_line(r, at), "[2026-03-04][05:06:07][orv_computer::relay][WARN] computer-relay-error error=x");
}

TEST(Log, FileIsHeldToItsLimit) {
  auto dir = unique_temp_path("orv-logtest-");
  ASSERT_TRUE(dir.has_value());
  auto path = *dir / "Orvanta.log";
  {
    std::ofstream big(path);
    big << std::string(kLogFileLimit, 'x');
  }
  set_log_stdout(false);
  init_log_file(*dir, "Orvanta.log");
  EXPECT_FALSE(std::filesystem::exists(path)) << "a full file is removed at start";
  std::string text(100, 'y');
  for (int i = 0; i < 1000; ++i) write_log_record(LogLevel::Info, "t", text);
  auto size = std::filesystem::file_size(path);
  EXPECT_LE(size, kLogFileLimit);
  EXPECT_GT(size, 0u);
  // A single line longer than the limit is still written whole, alone.
  write_log_record(LogLevel::Info, "t", std::string(kLogFileLimit + 10, 'z'));
  EXPECT_GT(std::filesystem::file_size(path), kLogFileLimit);
  write_log_record(LogLevel::Info, "t", "next");
  EXPECT_LT(std::filesystem::file_size(path), 100u);
  init_log_file(*dir / "unused", "x.log");  // detach from the file before removing it
  remove_tree_quietly(*dir);
}

// The log is the person's own whatever the process's umask: the folder 0700, the file 0600 when
// it is made, when it is begun anew at the size rule, and when an earlier run left it open.
TEST(Log, TheFolderAndFileAreTheOwnersOnly) {
  auto mode = [](const std::filesystem::path& p) -> unsigned {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path& folder)> before;  // the folder, as the row leaves it
    std::string line;                                                  // what is then written
    bool begun_anew = false;                                           // the file then holds that line only
  };
  auto file_of = [](const std::filesystem::path& folder, std::size_t size, unsigned file_mode) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    std::ofstream(folder / "Orvanta.log") << std::string(size, 'x');
    ::chmod((folder / "Orvanta.log").c_str(), file_mode);
  };
  const std::vector<Row> rows = {
      {"made with its folders", [](const std::filesystem::path&) {}, "first", true},
      {"left open to others by an earlier run", [&](const auto& f) { file_of(f, 10, 0644); }, ""},
      {"full at start", [&](const auto& f) { file_of(f, kLogFileLimit, 0666); }, "first", true},
      {"begun anew by the next line", [&](const auto& f) { file_of(f, kLogFileLimit - 10, 0600); },
       std::string(100, 'y'), true},
  };
  auto dir = unique_temp_path("orv-logtest-");
  ASSERT_TRUE(dir.has_value());
  set_log_stdout(false);
  mode_t saved = ::umask(0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto root = *dir / row.name;
    auto folder = root / "state" / "logs";
    row.before(folder);
    init_log_file(folder, "Orvanta.log");
    if (!row.line.empty()) write_log_record(LogLevel::Info, "t", row.line);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / "Orvanta.log"), 0600u);
    // A folder the logger made above its own is the owner's only too.
    if (&row == &rows.front()) {
      EXPECT_EQ(mode(root / "state"), 0700u);
    }
    if (row.begun_anew) {
      EXPECT_LT(std::filesystem::file_size(folder / "Orvanta.log"), 200u);
    }
  }
  ::umask(saved);
  init_log_file(*dir / "unused", "x.log");  // detach from the file before removing it
  remove_tree_quietly(*dir);
}

}  // namespace
}  // namespace orv
