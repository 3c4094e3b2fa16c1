// The wake word: the spoken phrase that would start a voice call hands-free. This build has no
// wake-word model and no microphone listener, so the switch exists, is reported and can be asked
// for, but never turns on: asking to enable it stores false and sets an explanation, which stays
// in the status until a request to disable it clears it.
//
// Every call of set_wake_word_enabled saves settings.json, sends "wakeword://status" to the web
// app's windows (never the overlay) and refreshes the tray, also when nothing changed.
//
// Thread-safety: callable from any thread; the "wake" and settings locks are held only to copy or
// change their values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "shell/shell.h"

namespace orv::app::voice {

inline constexpr std::string_view kWakePhrase = "Hey Orvant";
inline constexpr std::string_view kWakeWordUnavailableText =
    "The \u201cHey Orvant\u201d model isn't in this version of the app yet.";
inline constexpr std::string_view kWakeWordStatusEvent = "wakeword://status";

enum class MicrophoneAccess : std::uint8_t { Granted, Denied, NotDetermined, Restricted, Unknown };

struct WakeStatus {
  bool enabled = false;  // the stored setting
  std::string phrase{kWakePhrase};
  bool custom = true;
  MicrophoneAccess microphone = MicrophoneAccess::Unknown;
  bool listening = false;
  std::optional<std::string> error;
  bool available = false;
  bool operator==(const WakeStatus&) const = default;
};

[[nodiscard]] WakeStatus wake_status(const Shell& shell);
// {"enabled":..,"phrase":..,"custom":..,"microphone":..,"listening":..[,"error":..],"available":..}
[[nodiscard]] std::string serialize_wake_status(const WakeStatus& status);
void set_wake_word_enabled(platform::App& app, bool enabled);

// The commands' bodies (after the app-origin check): the status JSON.
[[nodiscard]] platform::Result<bool> read_wake_word_enabled(const platform::IpcArgs& args);
[[nodiscard]] std::string wake_word_status(const Shell& shell);
[[nodiscard]] std::string wake_word_set_enabled(platform::App& app, bool enabled);

}  // namespace orv::app::voice
