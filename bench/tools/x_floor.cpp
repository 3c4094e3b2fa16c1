// The floors the X11 agent-desktop helper is measured against: the least a separate process must
// do for the same result, with the same libraries and settings.
//
//   x_floor shot X Y W H PATH   connect to X, read the rectangle with XShmGetImage (XGetImage
//                               when there is no shared memory), write it with libpng's fast
//                               encode (zlib level 1, the SUB filter: the helper's settings)
//   x_floor walk PID TITLE      a bare libatspi walk of the window's tree: for every visible
//                               node the same reads the helper makes (role, name, description,
//                               states, actions, text or value, children)
//   x_floor click X Y           connect, move the pointer there, press and release button 1
//   x_floor key KEYSYM          connect, press and release the key (a keysym number)
// It prints the count of nodes walked, and nothing else.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int shot(int x, int y, int w, int h, const char* path) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 1;
  int screen = DefaultScreen(dpy);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                ZPixmap, nullptr, &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(img->height),
                     IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  XShmGetImage(dpy, RootWindow(dpy, screen), img, x, y, AllPlanes);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  for (int row = 0; row < h; ++row) {
    const auto* src =
        reinterpret_cast<const unsigned char*>(img->data) + static_cast<std::size_t>(row) * img->bytes_per_line;
    unsigned char* dst = rgb.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w) * 3;
    for (int col = 0; col < w; ++col, src += 4, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
  XShmDetach(dpy, &shm);
  shmdt(shm.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
  XCloseDisplay(dpy);

  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) return 1;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  for (int row = 0; row < h; ++row)
    png_write_row(png, rgb.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w) * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return 0;
}

bool text_role(AtspiRole r) {
  return r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_PASSWORD_TEXT || r == ATSPI_ROLE_SPIN_BUTTON;
}

int walk_node(AtspiAccessible* a, int depth) {
  GError* e = nullptr;
  AtspiRole role = atspi_accessible_get_role(a, &e);
  g_clear_error(&e);
  g_free(atspi_accessible_get_name(a, &e));
  g_clear_error(&e);
  g_free(atspi_accessible_get_description(a, &e));
  g_clear_error(&e);
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  bool visible = set != nullptr && atspi_state_set_contains(set, ATSPI_STATE_VISIBLE);
  if (set != nullptr) g_object_unref(set);
  if (depth > 0 && !visible) return 0;
  if (text_role(role)) {
    if (GHashTable* attrs = atspi_accessible_get_attributes(a, &e)) g_hash_table_unref(attrs);
    g_clear_error(&e);
  }
  if (AtspiAction* act = atspi_accessible_get_action_iface(a)) {
    int n = atspi_action_get_n_actions(act, &e);
    g_clear_error(&e);
    for (int i = 0; i < n && i < 16; ++i) {
      g_free(atspi_action_get_action_name(act, i, &e));
      g_clear_error(&e);
    }
    g_object_unref(act);
  }
  if (AtspiEditableText* et = atspi_accessible_get_editable_text_iface(a)) g_object_unref(et);
  if (text_role(role) && role != ATSPI_ROLE_PASSWORD_TEXT) {
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
      g_free(atspi_text_get_text(t, 0, 2000, &e));
      g_clear_error(&e);
      g_object_unref(t);
    }
  } else if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
    atspi_value_get_current_value(v, &e);
    g_clear_error(&e);
    g_object_unref(v);
  }
  int count = 1;
  int children = atspi_accessible_get_child_count(a, &e);
  g_clear_error(&e);
  for (int i = 0; i < children; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &e);
    g_clear_error(&e);
    if (c == nullptr) continue;
    count += walk_node(c, depth + 1);
    g_object_unref(c);
  }
  return count;
}

int walk(long pid, const char* title) {
  if (atspi_init() > 1) return 1;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    if (static_cast<long>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int j = 0; j < windows; ++j) {
        AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
        char* name = atspi_accessible_get_name(w, nullptr);
        bool match = name != nullptr && std::strcmp(name, title) == 0;
        g_free(name);
        if (match) {
          std::printf("%d\n", walk_node(w, 0));
          return 0;
        }
        g_object_unref(w);
      }
    }
    g_object_unref(app);
  }
  return 1;
}

int click(int x, int y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 1;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

int key(unsigned long sym) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 1;
  KeyCode code = XKeysymToKeycode(dpy, sym);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "shot" && argc == 7)
    return shot(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  if (mode == "walk" && argc == 4) return walk(std::atol(argv[2]), argv[3]);
  if (mode == "click" && argc == 4) return click(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "key" && argc == 3) return key(std::strtoul(argv[2], nullptr, 0));
  std::fprintf(stderr, "usage: x_floor shot X Y W H PATH | walk PID TITLE | click X Y | key KEYSYM\n");
  return 2;
}
