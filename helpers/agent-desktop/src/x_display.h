// The connection to the X server. X errors (a window that went away meanwhile) never end the
// run: they are recorded, and code that may meet one checks within an ErrorTrap. Losing the
// display ends the run with a DISPLAY_LOST reply (or, for the clipboard server, quietly).
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "reply.h"

namespace agent_desktop {

class XDisplay {
 public:
  // The display named (by default the one DISPLAY names); NO_DISPLAY when there is none to open.
  [[nodiscard]] static Result<std::unique_ptr<XDisplay>> open(const char* display = nullptr);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  [[nodiscard]] Display* dpy() const { return dpy_; }
  [[nodiscard]] ::Window root() const { return root_; }
  [[nodiscard]] int screen() const { return screen_; }
  [[nodiscard]] Atom atom(const char* name);

  // A whole property of the expected type and format (8 or 32), at most max_items items; none
  // when it is missing, of another type, or the window is gone.
  [[nodiscard]] std::optional<std::vector<unsigned long>> cardinals(::Window w, const char* property, Atom type,
                                                                    long max_items = 4096);
  [[nodiscard]] std::optional<std::string> text_property(::Window w, const char* property, long max_bytes = 16384);
  // The window's title: _NET_WM_NAME (UTF-8), else WM_NAME.
  [[nodiscard]] std::string window_title(::Window w);
  // This run of the X server: a random id that the first helper run of a server puts on its root
  // window, and that goes with the server when it ends or starts over. A restarted server hands
  // out the same window ids again, to other windows; what was read in one run is bound to it.
  // Empty when the server won't keep the id (a client it doesn't trust may not set it).
  [[nodiscard]] std::string server_run();

 private:
  XDisplay() = default;
  Display* dpy_ = nullptr;
  ::Window root_ = 0;
  int screen_ = 0;
  std::unordered_map<std::string, Atom> atoms_;
};

// Records the X errors of the calls made while it lives; failed() syncs with the server first.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  [[nodiscard]] bool failed();

 private:
  Display* dpy_;
  int saved_;
};

enum class LostDisplayMode { Reply, Quiet };
// Installs the error handlers: errors are recorded, a lost display ends the process.
void install_x_handlers(LostDisplayMode mode);

}  // namespace agent_desktop
