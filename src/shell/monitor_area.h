// The monitor under the mouse pointer, where the floating windows (quick ask, the voice panel)
// are placed. Monitors are reported in physical pixels; an area here is in logical points
// (physical pixels divided by the monitor's scale factor), in desktop coordinates (x right,
// y down).
//
// Threads: the queries run on the main thread; made elsewhere, they wait for it.
#pragma once

#include <optional>

#include "platform/app.h"

namespace orv::app {

struct MonitorArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
  bool operator==(const MonitorArea&) const = default;
};

// The monitor under the pointer, else the primary one; none when the pointer or the monitors
// can't be read.
[[nodiscard]] std::optional<platform::Monitor> monitor_under_cursor(platform::App& app);
// The monitor's area in logical points.
[[nodiscard]] MonitorArea area_of(const platform::Monitor& monitor);
// The area of monitor_under_cursor.
[[nodiscard]] std::optional<MonitorArea> cursor_monitor_area(platform::App& app);

}  // namespace orv::app
