// The keyboard's state on X11, apart from the rest of the backend so that Xlib's macros stay out
// of it. Main thread only (GDK's display).
#pragma once

namespace orv::platform::gtk {

// The X key code of a GTK accelerator's key ("<Alt>space": the space key), or 0 when it has
// none or the display is not an X11 one.
[[nodiscard]] unsigned x11_keycode(const char* accelerator);
// Whether that key is held down now; false for 0 or without an X11 display.
[[nodiscard]] bool x11_key_down(unsigned keycode);

}  // namespace orv::platform::gtk
