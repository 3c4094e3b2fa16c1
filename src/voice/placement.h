// Where the voice panel goes: the monitor it belongs on, its place there (the place saved for that
// monitor, pulled in so that the card stays inside it, or a default bottom-right place), and the
// saving of each new place in settings.json once the panel has stopped moving for 300 ms.
//
// Saved places are kept per monitor, under the monitor's name as the platform reports it
// ("display" for a monitor without one), as the panel's top-left corner in logical points. Only
// the chosen monitor's entry is ever looked up, so a monitor that is gone is never used.
//
// Geometry: desktop coordinates (x right, y down, a window's position is its top-left corner);
// logical points are physical pixels divided by the monitor's scale factor. The card is the page's
// rectangle of Shell::voice_size, centred at the bottom of the 360 x 600 panel.
//
// Threads: the queries and on_overlay_window_event run on the main thread (queries made elsewhere
// wait for it); each move's save is a timer of the background work, 300 ms later, and takes no
// lock across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/app.h"
#include "shell/settings.h"
#include "shell/shell.h"

namespace orv::app::voice {

inline constexpr double kOverlayScreenMargin = 16;
inline constexpr std::chrono::milliseconds kPositionSaveDelay{300};
// The key of a monitor the platform reports without a name.
inline constexpr std::string_view kUnnamedMonitorKey = "display";

struct OverlayMonitor {
  std::string key;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const OverlayMonitor&) const = default;
};

// With an anchor (physical pixels): the monitor holding it, none when none does. Without: the
// monitor under the pointer, else the primary one.
[[nodiscard]] std::optional<OverlayMonitor> overlay_monitor_area(platform::App& app,
                                                                 std::optional<platform::PhysicalPosition> anchor);

// The panel's top-left corner on the monitor: the saved point kept so that the card is at least
// 16 points inside each edge (whole numbers), or the default place, the panel's bottom-right
// corner 16 points from the monitor's.
[[nodiscard]] platform::LogicalPosition overlay_position(const OverlayMonitor& monitor, const std::optional<Point>& saved,
                                                         VoiceSize card);

// The voice window's event listener: a move starts a save, Destroyed closes the call's overlay, a
// scale change sets the panel back to 360 x 600 points.
void on_overlay_window_event(platform::App& app, const platform::WindowEvent& event);

// Saves the panel's place kPositionSaveDelay after the move numbered `generation`, unless it moved
// again meanwhile.
void spawn_position_save(platform::App& app, std::uint64_t generation);

}  // namespace orv::app::voice
