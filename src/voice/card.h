// The voice card and click-through. The panel is a transparent 360 x 600 window; the overlay page
// draws its card inside it, centred at the bottom, and reports the card's size through
// voice_overlay_layout. The application keeps that size (Shell::voice_size, always within 72..360
// by 72..600 once reported), draws a blurred rounded backdrop of the same size behind the page,
// and lets the mouse through everywhere but over the card: while the panel is visible a tracker
// looks at the pointer every 16 ms and switches the window's ignore-cursor-events setting when
// the pointer crosses the card's edge (a request only on a crossing).
//
// The hit area is the card inset by 8 points on every side, with corners rounded by
// min(16, (w - 16) / 2, (h - 16) / 2). A pointer, window position or scale that can't be read
// makes the answer unknown, which counts as not over: the panel then lets the mouse through.
//
// Threads: the layout command may run on any thread and posts the backdrop work to the main
// thread; the tracker is long background work (a thread of its own while the panel shows) whose
// every tick is one trip to the main thread;
// cursor_over_card runs on the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "orv/json.h"
#include "platform/app.h"
#include "shell/shell.h"

namespace orv::app::voice {

inline constexpr std::string_view kNotASizeText = "Not a size.";
inline constexpr double kCardMin = 72;
inline constexpr double kCardMaxWidth = 360;
inline constexpr double kCardMaxHeight = 600;
inline constexpr double kCardInset = 8;
inline constexpr double kCardCornerMax = 16;
inline constexpr double kBackdropRadius = 24;
inline constexpr std::chrono::milliseconds kCursorPollInterval{16};

struct CardLayout {
  double width = 0;
  double height = 0;
};
// The "width" and "height" arguments, in that order (the framework's argument texts).
[[nodiscard]] platform::Result<CardLayout> read_card_layout(const platform::IpcArgs& args);
// Rounded (halves away from zero) and kept within the card's bounds; "Not a size." when either
// is not finite.
[[nodiscard]] platform::Result<VoiceSize> clamp_card_size(CardLayout layout);
// The body of voice_overlay_layout after its caller check: stores the size and posts the
// backdrop's update; JSON null, or "Not a size." with the size unchanged.
[[nodiscard]] platform::Result<std::string> voice_overlay_layout(platform::App& app, Shell& shell, CardLayout layout);

// Main thread: gives the panel its backdrop at the card's place and size (created once per
// window, afterwards only moved and resized) and takes the mouse only within the card.
void style_overlay_backdrop(platform::App& app);

// Whether a point in panel coordinates (logical points, origin top-left) is over the card's hit
// area. Edges count as inside; a point that is not finite is not over.
[[nodiscard]] bool point_over_card(double x, double y, VoiceSize card);
// Main thread: the pointer over the card (true), not over (false), or unknown.
[[nodiscard]] std::optional<bool> cursor_over_card(platform::App& app, const Shell& shell);

// Main thread, once per tracker tick: false when the panel is gone or hidden (the tracker stops);
// otherwise sets the window's click-through when the pointer crossed the card's edge since the
// last tick (`last`: the state last set, none at first).
[[nodiscard]] bool track_cursor_tick(platform::App& app, const Shell& shell, std::optional<bool>& last);
// Starts the tracker unless one runs (Shell::cursor_tracker_running).
void spawn_cursor_tracker(platform::App& app);

}  // namespace orv::app::voice
