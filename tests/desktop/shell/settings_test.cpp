/*
 * Tests the settings file on disk. SettingsStore::load reads settings.json from a folder, repairs
 * what it can and always writes the file back owner-only in one fixed layout, which parse_settings
 * must read back into an equal record. A file refused as a whole is renamed aside under a
 * timestamped name and logged once, and only the newest three are kept. Other tests cover the
 * device id rule, the cap on voice positions (in the reader, the writer and
 * remember_voice_position), save failures, concurrent saves, and a killed child process. The kill
 * test starts this same test program again with ORV_SETTINGS_SAVE_LOOP set, so that only
 * SettingsChild.SaveLoop runs in it.
 */
#include "shell/settings.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "log_capture.h"
#include "temp_dir.h"

extern char** environ;

namespace orv::app {
namespace {

using orv::test::TempDir;

// Reads in binary mode so that bytes such as CR, a byte-order mark or invalid UTF-8 are compared
// exactly.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The file as it must be written, with "@ID@" standing for the device id.
std::string file_text(const std::string& id, const std::string& positions = "{}", bool computer = false,
                      std::uint64_t epoch = 0) {
  // Members come in a fixed order with two-space indents and no final newline; positions is pasted
  // in as is, so a non-empty value must carry its own deeper indents and closing brace at two
  // spaces.
  return "{\n  \"deviceId\": \"" + id + "\",\n  \"computerEnabled\": " + (computer ? "true" : "false") +
         ",\n  \"clipboardAlways\": false,\n  \"allowPhoneCalls\": false,\n  \"phoneConsentEpoch\": " +
         std::to_string(epoch) + ",\n  \"wakeWordEnabled\": false,\n  \"voicePositions\": " + positions + "\n}";
}

const std::string kId = "abcdefgh_IJKL-01";  // 16 bytes, every kind of allowed character

// One row of the load table; the expected device id is either kId or a freshly made one, chosen by
// keeps_id.
struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // none: no file at all
  bool keeps_id;                     // the file's id (kId) survives
  bool computer_enabled;
  std::uint64_t epoch;
  std::string positions;  // as written back
};

TEST(Settings, LoadRepairsAndRewritesTheFile) {
  const std::string id_member = "\"deviceId\": \"" + kId + "\"";
  // The rows show the reader's rules. A wrong type, a repeated known key, an epoch that is not a
  // whole number from 0 to 2^64-1, a byte-order mark, invalid UTF-8 or trailing text loses the
  // whole file, giving a new id and defaults. A malformed id alone is replaced and the other
  // members stay. A voicePositions that is not an object is emptied, and unknown members, even
  // repeated ones, are dropped without harm.
  std::vector<LoadCase> cases = {
      {"no file", std::nullopt, false, false, 0, "{}"},
      {"one member", R"({"computerEnabled": true})", false, true, 0, "{}"},
      {"all members", "{" + id_member + R"(, "computerEnabled": true, "phoneConsentEpoch": 7})", true, true, 7, "{}"},
      {"largest epoch", "{" + id_member + R"(, "phoneConsentEpoch": 18446744073709551615})", true, false,
       18446744073709551615ull, "{}"},
      {"negative epoch", "{" + id_member + R"(, "computerEnabled": true, "phoneConsentEpoch": -1})", false, false, 0, "{}"},
      {"minus zero epoch", "{" + id_member + R"(, "phoneConsentEpoch": -0})", false, false, 0, "{}"},
      {"fractional epoch", "{" + id_member + R"(, "phoneConsentEpoch": 1.5})", false, false, 0, "{}"},
      {"whole epoch with a fraction", "{" + id_member + R"(, "phoneConsentEpoch": 1.0})", false, false, 0, "{}"},
      {"exponent epoch", "{" + id_member + R"(, "phoneConsentEpoch": 1e3})", false, false, 0, "{}"},
      {"epoch past 64 bits", "{" + id_member + R"(, "phoneConsentEpoch": 18446744073709551616})", false, false, 0, "{}"},
      {"boolean as text", "{" + id_member + R"(, "computerEnabled": "true"})", false, false, 0, "{}"},
      {"id as number", R"({"deviceId": 1234567890123456789})", false, false, 0, "{}"},
      {"repeated known key", "{" + id_member + ", " + id_member + "}", false, false, 0, "{}"},
      {"repeated unknown key", "{" + id_member + R"(, "x": 1, "x": 2})", true, false, 0, "{}"},
      {"unknown member dropped", "{" + id_member + R"(, "theme": {"dark": [1, 2]}})", true, false, 0, "{}"},
      {"trailing text", "{" + id_member + "} x", false, false, 0, "{}"},
      {"truncated", "{" + id_member + ", \"computerEna", false, false, 0, "{}"},
      {"surrounding white space", " \n\t{" + id_member + "}\r\n ", true, false, 0, "{}"},
      {"byte-order mark", "\xEF\xBB\xBF{" + id_member + "}", false, false, 0, "{}"},
      {"not UTF-8", "{" + id_member + ", \"x\": \"\xff\"}", false, false, 0, "{}"},
      {"not an object", "[1, 2]", false, false, 0, "{}"},
      {"empty file", "", false, false, 0, "{}"},
      {"id too short", R"({"deviceId": "abc", "computerEnabled": true})", false, true, 0, "{}"},
      {"id of 65 bytes", "{\"deviceId\": \"" + std::string(65, 'a') + "\", \"computerEnabled\": true}", false, true, 0, "{}"},
      {"id with a full stop", R"({"deviceId": "abcdefgh.ijklmnop", "computerEnabled": true})", false, true, 0, "{}"},
      {"id with a non-ASCII letter", "{\"deviceId\": \"abcdefghijklmno\xc3\xa9\", \"computerEnabled\": true}", false, true, 0,
       "{}"},
      {"positions filtered",
       "{" + id_member +
           R"(, "voicePositions": {"": {"x": 1, "y": 2}, "a": [3, 4], "b": {"x": 1}, "c": [1, 2, 3]}})",
       true, false, 0, "{\n    \"a\": {\n      \"x\": 3.0,\n      \"y\": 4.0\n    }\n  }"},
      {"positions not an object", "{" + id_member + R"(, "computerEnabled": true, "voicePositions": 5})", true, true, 0,
       "{}"},
      {"position keys of 64 and 65 bytes",
       "{" + id_member + R"(, "voicePositions": {")" + std::string(64, 'k') + R"(": [1, 2], ")" + std::string(65, 'k') +
           R"(": [1, 2]}})",
       true, false, 0, "{\n    \"" + std::string(64, 'k') + "\": {\n      \"x\": 1.0,\n      \"y\": 2.0\n    }\n  }"},
      {"position given twice, last counts; x given twice is no point",
       "{" + id_member +
           R"(, "voicePositions": {"m": [1, 1], "m": {"x": 5.5, "y": -2, "z": true}, "n": {"x": 1, "x": 2, "y": 3}, "o": {"x": 1, "y": null}}})",
       true, false, 0, "{\n    \"m\": {\n      \"x\": 5.5,\n      \"y\": -2.0\n    }\n  }"},
      {"key escapes",
       "{" + id_member + R"(, "voicePositions": {"q\"\\\u0001\n\té": [0.1, 1e21]}})", true, false, 0,
       "{\n    \"q\\\"\\\\\\u0001\\n\\t\xc3\xa9\": {\n      \"x\": 0.1,\n      \"y\": 1e21\n    }\n  }"},
      // A number too large for a double is no number: its position goes, the rest stands.
      {"position of 1e999",
       "{" + id_member +
           R"(, "computerEnabled": true, "voicePositions": {"a": [1e999, 2], "b": {"x": -1E+400, "y": 1}, "c": [1, 2], "1e999": [3, 1e-999]}, "x": [1e999]})",
       true, true, 0,
       "{\n    \"1e999\": {\n      \"x\": 3.0,\n      \"y\": 0.0\n    },\n    \"c\": {\n      \"x\": 1.0,\n"
       "      \"y\": 2.0\n    }\n  }"},
      {"epoch of 1e999", "{" + id_member + R"(, "computerEnabled": true, "phoneConsentEpoch": 1e999})", false, false, 0,
       "{}"},
      {"1e999 glued to a word is still no JSON", "{" + id_member + R"(, "x": x1e999})", false, false, 0, "{}"},
      {"coordinate forms", "{" + id_member + R"(, "voicePositions": {"a": [-0.0, 1.5e-7], "b": [123456.25, -3]}})", true,
       false, 0,
       "{\n    \"a\": {\n      \"x\": -0.0,\n      \"y\": 1.5e-7\n    },\n    \"b\": {\n      \"x\": 123456.25,\n"
       "      \"y\": -3.0\n    }\n  }"},
  };
  // Each case gets its own folder, so no file or refused copy carries over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "settings.json";
    if (c.file) write_file(path, *c.file);
    auto store = SettingsStore::load(dir.path());
    Settings s = store->snapshot();
    if (c.keeps_id) {
      EXPECT_EQ(s.device_id, kId);
    } else {
      // A replacement id is 32 lowercase hex characters.
      EXPECT_TRUE(std::regex_match(s.device_id, std::regex("[0-9a-f]{32}"))) << s.device_id;
    }
    EXPECT_EQ(s.computer_enabled, c.computer_enabled);
    EXPECT_EQ(s.phone_consent_epoch, c.epoch);
    // The file is rewritten even when nothing changed. Coordinates always show a fraction or an
    // exponent, so 3 becomes 3.0, -3 becomes -3.0 and 1e21 stays 1e21.
    EXPECT_EQ(read_file(path), file_text(s.device_id, c.positions, c.computer_enabled, c.epoch));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared, and the store must leave them at owner read and
    // write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // What was written reads back as the same record.
    auto again = parse_settings(read_file(path));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, s);
  }
}

// The refused files left beside settings.json, by name.
std::vector<std::filesystem::path> refused_files(const std::filesystem::path& folder) {
  // The timestamps in the names are fixed-width digits, so sorting by name puts the oldest refused
  // file first.
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("settings.json.refused-")) out.push_back(e.path());
  std::ranges::sort(out);
  return out;
}

// A file the reader refuses as a whole is not overwritten: it is kept aside, owner-only, under a
// name that says when, and one warning says so. A missing file, and a file the reader keeps with
// repairs, leave no trace.
TEST(Settings, ARefusedFileIsKeptAsideAndLogged) {
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;  // puts it at the path; none: no file
    bool refused;
  };
  // Turns a text into a row maker that writes it at the given path.
  auto text = [](std::string t) { return [t](const std::filesystem::path& p) { write_file(p, t); }; };
  // 100,000 nested arrays inside one value, to show that nesting this deep is refused and not
  // followed.
  const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::vector<Row> rows = {
      {"invalid UTF-8 in one value", text("{\"deviceId\": \"" + kId + "\", \"x\": \"\xff\"}"), true},
      {"a wrong type", text(R"({"deviceId": ")" + kId + R"(", "computerEnabled": "yes"})"), true},
      {"garbage", text("\x01garbage{"), true},
      {"empty", text(""), true},
      {"nested 100,000 deep", text(deep), true},
      {"a top-level array", text("[1, 2]"), true},
      {"over 1 MiB", text(R"({"x": ")" + std::string(kMaxSettingsBytes, 'a') + R"("})"), true},
      {"a pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true},
      {"a folder",
       [](const auto& p) {
         // A folder that is not empty, so the test can check it is moved whole and its contents
         // survive.
         std::filesystem::create_directory(p);
         write_file(p / "inside", "kept");
       },
       true},
      {"no file", [](const auto&) {}, false},
      {"a malformed id, replaced", text(R"({"deviceId": "abc", "computerEnabled": true})"), false},
      {"positions dropped one by one", text(R"({"voicePositions": {"a": [1], "": [1, 2]}})"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto path = dir.path() / "settings.json";
    row.make(path);
    // lstat does not follow a link. Content is read only from a regular file, because opening a
    // pipe for reading would block until a writer appears.
    struct stat before {};
    bool present = ::lstat(path.c_str(), &before) == 0;
    std::string content = present && S_ISREG(before.st_mode) ? read_file(path) : "";
    orv::test::LogCapture logs;
    auto store = SettingsStore::load(dir.path());
    // Whatever stood at the path before, a readable settings file stands there afterwards.
    EXPECT_TRUE(parse_settings(read_file(path)).has_value()) << "the settings file is written anew";

    std::vector<LogRecord> lines;
    for (const auto& r : logs.records())
      if (r.target == "orvanta_desktop_lib::settings") lines.push_back(r);
    auto kept = refused_files(dir.path());
    if (!row.refused) {
      EXPECT_TRUE(kept.empty());
      // The streamed message is evaluated only when the expectation fails, and only then is lines
      // non-empty for front().
      EXPECT_TRUE(lines.empty()) << lines.front().text;
      continue;
    }
    // A refused file leaves the defaults, so computer_enabled is false.
    EXPECT_FALSE(store->snapshot().computer_enabled);
    ASSERT_EQ(kept.size(), 1u);
    std::string name = kept[0].filename().string();
    // Eight date digits, T, six time digits, milliseconds and Z, for example
    // settings.json.refused-20240101T120000.123Z.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(settings\.json\.refused-\d{8}T\d{6}\.\d{3}Z)"))) << name;
    struct stat st {};
    ASSERT_EQ(::lstat(kept[0].c_str(), &st), 0);
    // The same inode shows the original was renamed, not copied and deleted.
    EXPECT_EQ(st.st_ino, before.st_ino) << "the same file, renamed";
    // The kept item is made owner-only: 0700 for a folder, 0600 for a file or a pipe.
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(read_file(kept[0]), content);
    } else if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(read_file(kept[0] / "inside"), "kept");
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    // The warning names both the original path and the new file name.
    EXPECT_EQ(lines[0].text, "settings: the settings file " + path.string() + " couldn't be read; it was kept as " +
                                 name + " and the defaults are used");
  }
}

// Five refused files in turn; the folder keeps only the newest three.
TEST(Settings, TheNewestThreeRefusedFilesAreKept) {
  TempDir dir;
  for (int n = 1; n <= 5; ++n) {
    write_file(dir.path() / "settings.json", fmt::format("garbage {}", n));
    (void)SettingsStore::load(dir.path());
  }
  auto kept = refused_files(dir.path());
  ASSERT_EQ(kept.size(), 3u);
  // Sorted oldest first, the kept files are "garbage 3" to "garbage 5".
  for (int n = 0; n < 3; ++n) EXPECT_EQ(read_file(kept[n]), fmt::format("garbage {}", n + 3)) << kept[n];
}

// An id is 16 to 64 characters made of letters, digits, '_' and '-'; a space or '/' fails.
TEST(Settings, DeviceIdRule) {
  EXPECT_TRUE(is_well_formed_device_id(std::string(16, 'a')));
  EXPECT_TRUE(is_well_formed_device_id(std::string(64, 'Z')));
  EXPECT_TRUE(is_well_formed_device_id("0123456789_-abcD"));
  EXPECT_FALSE(is_well_formed_device_id(std::string(15, 'a')));
  EXPECT_FALSE(is_well_formed_device_id(std::string(65, 'a')));
  EXPECT_FALSE(is_well_formed_device_id("0123456789abcde "));
  EXPECT_FALSE(is_well_formed_device_id("0123456789abcde/"));
  // Two ids made one after the other differ.
  EXPECT_NE(new_device_id(), new_device_id());
}

// JSON has no infinity, so the writer writes null, and the reader then drops that position; b
// survives and a goes.
TEST(Settings, NonFiniteCoordinateIsWrittenAsNullAndDroppedAtTheNextLoad) {
  Settings s;
  s.device_id = kId;
  s.voice_positions["a"] = {std::numeric_limits<double>::infinity(), 1};
  s.voice_positions["b"] = {1, 2};
  std::string text = serialize_settings(s);
  EXPECT_NE(text.find("\"x\": null"), std::string::npos);
  auto back = parse_settings(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->voice_positions.size(), 1u);
  EXPECT_TRUE(back->voice_positions.contains("b"));
}

// What the writer writes, the reader reads whole: positions whose keys it would drop (one that
// isn't UTF-8 would make it refuse the whole file) are left out, and the written text stays under
// the reader's size limit whatever the record holds.
TEST(Settings, TheWriterWritesNothingTheReaderRefuses) {
  Settings s;
  s.device_id = kId;
  s.computer_enabled = true;
  s.voice_positions["\xff\xfe monitor"] = {1, 2};
  s.voice_positions[""] = {1, 2};
  s.voice_positions[std::string(65, 'k')] = {1, 2};
  s.voice_positions["HDMI-1"] = {10, 20};
  // The non-UTF-8, empty and 65-byte keys are left out when writing, so the rest of the file reads
  // back.
  auto back = parse_settings(serialize_settings(s));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->computer_enabled);
  EXPECT_EQ(back->voice_positions, (std::map<std::string, Point>{{"HDMI-1", {10, 20}}}));

  // The longest entries there can be (64 bytes each written as six, the longest coordinates), far
  // more of them than are kept: the text stays readable, with the first ones by key.
  Settings big;
  // 64 bytes is the longest id the reader accepts.
  big.device_id = std::string(64, 'z');
  for (int i = 0; i < 30000; ++i) {
    // The zero-padded index makes key order follow i, so the kept positions are those from 0 to
    // kMaxVoicePositions - 1.
    std::string key = fmt::format("{:05}", i) + std::string(59, '\x01');
    big.voice_positions[key] = {-1.7976931348623157e308, -2.2250738585072014e-308};
  }
  std::string text = serialize_settings(big);
  // Even at 30,000 maximal entries the writer keeps the text within the reader's limit.
  EXPECT_LE(text.size(), kMaxSettingsBytes);
  auto read = parse_settings(text);
  ASSERT_TRUE(read);
  // The writer stops at the cap and takes the first entries by key, as the reader would.
  ASSERT_EQ(read->voice_positions.size(), kMaxVoicePositions);
  EXPECT_EQ(read->voice_positions.begin()->first, big.voice_positions.begin()->first);
  EXPECT_EQ(std::prev(read->voice_positions.end())->first,
            std::next(big.voice_positions.begin(), kMaxVoicePositions - 1)->first);
  // The longest coordinates round-trip to exactly the same doubles.
  EXPECT_EQ(read->voice_positions.begin()->second, big.voice_positions.begin()->second);
}

// A file with more positions than are kept (written by hand, or before there was a limit) keeps
// the first ones by key and everything else it holds.
TEST(Settings, PastTheLimitTheReaderDropsPositionsNotTheFile) {
  TempDir dir;
  std::string positions;
  // Keys are written in reverse key order (the largest first, m000 last), so the test shows the
  // reader keeps the first by key, not the first in the file.
  for (std::size_t i = 0; i < kMaxVoicePositions + 10; ++i)
    positions += fmt::format("{}\"m{:03}\": [{}, 1]", i == 0 ? "" : ", ", kMaxVoicePositions + 9 - i, i);
  write_file(dir.path() / "settings.json",
             "{\"deviceId\": \"" + kId + "\", \"allowPhoneCalls\": true, \"voicePositions\": {" + positions + "}}");
  auto store = SettingsStore::load(dir.path());
  Settings s = store->snapshot();
  EXPECT_EQ(s.device_id, kId);
  // Cutting positions down leaves the other members in place.
  EXPECT_TRUE(s.allow_phone_calls);
  ASSERT_EQ(s.voice_positions.size(), kMaxVoicePositions);
  EXPECT_EQ(s.voice_positions.begin()->first, "m000");
  EXPECT_EQ(std::prev(s.voice_positions.end())->first, fmt::format("m{:03}", kMaxVoicePositions - 1));
  // The rewritten file holds the same capped set.
  EXPECT_EQ(parse_settings(read_file(store->path()))->voice_positions, s.voice_positions);
}

// A saved position is kept with the first others by key: the record never holds more than the
// reader keeps, and the monitor just used is never the one dropped.
TEST(Settings, RememberingAPositionKeepsItAndTheFirstOthers) {
  Settings s;
  // Fills the record exactly to the cap with m000 upward.
  for (std::size_t i = 0; i < kMaxVoicePositions; ++i) remember_voice_position(s, fmt::format("m{:03}", i), {1, 1});
  ASSERT_EQ(s.voice_positions.size(), kMaxVoicePositions);
  // A new key at the cap pushes out the last key among the others, here the highest m key, and the
  // new one stays even though it sorts last.
  remember_voice_position(s, "zz-last-by-key", {5, 6});
  EXPECT_EQ(s.voice_positions.size(), kMaxVoicePositions);
  EXPECT_EQ(s.voice_positions.at("zz-last-by-key"), (Point{5, 6}));
  EXPECT_FALSE(s.voice_positions.contains(fmt::format("m{:03}", kMaxVoicePositions - 1)));
  // Now "zz-last-by-key" is the last of the others and is the one dropped, while the new first key
  // stays.
  remember_voice_position(s, "a-first-by-key", {7, 8});
  EXPECT_EQ(s.voice_positions.size(), kMaxVoicePositions);
  EXPECT_TRUE(s.voice_positions.contains("a-first-by-key"));
  EXPECT_FALSE(s.voice_positions.contains("zz-last-by-key"));
  // Saving again where one is already kept drops nothing.
  remember_voice_position(s, "m000", {9, 9});
  EXPECT_EQ(s.voice_positions.size(), kMaxVoicePositions);
  EXPECT_EQ(s.voice_positions.at("m000"), (Point{9, 9}));
}

TEST(Settings, AnExistingFileIsBroughtToOwnerOnlyAndAChangeIsSaved) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  write_file(path, "{}");
  ::chmod(path.c_str(), 0644);
  auto store = SettingsStore::load(dir.path());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // change returns the record as it stands after the edit.
  Settings changed = store->change([](Settings& s) { s.wake_word_enabled = true; });
  EXPECT_TRUE(changed.wake_word_enabled);
  store->save();
  EXPECT_TRUE(parse_settings(read_file(path))->wake_word_enabled);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  // A single entry means any temporary file used for the save was renamed or removed.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Settings, SaveFailureIsLoggedAndTheRecordStaysChanged) {
  TempDir dir;
  auto store = SettingsStore::load(dir.path());
  // A folder where the file should be: the rename fails.
  std::filesystem::remove(store->path());
  // The inner folder keeps the replacement folder from being empty.
  std::filesystem::create_directory(store->path());
  std::filesystem::create_directory(store->path() / "keep");
  orv::test::LogCapture logs;
  store->change([](Settings& s) { s.allow_phone_calls = true; });
  store->save();
  // One failed save gives exactly one settings line.
  auto lines = logs.lines("settings: ");
  ASSERT_EQ(lines.size(), 1u);
  // The change stays in memory even though nothing was written.
  EXPECT_TRUE(store->snapshot().allow_phone_calls);
  for (const auto& r : logs.records())
    if (r.text.starts_with("settings: ")) {
      EXPECT_EQ(r.target, "orvanta_desktop_lib::settings");
      EXPECT_EQ(r.level, LogLevel::Error);
    }
}

TEST(Settings, ConcurrentSavesEndWithTheNewestState) {
  TempDir dir;
  auto store = SettingsStore::load(dir.path());
  std::vector<std::jthread> writers;
  // Four threads of 25 increments each give 100 only if no change is lost between threads.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        store->change([&](Settings& s) { s.phone_consent_epoch = s.phone_consent_epoch + 1; });
        store->save();
      }
      (void)t;
    });
  // Clearing the jthreads joins all of them before the file is read.
  writers.clear();
  EXPECT_EQ(parse_settings(read_file(store->path()))->phone_consent_epoch, 100u);
}

// The child half of the kill test: saves two different records in turn until it is killed.
TEST(SettingsChild, SaveLoop) {
  // Without the variable, a normal test run skips this loop.
  const char* folder = std::getenv("ORV_SETTINGS_SAVE_LOOP");
  if (folder == nullptr) GTEST_SKIP() << "run by SettingsKill";
  // Builds the store directly on a path with a default record, so there is no load or repair step
  // and the first save creates the file.
  SettingsStore store(std::filesystem::path(folder) / "settings.json", Settings{});
  for (std::uint64_t i = 0;; ++i) {
    store.change([&](Settings& s) {
      // Odd and even rounds differ in id length, epoch (0 or 1) and position count (0 or 50), so a
      // file mixing two saves breaks the epoch * 50 check.
      s.device_id = i % 2 ? std::string(40, 'b') : std::string(16, 'a');
      s.phone_consent_epoch = i % 2;
      s.voice_positions.clear();
      for (int k = 0; k < static_cast<int>(i % 2) * 50; ++k) s.voice_positions["monitor-" + std::to_string(k)] = {1.5, 2.5};
    });
    store.save();
  }
}

TEST(SettingsKill, AProcessKilledDuringSavesLeavesACompleteFile) {
  TempDir dir;
  // The path of this test program, started again as the child.
  const char* self = ORV_DESKTOP_TESTS_PATH;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // At most 12 rounds, and none begins after 30 seconds.
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
    std::string env_var = "ORV_SETTINGS_SAVE_LOOP=" + dir.path().string();
    std::vector<char*> envp;
    // The child gets this process's environment plus the variable that makes SaveLoop run.
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_var.data());
    envp.push_back(nullptr);
    // Removing the old file lets its appearing signal this child's first save.
    std::filesystem::remove(dir.path() / "settings.json");
    std::string filter = "--gtest_filter=SettingsChild.SaveLoop";
    char* argv[] = {const_cast<char*>(self), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    // Wait for the child's first complete file (the child is this test program starting again:
    // slow on a busy machine), then kill at a varying moment.
    auto path = dir.path() / "settings.json";
    bool saved = orv::test::eventually([&] { return std::filesystem::exists(path); });
    // The kill moment grows by 7 ms a round: 3 ms, then 10, 17, up to 80 ms in round 11.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked only after the kill, so a failure never leaves the child running.
    ASSERT_TRUE(saved) << "the child saved nothing";
    auto text = read_file(path);
    auto settings = parse_settings(text);
    ASSERT_TRUE(settings.has_value()) << text;
    // Either record is fine, but it must be one whole record, and the text must be exactly what
    // the writer produces for it.
    EXPECT_TRUE(settings->device_id == std::string(16, 'a') || settings->device_id == std::string(40, 'b'));
    EXPECT_EQ(settings->voice_positions.size(), settings->phone_consent_epoch * 50);
    EXPECT_EQ(text, serialize_settings(*settings));
  }
}

}  // namespace
}  // namespace orv::app
