#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace orv::test {

namespace {
// A window gone or not shown is an empty answer, not the end of the test program.
int ignore_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

std::vector<unsigned long> middle_column(const std::string& display, unsigned long window) {
  XSetErrorHandler(ignore_error);
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return {};
  std::vector<unsigned long> colours;
  XWindowAttributes attributes{};
  int x = 0, y = 0;
  Window child = 0;
  if (XGetWindowAttributes(dpy, window, &attributes) &&
      XTranslateCoordinates(dpy, window, attributes.root, 0, 0, &x, &y, &child)) {
    // Only what is on the screen can be read: the part of the column below its bottom is left out.
    int column = attributes.width / 2;
    int top = std::max(0, -y);
    int bottom = std::min(attributes.height, HeightOfScreen(attributes.screen) - y);
    if (column + x >= 0 && column + x < WidthOfScreen(attributes.screen) && bottom > top) {
      auto height = static_cast<unsigned>(bottom - top);
      if (XImage* image = XGetImage(dpy, window, column, top, 1, height, AllPlanes, ZPixmap)) {
        for (unsigned row = 0; row < height; ++row)
          colours.push_back(XGetPixel(image, 0, static_cast<int>(row)) & 0xffffff);
        XDestroyImage(image);
      }
    }
  }
  XCloseDisplay(dpy);
  return colours;
}

}  // namespace orv::test
