// settings.json: the person's choices for this computer, read once at start and written back
// whole after every change.
//
// File format (exactly; no newline at the end):
//   {
//     "deviceId": "<text>",
//     "computerEnabled": false,
//     "clipboardAlways": false,
//     "allowPhoneCalls": false,
//     "phoneConsentEpoch": 0,
//     "wakeWordEnabled": false,
//     "voicePositions": {}
//   }
// with voicePositions one object per monitor key in byte order, each {"x": .., "y": ..} on
// lines of their own one level deeper.
//
// Saving writes a temporary file (mode 0600) beside settings.json in one go and renames it over
// the old file, so a process killed in the middle leaves the old or the new file, never a broken
// one. (No fsync: the kernel keeps what was written when the process dies, and the rename commits
// after the data on the file systems in use; an fsync would cost milliseconds on every save.) Saves are serialised and each takes its snapshot inside that section, so the last save
// to finish writes the newest state.
//
// Thread-safety: SettingsStore may be used from any thread. "settings lock" is held only to copy
// or change the record; no file work happens under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv::app {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Settings {
  std::string device_id;
  bool computer_enabled = false;
  bool clipboard_always = false;
  bool allow_phone_calls = false;
  std::uint64_t phone_consent_epoch = 0;
  bool wake_word_enabled = false;
  std::map<std::string, Point> voice_positions;  // byte-wise key order
  bool operator==(const Settings&) const = default;
};

// Withdrawing consent for calls from the phone moves the epoch on; it stays at its maximum
// rather than wrapping back to an epoch the service has seen.
inline void advance_phone_consent_epoch(Settings& s) {
  if (s.phone_consent_epoch != std::numeric_limits<std::uint64_t>::max()) ++s.phone_consent_epoch;
}

inline constexpr std::string_view kSettingsFile = "settings.json";

// The voice panel's saved positions are kept for this many monitors at most: the one just saved
// and, of the others, the first by key. The reader keeps the first this many by key of a longer
// list, dropping the rest one by one; so whatever the record holds, its file stays far below the
// size the reader takes (kMaxSettingsBytes).
inline constexpr std::size_t kMaxVoicePositions = 64;
// A monitor key the file keeps: 1 to 64 bytes of UTF-8.
[[nodiscard]] bool is_voice_position_key(std::string_view key);
// Saves the panel's position on a monitor under the rule above.
void remember_voice_position(Settings& settings, const std::string& key, Point point);
// A settings file larger than this is treated as unreadable.
inline constexpr std::uintmax_t kMaxSettingsBytes = 1 << 20;
// A file the reader refuses is kept beside it as settings.json.refused-<UTC time>, the newest
// kKeptRefusedSettings of them.
inline constexpr std::string_view kRefusedSettingsInfix = ".refused-";
inline constexpr std::size_t kKeptRefusedSettings = 3;

// 16 random bytes from the system's entropy as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string new_device_id();
// 16 to 64 bytes, each an ASCII letter, digit, "_" or "-".
[[nodiscard]] bool is_well_formed_device_id(std::string_view id);
// A fresh device id, every switch off, epoch 0, no positions.
[[nodiscard]] Settings default_settings();

// Reads a file's text: the record (missing keys at their defaults, the device id not yet
// checked), or nothing when the whole file is to be discarded (not UTF-8, a syntax error,
// trailing text, a repeated known key, a known key of the wrong type). A number too large for a
// 64-bit float (1e999) is no number: where a point needs one, only that position is dropped.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);
// The file's text. Positions the reader would drop for their key (empty, longer than 64 bytes or
// not UTF-8: one such key would make the reader refuse the whole file) and those past the first
// kMaxVoicePositions by key are left out, so the text never exceeds what the reader takes.
[[nodiscard]] std::string serialize_settings(const Settings& settings);

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path path, Settings settings);

  // Loads <folder>/settings.json, repairs what must be repaired (unreadable or malformed file:
  // defaults; malformed device id: a new one) and saves once, whatever happened. Anything at the
  // path that isn't read as settings (a file refused as a whole, one that can't be read, one too
  // large, a pipe or a folder; not a missing file) is renamed aside first (kRefusedSettingsInfix)
  // and one warning says so: it is never read again, nor lost.
  [[nodiscard]] static std::shared_ptr<SettingsStore> load(const std::filesystem::path& folder);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // A copy taken under "settings lock".
  [[nodiscard]] Settings snapshot() const;
  // Changes the record under "settings lock" and returns a copy of the result. The caller saves
  // afterwards.
  Settings change(const std::function<void(Settings&)>& edit);
  // Writes the current record; failures are logged ("settings: {}"), never returned.
  void save();

 private:
  std::filesystem::path path_;
  mutable std::mutex mu_;  // "settings lock"
  Settings settings_;
  std::mutex save_mu_;     // one save at a time
};

// The names the rest of the application uses.
[[nodiscard]] inline Settings settings_snapshot(const SettingsStore& store) { return store.snapshot(); }
inline void save_settings(SettingsStore& store) { store.save(); }

}  // namespace orv::app
