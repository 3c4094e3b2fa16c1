/*
 * Maps a GTK accelerator to the X key code of its key, and reads key releases out of raw X events.
 */
#include "platform/gtk/x11_keys.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace orv::platform::gtk {

namespace {

Display* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace

unsigned x11_keycode(const char* accelerator) {
  Display* display = x11_display();
  if (display == nullptr) return 0;
  guint keyval = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(accelerator, &keyval, &modifiers);
  // A GDK keyval is an X keysym, so it is passed to XKeysymToKeycode unchanged. An accelerator
  // that does not parse leaves keyval at 0, and a keysym that no key produces also gives 0.
  return keyval == 0 ? 0 : XKeysymToKeycode(display, keyval);
}

std::optional<X11KeyRelease> x11_key_release(const void* xevent) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event == nullptr || event->type != KeyRelease) return std::nullopt;
  // The X server's time is narrowed to 32 bits, which loses nothing because X timestamps are
  // 32-bit milliseconds.
  return X11KeyRelease{event->xkey.keycode, static_cast<std::uint32_t>(event->xkey.time)};
}

}  // namespace orv::platform::gtk
