// A floating panel's shape on a screen without a compositor. There a transparent window can't be
// seen through: what the page leaves transparent is drawn black over whatever lies below. So the
// window is cut to its card (the backdrop the application gives it, with its rounded corners) by
// the X bounding shape, as the input shape already cuts where it takes the mouse; its size,
// position and page stay as they are. With a compositor (or once one starts) the shape is
// lifted again.
//
// Main thread only.
#include <algorithm>
#include <cmath>

#include "platform/gtk/gtk_core.h"

namespace orv::platform::gtk {

namespace {

// The rectangle with rounded corners as rows of whole pixels (a shape has no partial pixels).
cairo_region_t* rounded_region(const LogicalRect& frame, double radius) {
  cairo_region_t* region = cairo_region_create();
  int x = static_cast<int>(std::lround(frame.x));
  int y = static_cast<int>(std::lround(frame.y));
  int width = static_cast<int>(std::lround(frame.width));
  int height = static_cast<int>(std::lround(frame.height));
  if (width <= 0 || height <= 0) return region;
  double r = std::clamp(radius, 0.0, std::min(width, height) / 2.0);
  for (int row = 0; row < height; ++row) {
    // How far the corner's arc lies inside the edge on this row (measured at the row's middle).
    double from_edge = std::min(row + 0.5, height - row - 0.5);
    int inset = 0;
    if (from_edge < r) {
      double dy = r - from_edge;
      inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    }
    cairo_rectangle_int_t line{x + inset, y + row, width - 2 * inset, 1};
    if (line.width > 0) cairo_region_union_rectangle(region, &line);
  }
  return region;
}

void reshape_all(GdkScreen*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  for (auto& [label, w] : core->windows) apply_window_shape(*core, *w);
}

}  // namespace

void apply_window_shape(Core& core, Win& w) {
  if (!w.panel || !w.backdrop) {
    gtk_widget_shape_combine_region(w.window, nullptr);
    return;
  }
  GdkScreen* screen = gtk_widget_get_screen(w.window);
  if (core.composited_handler == 0 && screen != nullptr)
    core.composited_handler = g_signal_connect(screen, "composited-changed", G_CALLBACK(reshape_all), &core);
  if (screen != nullptr && gdk_screen_is_composited(screen)) {
    gtk_widget_shape_combine_region(w.window, nullptr);
    return;
  }
  cairo_region_t* region = rounded_region(w.backdrop->frame, w.backdrop->corner_radius);
  gtk_widget_shape_combine_region(w.window, region);
  cairo_region_destroy(region);
}

}  // namespace orv::platform::gtk
