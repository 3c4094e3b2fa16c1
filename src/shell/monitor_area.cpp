/*
 * Finds the monitor under the pointer, falling back to the primary one, and converts its
 * physical-pixel geometry to logical points.
 */
#include "shell/monitor_area.h"

namespace orv::app {

std::optional<platform::Monitor> monitor_under_cursor(platform::App& app) {
  auto& screens = app.screens();
  auto cursor = screens.cursor_position();
  if (!cursor) return std::nullopt;
  // Each query may fail and may find no monitor; only when both hold is its monitor used.
  if (auto under = screens.monitor_from_point(*cursor); under && *under) return **under;
  if (auto primary = screens.primary_monitor(); primary && *primary) return **primary;
  return std::nullopt;
}

MonitorArea area_of(const platform::Monitor& m) {
  double s = m.scale_factor;
  // Example: a monitor 2880 physical pixels wide at scale 2 is 1440 points wide.
  return {m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s, s};
}

std::optional<MonitorArea> cursor_monitor_area(platform::App& app) {
  auto monitor = monitor_under_cursor(app);
  if (!monitor) return std::nullopt;
  return area_of(*monitor);
}

}  // namespace orv::app
