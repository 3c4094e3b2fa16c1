#include "shell/settings.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"

extern char** environ;

namespace orv::app {
namespace {

using orv::test::TempDir;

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
  return "{\n  \"deviceId\": \"" + id + "\",\n  \"computerEnabled\": " + (computer ? "true" : "false") +
         ",\n  \"clipboardAlways\": false,\n  \"allowPhoneCalls\": false,\n  \"phoneConsentEpoch\": " +
         std::to_string(epoch) + ",\n  \"wakeWordEnabled\": false,\n  \"voicePositions\": " + positions + "\n}";
}

const std::string kId = "abcdefgh_IJKL-01";  // 16 bytes, every kind of allowed character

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
      {"coordinate forms", "{" + id_member + R"(, "voicePositions": {"a": [-0.0, 1.5e-7], "b": [123456.25, -3]}})", true,
       false, 0,
       "{\n    \"a\": {\n      \"x\": -0.0,\n      \"y\": 1.5e-7\n    },\n    \"b\": {\n      \"x\": 123456.25,\n"
       "      \"y\": -3.0\n    }\n  }"},
  };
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
      EXPECT_TRUE(std::regex_match(s.device_id, std::regex("[0-9a-f]{32}"))) << s.device_id;
    }
    EXPECT_EQ(s.computer_enabled, c.computer_enabled);
    EXPECT_EQ(s.phone_consent_epoch, c.epoch);
    EXPECT_EQ(read_file(path), file_text(s.device_id, c.positions, c.computer_enabled, c.epoch));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // What was written reads back as the same record.
    auto again = parse_settings(read_file(path));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, s);
  }
}

TEST(Settings, DeviceIdRule) {
  EXPECT_TRUE(is_well_formed_device_id(std::string(16, 'a')));
  EXPECT_TRUE(is_well_formed_device_id(std::string(64, 'Z')));
  EXPECT_TRUE(is_well_formed_device_id("0123456789_-abcD"));
  EXPECT_FALSE(is_well_formed_device_id(std::string(15, 'a')));
  EXPECT_FALSE(is_well_formed_device_id(std::string(65, 'a')));
  EXPECT_FALSE(is_well_formed_device_id("0123456789abcde "));
  EXPECT_FALSE(is_well_formed_device_id("0123456789abcde/"));
  EXPECT_NE(new_device_id(), new_device_id());
}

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

TEST(Settings, AnExistingFileIsBroughtToOwnerOnlyAndAChangeIsSaved) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  write_file(path, "{}");
  ::chmod(path.c_str(), 0644);
  auto store = SettingsStore::load(dir.path());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Settings changed = store->change([](Settings& s) { s.wake_word_enabled = true; });
  EXPECT_TRUE(changed.wake_word_enabled);
  store->save();
  EXPECT_TRUE(parse_settings(read_file(path))->wake_word_enabled);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Settings, SaveFailureIsLoggedAndTheRecordStaysChanged) {
  TempDir dir;
  auto store = SettingsStore::load(dir.path());
  // A folder where the file should be: the rename fails.
  std::filesystem::remove(store->path());
  std::filesystem::create_directory(store->path());
  std::filesystem::create_directory(store->path() / "keep");
  orv::test::LogCapture logs;
  store->change([](Settings& s) { s.allow_phone_calls = true; });
  store->save();
  auto lines = logs.lines("settings: ");
  ASSERT_EQ(lines.size(), 1u);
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
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        store->change([&](Settings& s) { s.phone_consent_epoch = s.phone_consent_epoch + 1; });
        store->save();
      }
      (void)t;
    });
  writers.clear();
  EXPECT_EQ(parse_settings(read_file(store->path()))->phone_consent_epoch, 100u);
}

// The child half of the kill test: saves two different records in turn until it is killed.
TEST(SettingsChild, SaveLoop) {
  const char* folder = std::getenv("ORV_SETTINGS_SAVE_LOOP");
  if (folder == nullptr) GTEST_SKIP() << "run by SettingsKill";
  SettingsStore store(std::filesystem::path(folder) / "settings.json", Settings{});
  for (std::uint64_t i = 0;; ++i) {
    store.change([&](Settings& s) {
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
  const char* self = ORV_DESKTOP_TESTS_PATH;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
    std::string env_var = "ORV_SETTINGS_SAVE_LOOP=" + dir.path().string();
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_var.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SettingsChild.SaveLoop";
    char* argv[] = {const_cast<char*>(self), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    // Wait for the first complete file, then kill at a varying moment.
    auto path = dir.path() / "settings.json";
    auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < wait_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(path));
    auto text = read_file(path);
    auto settings = parse_settings(text);
    ASSERT_TRUE(settings.has_value()) << text;
    EXPECT_TRUE(settings->device_id == std::string(16, 'a') || settings->device_id == std::string(40, 'b'));
    EXPECT_EQ(settings->voice_positions.size(), settings->phone_consent_epoch * 50);
    EXPECT_EQ(text, serialize_settings(*settings));
  }
}

}  // namespace
}  // namespace orv::app
