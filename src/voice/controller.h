// The voice controller: the single owner of the voice call's state. Every trigger that concerns
// the call (the tray items, the talk shortcut, the web app's and the overlay page's commands, the
// overlay window going away, the ready watchdog) becomes one VoiceCommand and goes through
// handle_voice_command, which applies it under the "voice" lock and then, with no lock held,
// carries out what the transition decided:
//   1. the panel action, posted to the main thread (apply_panel_action, panel.h), always;
//   2. the page command, as "voice-overlay://command" to the window "voice";
//   3. a 20 s watchdog when a start began waiting for the overlay page;
//   4. when the published snapshot changed (or the overlay closed): "voice://state" to the web
//      app's windows and a tray refresh (the tray reads the call again).
// The overlay page does the call itself; the controller only tells it to start, end or toggle the
// mute, and records what it publishes.
//
// API for other parts: start_voice_call / end_voice_call (the tray and the talk shortcut),
// voice_snapshot; a change refreshes the tray.
//
// Threads: handle_voice_command runs on the thread of its trigger and never waits for the main
// thread; nothing it does runs under a lock. Two commands that race apply their transitions one
// after the other; their effects may interleave, each command's own effects keeping their order.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/app.h"
#include "platform/shortcut.h"
#include "shell/shell.h"
#include "shell/voice_state.h"

namespace orv::app::voice {

inline constexpr std::string_view kVoiceOverlayCommandEvent = "voice-overlay://command";
// How long a start waits for the overlay page to report ready before the overlay is closed.
inline constexpr std::chrono::milliseconds kOverlayReadyTimeout{20000};

void handle_voice_command(platform::App& app, VoiceCommand command);
// A copy of the published snapshot.
[[nodiscard]] VoiceSnapshot voice_snapshot(const Shell& shell);
[[nodiscard]] VoiceSnapshot voice_snapshot(platform::App& app);

// A call from the tray or the talk shortcut: Start with the source tray; End.
void start_voice_call(platform::App& app, VoiceSource source = VoiceSource::Tray);
void end_voice_call(platform::App& app);
// The talk shortcut's handler: on a press, End while a call is under way (any phase but idle),
// else Start from the tray; a release does nothing.
void on_talk_shortcut(platform::App& app, platform::ShortcutState state);

// Posts close_overlay to the main thread (a failure to post is ignored).
void close_overlay_on_main(platform::App& app);
// Main thread: turns the panel back into a window and asks it to close, or destroys a plain
// window "voice"; then OverlayClosed, also when there was no window.
void close_overlay(platform::App& app);

// Closes the overlay kOverlayReadyTimeout later when a start is still pending then. It is never
// cancelled and looks only at that moment: a start that became pending again meanwhile is closed
// too.
void spawn_overlay_watchdog(platform::App& app);

}  // namespace orv::app::voice
