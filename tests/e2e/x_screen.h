// What an X server's screen shows, for the whole-process tests (apart so that Xlib's macros stay
// out of the tests themselves).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::test {

// The colours (0xRRGGBB) shown down the middle column of a window, top to bottom, as far as it
// is on the screen; empty when the display or the window can't be read.
[[nodiscard]] std::vector<unsigned long> middle_column(const std::string& display, unsigned long window);

// The colour shown at a point of the screen; none when it can't be read.
[[nodiscard]] std::optional<unsigned long> screen_pixel(const std::string& display, int x, int y);

// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
bool request_close(const std::string& display, unsigned long window);

struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
};
// The rectangles of the window's bounding shape in its own coordinates (a window that isn't
// shaped has its whole rectangle); none when it can't be read.
[[nodiscard]] std::optional<std::vector<ShapeRect>> bounding_shape(const std::string& display, unsigned long window);

// The X server's key repeat (the delay before a held key repeats, and the time between repeats,
// in milliseconds) while the object lives; the server's own are set back when it goes.
class KeyRepeat {
 public:
  KeyRepeat(const std::string& display, unsigned delay_ms, unsigned interval_ms);
  ~KeyRepeat();
  KeyRepeat(const KeyRepeat&) = delete;
  KeyRepeat& operator=(const KeyRepeat&) = delete;
  [[nodiscard]] bool set() const { return set_; }

 private:
  std::string display_;
  unsigned delay_ = 0, interval_ = 0;
  bool set_ = false;
};

// A key combination held by another client of the display (a passive grab, as another
// application's global shortcut holds it), until the object goes.
class KeyGrab {
 public:
  // keysym: an X key name ("space"); modifiers: X modifier masks (Mod1Mask for Alt).
  KeyGrab(const std::string& display, const std::string& keysym, unsigned modifiers);
  ~KeyGrab();
  KeyGrab(const KeyGrab&) = delete;
  KeyGrab& operator=(const KeyGrab&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  void* display_ = nullptr;
  bool held_ = false;
};

// A window of another client of the display, shown at the screen's top left with the keyboard
// (as the window the person types in, in another program, has it), until the object goes.
class OtherProgramWindow {
 public:
  explicit OtherProgramWindow(const std::string& display);
  ~OtherProgramWindow();
  OtherProgramWindow(const OtherProgramWindow&) = delete;
  OtherProgramWindow& operator=(const OtherProgramWindow&) = delete;
  // Its X id; 0 when it couldn't be shown.
  [[nodiscard]] unsigned long id() const { return window_; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace orv::test
