// The keyboard's state on X11, apart from the rest of the backend so that Xlib's macros stay out
// of it. Main thread only (GDK's display).
#pragma once

#include <cstdint>
#include <optional>

namespace orv::platform::gtk {

// The X key code of a GTK accelerator's key ("<Alt>space": the space key), or 0 when it has
// none or the display is not an X11 one.
[[nodiscard]] unsigned x11_keycode(const char* accelerator);

// A key's release as the X server reported it: its key code and the server's time.
struct X11KeyRelease {
  unsigned keycode = 0;
  std::uint32_t time = 0;
};
// The release an X event (a GDK filter's GdkXEvent) tells, or nothing for any other event.
[[nodiscard]] std::optional<X11KeyRelease> x11_key_release(const void* xevent);

}  // namespace orv::platform::gtk
