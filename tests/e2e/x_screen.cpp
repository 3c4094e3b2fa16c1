/*
 * Reads and drives an X server for whole-process tests. Each free function opens the named
 * display, does one query or request, and closes it again. KeyGrab and OtherProgramWindow instead
 * keep their connection open for their lifetime, so the grab or window stays with that client
 * until destruction. The reading functions install a handler that swallows X errors, so a missing
 * window gives an empty or absent result instead of ending the process. KeyRepeat saves the
 * server's repeat rate before changing it and restores it only when both steps succeeded.
 */
#include "x_screen.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>

namespace orv::test {

namespace {
// A window gone or not shown is an empty answer, not the end of the test program.
int ignore_error(Display*, XErrorEvent*) { return 0; }
// Set by note_grab_error and global because Xlib error handlers carry no user data; KeyGrab clears
// it before its grab and reads it after the XSync.
bool grab_failed = false;
int note_grab_error(Display*, XErrorEvent*) {
  grab_failed = true;
  return 0;
}
}  // namespace

std::optional<unsigned long> screen_pixel(const std::string& display, int x, int y) {
  XSetErrorHandler(ignore_error);
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return std::nullopt;
  std::optional<unsigned long> colour;
  // A 1x1 image of the root window at (x, y); XGetImage gives null on failure, leaving colour
  // empty.
  if (XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap)) {
    // The mask keeps the low 24 bits, so 0xff123456 becomes 0x123456.
    colour = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return colour;
}

KeyRepeat::KeyRepeat(const std::string& display, unsigned delay_ms, unsigned interval_ms) : display_(display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  // The && means the new rate is set only if the old one was read, and set_ is true only when both
  // calls succeed, so the destructor restores only values actually read.
  set_ = XkbGetAutoRepeatRate(dpy, XkbUseCoreKbd, &delay_, &interval_) &&
         XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, delay_ms, interval_ms);
  // XSync waits until the server has processed the request, so the new rate is in effect when the
  // constructor returns.
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

KeyRepeat::~KeyRepeat() {
  if (!set_) return;
  if (Display* dpy = XOpenDisplay(display_.c_str())) {
    XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, delay_, interval_);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
}

bool request_close(const std::string& display, unsigned long window) {
  XSetErrorHandler(ignore_error);
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // WM_PROTOCOLS carrying WM_DELETE_WINDOW in data.l[0] is the ICCCM close request; with False,
  // XInternAtom creates either atom if the server lacks it.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // The return value only says the event was converted and queued, not that the window exists or
  // will close.
  bool sent = XSendEvent(dpy, window, False, NoEventMask, &event) != 0;
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent;
}

std::optional<std::vector<ShapeRect>> bounding_shape(const std::string& display, unsigned long window) {
  XSetErrorHandler(ignore_error);
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return std::nullopt;
  std::optional<std::vector<ShapeRect>> out;
  int event_base = 0, error_base = 0, count = 0, ordering = 0;
  if (XShapeQueryExtension(dpy, &event_base, &error_base)) {
    if (XRectangle* rects = XShapeGetRectangles(dpy, window, ShapeBounding, &count, &ordering)) {
      // out becomes a value only when the call returned rectangles; without the Shape extension or
      // on failure it stays empty.
      out.emplace();
      for (int i = 0; i < count; ++i) out->push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
      XFree(rects);
    }
  }
  XCloseDisplay(dpy);
  return out;
}

KeyGrab::KeyGrab(const std::string& display, const std::string& keysym, unsigned modifiers) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  display_ = dpy;
  // An unknown key name gives NoSymbol and keycode 0; the constructor then returns with held_
  // false while still owning the connection.
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym.c_str()));
  if (code == 0) return;
  grab_failed = false;
  // A grab conflict (BadAccess when another client holds the combination) arrives asynchronously,
  // so XSync forces it through while note_grab_error is installed, before the previous handler
  // returns.
  auto previous = XSetErrorHandler(note_grab_error);
  XGrabKey(dpy, code, modifiers, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  held_ = !grab_failed;
}

KeyGrab::~KeyGrab() {
  // Closing the connection releases the passive grab, which lasts only as long as its client.
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

OtherProgramWindow::OtherProgramWindow(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  display_ = dpy;
  // A 200x100 window at the root's origin, with no border and background pixel 0xffffff.
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0xffffff);
  XStoreName(dpy, w, "Another program");
  XMapRaised(dpy, w);
  // Input focus can only go to a viewable window, so the map is synced before XSetInputFocus.
  XSync(dpy, False);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  // Set last, so id() stays 0 when the display could not be opened.
  window_ = w;
}

OtherProgramWindow::~OtherProgramWindow() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::vector<unsigned long> middle_column(const std::string& display, unsigned long window) {
  XSetErrorHandler(ignore_error);
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return {};
  std::vector<unsigned long> colours;
  XWindowAttributes attributes{};
  int x = 0, y = 0;
  Window child = 0;
  // XTranslateCoordinates gives the window's top-left corner in root coordinates (x, y), which are
  // used to clip the column to the screen.
  if (XGetWindowAttributes(dpy, window, &attributes) &&
      XTranslateCoordinates(dpy, window, attributes.root, 0, 0, &x, &y, &child)) {
    // Only what is on the screen can be read: the part of the column below its bottom is left out.
    int column = attributes.width / 2;
    // Rows above the screen are skipped too: a 300-tall window at y = -50 gives top 50 and bottom
    // 300; at y = 900 on a 1080-high screen, top 0 and bottom min(300, 180) = 180.
    int top = std::max(0, -y);
    int bottom = std::min(attributes.height, HeightOfScreen(attributes.screen) - y);
    // The column must also lie on the screen horizontally, and at least one row must remain, or
    // the result is empty.
    if (column + x >= 0 && column + x < WidthOfScreen(attributes.screen) && bottom > top) {
      auto height = static_cast<unsigned>(bottom - top);
      // Read in window coordinates starting at row top, one pixel per row, and masked to 24 bits
      // as in screen_pixel.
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
