/*
 * Reports the wake word's status as ordered JSON and handles requests to turn it on or off.
 * wake_status takes the stored switch and the current error from the shell, and every other field
 * keeps its default. set_wake_word_enabled always stores false, sets or clears the error, saves
 * the settings, tells the web app's windows and refreshes the tray. The command bodies then answer
 * with the status as it stands after the change.
 */
#include "voice/wake_word.h"

#include <nlohmann/json.hpp>

#include "shell/app_events.h"

namespace orv::app::voice {

namespace {

std::string_view microphone_text(MicrophoneAccess access) {
  switch (access) {
    case MicrophoneAccess::Granted: return "granted";
    case MicrophoneAccess::Denied: return "denied";
    case MicrophoneAccess::NotDetermined: return "not-determined";
    case MicrophoneAccess::Restricted: return "restricted";
    case MicrophoneAccess::Unknown: return "unknown";
  }
  // Reached only for a value outside the named cases.
  return "unknown";
}

}  // namespace

WakeStatus wake_status(const Shell& shell) {
  WakeStatus status;
  status.enabled = settings_snapshot(*shell.settings).wake_word_enabled;
  status.error = shell.wake_error();
  return status;
}

std::string serialize_wake_status(const WakeStatus& status) {
  nlohmann::ordered_json out;
  out["enabled"] = status.enabled;
  out["phrase"] = status.phrase;
  out["custom"] = status.custom;
  out["microphone"] = microphone_text(status.microphone);
  out["listening"] = status.listening;
  if (status.error) out["error"] = *status.error;
  out["available"] = status.available;
  // With the replace handler, invalid UTF-8 in a text becomes U+FFFD instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void set_wake_word_enabled(platform::App& app, bool enabled) {
  auto shell = app.state<Shell>();
  // Asking to enable sets the unavailable text; asking to disable clears any error.
  shell->set_wake_error(enabled ? std::optional<std::string>(kWakeWordUnavailableText) : std::nullopt);
  // Without a listener the switch can't be on: false is stored whatever was asked.
  (void)shell->settings->change([](Settings& s) { s.wake_word_enabled = false; });
  save_settings(*shell->settings);
  emit_to_app_webviews(app, shell->app_url, std::string(kWakeWordStatusEvent), serialize_wake_status(wake_status(*shell)));
  shell->refresh_tray();
}

platform::Result<bool> read_wake_word_enabled(const platform::IpcArgs& args) { return args.boolean("enabled"); }

std::string wake_word_status(const Shell& shell) { return serialize_wake_status(wake_status(shell)); }

std::string wake_word_set_enabled(platform::App& app, bool enabled) {
  set_wake_word_enabled(app, enabled);
  // The status is read again after the change, so its "enabled" is the stored false even when true
  // was asked for.
  return wake_word_status(*app.state<Shell>());
}

}  // namespace orv::app::voice
