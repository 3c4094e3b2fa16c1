// The voice panel: the window "voice" that shows the service's voice page ("/overlay/voice" on the
// app origin) above every other application. It is a borderless, transparent floating panel that
// never becomes the key or the main window, stays on every Space and beside full-screen
// applications, and lets the mouse through except over the card the page draws (card.h).
//
// The controller decides when the panel shows or hides and posts its decision here. The first
// show creates the window and turns it into a panel; the panel stays hidden until the page has
// reported ready (the waiting source is kept in Shell::voice_panel_state), then is placed
// (placement.h), gets its click-through state, is shown and starts the cursor tracker. Hiding
// keeps the window, its page and its panel registration; closing is the controller's.
// Window-state persistence never touches it: its place is this part's alone.
//
// Threads: main thread only. The "voice" state lock is never held while Shell::voice_panel_state
// is locked, and no lock is held across a platform call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "shell/voice_state.h"

namespace orv::app::voice {

inline constexpr std::string_view kOverlayPath = "/overlay/voice";
// The voice window's label (kVoiceWindow) as the platform's calls take it.
[[nodiscard]] const std::string& voice_label();
inline constexpr std::string_view kOverlayTitle = "Orvanta voice";
inline constexpr std::string_view kVoicePanelClass = "VoicePanel";
inline constexpr double kPanelWidth = 360;
inline constexpr double kPanelHeight = 600;
// Panel settings: the screen-saver level; borderless (not a non-activating panel); can join all
// Spaces + stationary + ignores cycle + full-screen auxiliary.
inline constexpr std::int64_t kPanelLevel = 1000;
inline constexpr std::uint64_t kPanelStyleMask = 0;
inline constexpr std::uint64_t kPanelCollectionBehavior = 1 + 16 + 64 + 256;
// Shell::voice_panel_state when no show waits.
inline constexpr std::uint8_t kNoWaitingSource = 3;

// What the controller posts for every command.
struct PanelMessage {
  bool ready_command = false;  // the command was OverlayReady
  PanelAction action = PanelAction::None;
  std::optional<VoiceSource> source;  // the new snapshot's
};

void apply_panel_action(platform::App& app, const PanelMessage& message);
// Creates the panel when needed; shows it placed once the page is ready (a source of none counts
// as the web app).
void show_overlay(platform::App& app, std::optional<VoiceSource> source);

// The window as it is created (label, page, size, look, hooks).
[[nodiscard]] platform::WindowSpec voice_window_plan(platform::App& app);

}  // namespace orv::app::voice
