// Where the keyboard's focus is on X11, and what an uncomposited screen needs of a window's
// shape; apart from the rest of the backend so that Xlib's macros stay out of it. Main thread
// only (GDK's display).
#pragma once

#include <gdk/gdk.h>

namespace orv::platform::gtk {

// Whether a window manager runs on the default screen (one answers for _NET_ACTIVE_WINDOW).
[[nodiscard]] bool window_manager_running();

enum class FocusPlace {
  Inside,     // the toplevel or one of its own windows has the keyboard
  Elsewhere,  // another window has it
  Nowhere,    // nobody (None), the pointer's window (PointerRoot) or the root window
  Unknown,    // not an X11 display, or the focus window went while it was looked at
};
// Where the X server's input focus is now, seen from that toplevel. A key grab doesn't move the
// focus: a toplevel told that it lost the focus while the focus is still Inside lost it only to
// a grab.
[[nodiscard]] FocusPlace x11_focus_place(GdkWindow* toplevel);
// Whether another program's window has the keyboard now: the focus window, or with the focus
// following the pointer (PointerRoot) the window under the pointer, belongs to no window of this
// application. Nobody's keyboard (None) is no other program's; what can't be told counts as
// another program's. Not an X11 display: false.
[[nodiscard]] bool x11_keyboard_with_another_program();
// Gives the keyboard to a toplevel that is shown, now. Without a window manager nobody else moves
// the focus, so it is set at once (X's current time: no person's event has to come first); with
// one, the window manager is asked, as gtk_window_present does. Not an X11 display: nothing.
void x11_take_focus(GdkWindow* toplevel);
// Whether a toplevel told that it lost the focus really did: another window has it now (or, with
// a window manager, none has). A key grab (a global shortcut's, a window manager's) takes the
// keyboard without moving the focus, and without a window manager nobody but a program moves it.
[[nodiscard]] bool focus_really_lost(GdkWindow* toplevel);

}  // namespace orv::platform::gtk
