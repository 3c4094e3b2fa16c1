// The floors the X11 agent-desktop helper's pictures and input are measured against: the least a
// separate process must do for the same result, with the same libraries and settings (and no
// more libraries than it needs; the accessibility walk is atspi_floor.cpp).
//
//   x_floor shot X Y W H PATH   connect to X, read the rectangle with XShmGetImage, write it with
//                               libpng's fast encode (zlib level 1, the SUB filter: the helper's
//                               settings)
//   x_floor click X Y           connect, move the pointer there, press and release button 1
//   x_floor key KEYSYM          connect, press and release the key (a keysym number)
//   x_floor type                connect, type the ASCII text on standard input with key events
//                               (Shift where the keyboard map wants it), then wait for the server
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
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

int type() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 1;
  int min_code = 0, max_code = 0, per = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  for (char c : text) {
    const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c));
    KeyCode code = 0;
    bool shifted = false;
    for (int k = min_code; k <= max_code && code == 0 && per >= 2; ++k) {
      const KeySym* row = map + (k - min_code) * per;
      KeySym upper = row[1];
      if (upper == NoSymbol) {
        KeySym lower = 0;
        XConvertCase(row[0], &lower, &upper);
      }
      if (row[0] == sym || upper == sym) {
        code = static_cast<KeyCode>(k);
        shifted = row[0] != sym;
      }
    }
    if (code == 0) return 1;
    if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  }
  XFree(map);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "shot" && argc == 7)
    return shot(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  if (mode == "click" && argc == 4) return click(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "key" && argc == 3) return key(std::strtoul(argv[2], nullptr, 0));
  if (mode == "type" && argc == 2) return type();
  std::fprintf(stderr, "usage: x_floor shot X Y W H PATH | click X Y | key KEYSYM | type\n");
  return 2;
}
