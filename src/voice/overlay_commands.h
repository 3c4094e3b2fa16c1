// The IPC commands through which the web app and the overlay page take part in the voice call.
//
// The web app (any page on the app origin) reads the call's snapshot and asks for a start, an end
// or a mute toggle: voice_state, voice_request. The overlay page (the service's voice page in the
// window "voice") reports that it is ready, publishes the call as it sees it, asks for a voice
// attestation, reports its card's size and asks for a page of the web app in the main window:
// voice_overlay_ready, voice_overlay_publish, voice_overlay_attest, voice_overlay_layout (card.h),
// voice_overlay_navigate.
//
// Each command is split the way the command handler runs it (voice_commands.h): a reader for its
// arguments (which come before any caller check, with the framework's invalid-argument texts), the
// caller check, and the body. Answers are JSON text, written here because their keys keep a fixed
// order.
//
// Everything the page publishes is reduced to a fixed shape, with texts cleaned and cut, before
// the controller sees it; a publish that can't be read is dropped without a word.
//
// Thread-safety: every function may be called from any thread; voice_overlay_attest waits for the
// service (up to the relay's time limits) and so runs as a task, never on the main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/commands.h"
#include "orv/json.h"
#include "orv/url.h"
#include "platform/app.h"
#include "shell/shell.h"
#include "shell/voice_state.h"

namespace orv::app::voice {

inline constexpr std::string_view kNotInAppPathText = "Not an in-app path.";
inline constexpr std::string_view kVoiceStateEvent = "voice://state";
inline constexpr std::string_view kVoiceNavigateEvent = "voice://navigate";

enum class VoiceRequest : std::uint8_t { Start, End, ToggleMute };

// --- checks
// The calling web view is labelled exactly "voice" and its URL can be read and is on the app
// origin, or on the local origin of the embedded voice page; else "Not allowed.".
[[nodiscard]] platform::Result<void> check_voice_overlay_caller(const platform::IpcCaller& caller, const Url& app_url);

// --- reading what the page sends
enum class KeepEnd : std::uint8_t { Start, End };
// The string with each run of White_Space made one space and none at either end, cut to `limit`
// characters (the first or the last ones); none when the value is absent, not a string, or
// nothing is left.
[[nodiscard]] std::optional<std::string> clean_text(const Json* value, std::size_t limit, KeepEnd keep);
// The page's published value as an OverlaySnapshot; none when it is not usable (not an object, no
// known phase).
[[nodiscard]] std::optional<OverlaySnapshot> read_overlay_snapshot(const Json& value);

// --- readers (the framework's invalid-argument texts)
[[nodiscard]] platform::Result<VoiceRequest> read_voice_request(const platform::IpcArgs& args);
// The "snapshot" argument, whatever its type; missing only fails.
[[nodiscard]] platform::Result<Json> read_published_snapshot(const platform::IpcArgs& args);
[[nodiscard]] platform::Result<std::string> read_navigate_path(const platform::IpcArgs& args);

// --- bodies (run after the caller check); each answers JSON text or the error text
// The snapshot.
[[nodiscard]] std::string voice_state(Shell& shell);
// The command for the request, then the snapshot as it is afterwards.
[[nodiscard]] std::string voice_request(platform::App& app, Shell& shell, VoiceRequest request);
// null.
[[nodiscard]] std::string voice_overlay_ready(platform::App& app);
// Publishes what can be read of the value; null either way.
[[nodiscard]] std::string voice_overlay_publish(platform::App& app, const Json& value);
// {"attestation":..,"expiresAt":..}, or "Not allowed." (the caller is not on the app origin),
// "unavailable", "computer_off", "relay_error".
[[nodiscard]] platform::Result<std::string> voice_overlay_attest(Shell& shell, const platform::IpcCaller& caller);
// The page asks for a page of the web app: routed by the web app itself when the main window
// shows it, else loaded in the main window. null, or "Not an in-app path.".
[[nodiscard]] platform::Result<std::string> voice_overlay_navigate(platform::App& app, Shell& shell,
                                                                 const std::string& path);

}  // namespace orv::app::voice
