/*
 * Uses Xlib on GDK's default X11 display to tell where the keyboard focus sits relative to a
 * toplevel, and whether a window manager is there to move it. The focus window that XGetInputFocus
 * reports is climbed with XQueryTree, one parent at a time and at most 64 levels. The climb stops
 * when it meets the toplevel (x11_focus_place) or a window GDK knows
 * (x11_keyboard_with_another_program). An X error raised during the climb, such as a window
 * destroyed between two requests, is caught by GDK's error trap and makes the answer not known.
 * focus_really_lost combines the place with window_manager_running, and x11_take_focus uses the
 * same check to choose between asking the window manager and setting the focus itself.
 */
#include "platform/gtk/x11_focus.h"

#include <gdk/gdkx.h>

namespace orv::platform::gtk {

bool window_manager_running() {
  GdkScreen* screen = gdk_screen_get_default();
  // A screen that is not X11 counts as managed, so callers take the window-manager path there.
  if (screen == nullptr || !GDK_IS_X11_SCREEN(screen)) return true;
  return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")) == TRUE;
}

FocusPlace x11_focus_place(GdkWindow* toplevel) {
  GdkDisplay* display = gdk_display_get_default();
  if (toplevel == nullptr || display == nullptr || !GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_WINDOW(toplevel))
    return FocusPlace::Unknown;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  ::Window target = GDK_WINDOW_XID(toplevel);
  ::Window root = DefaultRootWindow(dpy);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // These three cases are settled from XGetInputFocus alone, before any trap is pushed.
  if (focus == None || focus == PointerRoot || focus == root) return FocusPlace::Nowhere;
  // Up from the focus window: the toplevel's own windows (GDK focuses a child of it) are inside.
  gdk_x11_display_error_trap_push(display);
  FocusPlace place = FocusPlace::Elsewhere;
  ::Window current = focus;
  // If the climb goes 64 levels without meeting the toplevel, the answer stays Elsewhere.
  for (int depth = 0; depth < 64 && current != None && current != root; ++depth) {
    if (current == target) {
      place = FocusPlace::Inside;
      break;
    }
    ::Window parent = None, tree_root = None;
    ::Window* children = nullptr;
    unsigned count = 0;
    // XQueryTree returns 0 when the window no longer exists, and the climb cannot go on from
    // there.
    if (XQueryTree(dpy, current, &tree_root, &parent, &children, &count) == 0) {
      place = FocusPlace::Unknown;
      break;
    }
    if (children != nullptr) XFree(children);
    current = parent;
  }
  // An X error trapped anywhere in the climb overrides whatever place was found.
  if (gdk_x11_display_error_trap_pop(display) != 0) return FocusPlace::Unknown;
  return place;
}

bool x11_keyboard_with_another_program() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  ::Window root = DefaultRootWindow(dpy);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (focus == None) return false;
  gdk_x11_display_error_trap_push(display);
  bool known = true;
  // With PointerRoot or the root as focus, keys go to the top-level window under the pointer,
  // which XQueryPointer reports as the root's child.
  if (focus == PointerRoot || focus == root) {
    ::Window pointer_root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    known = XQueryPointer(dpy, root, &pointer_root, &child, &rx, &ry, &wx, &wy, &mask) != 0;
    focus = child;  // None: keys go to the root window, nobody's
  }
  // Up from the window that gets the keys: one GDK made is this application's.
  bool another = false;
  ::Window current = focus;
  // Unlike x11_focus_place, reaching the 64-level cap here makes the answer not known rather than
  // "another".
  for (int depth = 0; known && current != None && current != root; ++depth) {
    if (depth == 64) {
      known = false;
      break;
    }
    // Meeting a window that GDK made ends the climb with `another` still false, because the keys
    // go to this application.
    if (gdk_x11_window_lookup_for_display(display, current) != nullptr) break;
    ::Window parent = None, tree_root = None;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, current, &tree_root, &parent, &children, &count) == 0) {
      known = false;
      break;
    }
    if (children != nullptr) XFree(children);
    // The climb has reached the root's level without meeting a GDK window. For example, if another
    // program's top-level window has the focus, its parent is the root, so `another` turns true.
    if (parent == None || parent == root) another = true;
    current = parent;
  }
  if (gdk_x11_display_error_trap_pop(display) != 0) known = false;
  // Whatever could not be told is counted as another program's.
  return another || !known;
}

void x11_take_focus(GdkWindow* toplevel) {
  GdkDisplay* display = gdk_display_get_default();
  if (toplevel == nullptr || display == nullptr || !GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_WINDOW(toplevel)) return;
  if (window_manager_running()) {
    gdk_window_focus(toplevel, gdk_x11_get_server_time(toplevel));
    return;
  }
  // A window not yet viewable can't take it (BadMatch): trapped, it simply stays where it is.
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(toplevel), RevertToParent, CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(display);
}

bool focus_really_lost(GdkWindow* toplevel) {
  switch (x11_focus_place(toplevel)) {
    case FocusPlace::Inside:
      return false;
    case FocusPlace::Nowhere:
      // None, PointerRoot or the root counts as lost only when a window manager runs. Without one,
      // only a program moves the focus.
      return window_manager_running();
    case FocusPlace::Elsewhere:
    case FocusPlace::Unknown:
      return true;
  }
  // Reached only for a value outside the four enumerators.
  return true;
}

}  // namespace orv::platform::gtk
