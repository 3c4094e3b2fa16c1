/*
 * Tests whether a physical pixel lies on a monitor; the left and top edges count as inside, the
 * right and bottom edges as outside.
 */
#include "platform/screen.h"

namespace orv::platform {

bool monitor_contains(const Monitor& m, PhysicalPosition p) {
  // Widened to 64 bits so that left plus width can't overflow int32; a monitor at x 1920, width
  // 1920, holds x 3839 but not 3840.
  auto px = static_cast<std::int64_t>(p.x), py = static_cast<std::int64_t>(p.y);
  auto left = static_cast<std::int64_t>(m.position.x), top = static_cast<std::int64_t>(m.position.y);
  return px >= left && py >= top && px < left + static_cast<std::int64_t>(m.size.width) &&
         py < top + static_cast<std::int64_t>(m.size.height);
}

}  // namespace orv::platform
