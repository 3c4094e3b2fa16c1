// Monitors and the mouse pointer, in physical pixels.
// Threading: queries (see main_thread.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// Whether the physical point lies on the monitor (left and top edges inside, right and bottom
// edges outside).
[[nodiscard]] bool monitor_contains(const Monitor& monitor, PhysicalPosition point);

class Screens {
 public:
  virtual ~Screens() = default;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point) = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;
};

}  // namespace orv::platform
