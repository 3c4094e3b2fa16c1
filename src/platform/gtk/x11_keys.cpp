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
  return keyval == 0 ? 0 : XKeysymToKeycode(display, keyval);
}

bool x11_key_down(unsigned keycode) {
  Display* display = x11_display();
  if (display == nullptr || keycode == 0 || keycode > 255) return false;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return ((static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1u) != 0;
}

}  // namespace orv::platform::gtk
