/*
 * Rectangle intersection and the JSON form of a rectangle, for the desktop interfaces.
 */
#include "desktop_api.h"

#include <algorithm>

namespace agent_desktop {

Rect Rect::intersect(const Rect& o) const {
  std::int64_t left = std::max(x, o.x);
  std::int64_t top = std::max(y, o.y);
  std::int64_t right = std::min(x + width, o.x + o.width);
  std::int64_t bottom = std::min(y + height, o.y + o.height);
  // Disjoint or edge-touching rectangles yield zero size at the clamped corner: spans 0–10 and
  // 10–20 give left 10, width 0.
  if (right <= left || bottom <= top) return Rect{left, top, 0, 0};
  return Rect{left, top, right - left, bottom - top};
}

Json rect_json(const Rect& r) {
  Json j = Json::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["width"] = r.width;
  j["height"] = r.height;
  return j;
}

}  // namespace agent_desktop
