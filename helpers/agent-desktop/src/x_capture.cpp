/*
 * Takes pictures of a screen rectangle as RGB. capture checks the size limits, allocates a black
 * picture of exactly the asked size, clips the area to the screen, and fills the on-screen part
 * with read_shm, or with read_plain when read_shm fails. Both readers hand their XImage to
 * copy_pixels, which turns any mask-described pixel layout into 3 bytes a pixel. write_png encodes
 * such a picture into a new file and removes the file on any failure.
 */
#include "x_capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace agent_desktop {
namespace {

// Position of the mask's lowest set bit: 0xFF00 gives 8, and 0 gives 0.
int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1ul) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Number of set bits: 0xF800 gives 5, and 0xFF gives 8.
int mask_bits(unsigned long mask) {
  int bits = 0;
  for (; mask != 0; mask >>= 1) bits += static_cast<int>(mask & 1ul);
  return bits;
}

// Copies the XImage's pixels into the picture at (ox, oy).
void copy_pixels(const XImage* img, Image& out, int ox, int oy) {
  const unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
  // In the common 32-bit little-endian layout, bytes sit in memory as blue, green, red and
  // padding, so the loop reverses the first three and skips the fourth.
  const bool fast =
      img->bits_per_pixel == 32 && rm == 0xFF0000ul && gm == 0xFF00ul && bm == 0xFFul && img->byte_order == LSBFirst;
  for (int y = 0; y < img->height; ++y) {
    std::uint8_t* dst =
        out.rgb.data() +
        (static_cast<std::size_t>(oy + y) * static_cast<std::size_t>(out.width) + static_cast<std::size_t>(ox)) * 3;
    if (fast) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) +
                        static_cast<std::size_t>(y) * static_cast<std::size_t>(img->bytes_per_line);
      for (int x = 0; x < img->width; ++x) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst += 3;
        src += 4;
      }
      continue;
    }
    const int rs = mask_shift(rm), gs = mask_shift(gm), bs = mask_shift(bm);
    const int rb = mask_bits(rm), gb = mask_bits(gm), bb = mask_bits(bm);
    // Narrow channels are stretched to 0..255 and wide ones keep their top 8 bits. A 5-bit 31
    // gives 255 and 16 gives 131 (4080/31); a 10-bit 1023 gives 1023>>2 = 255.
    auto scale = [](unsigned long v, int bits) -> std::uint8_t {
      if (bits <= 0) return 0;
      if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
      return static_cast<std::uint8_t>((v * 255ul) / ((1ul << bits) - 1ul));
    };
    for (int x = 0; x < img->width; ++x) {
      // XGetPixel handles any depth and byte order, at a cost per pixel that the fast path avoids.
      unsigned long p = XGetPixel(const_cast<XImage*>(img), x, y);
      dst[0] = scale((p & rm) >> rs, rb);
      dst[1] = scale((p & gm) >> gs, gb);
      dst[2] = scale((p & bm) >> bs, bb);
      dst += 3;
    }
  }
}

// Reads the on-screen part with shared memory; false when the server can't (e.g. a remote one).
bool read_shm(XDisplay& x, const Rect& part, Image& out, int ox, int oy) {
  Display* dpy = x.dpy();
  if (XShmQueryExtension(dpy) == 0) return false;
  XShmSegmentInfo shm{};
  Visual* visual = DefaultVisual(dpy, x.screen());
  int depth = DefaultDepth(dpy, x.screen());
  XImage* img = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                static_cast<unsigned>(part.width), static_cast<unsigned>(part.height));
  if (img == nullptr) return false;
  // The segment is sized for the image's rows as Xlib laid them out, padding included.
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(img->height),
                     IPC_CREAT | 0600);
  if (shm.shmid < 0) {
    XDestroyImage(img);
    return false;
  }
  // shmat signals failure with (char*)-1, which is checked below before attaching and detaching.
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  // Marked for removal at once: it goes when both sides have let go, whatever happens to this run.
  bool attached = false;
  if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
    shm.readOnly = False;
    // The trap turns a refused attach (for instance from a server on another machine) into a false
    // result; failed() syncs first, so the refusal has already arrived.
    ErrorTrap trap(dpy);
    XShmAttach(dpy, &shm);
    attached = !trap.failed();
  }
  // Done after both attaches, so the segment disappears once this process and the server let go,
  // even if this process dies first.
  shmctl(shm.shmid, IPC_RMID, nullptr);
  bool ok = false;
  if (attached) {
    ErrorTrap trap(dpy);
    ok = XShmGetImage(dpy, x.root(), img, static_cast<int>(part.x), static_cast<int>(part.y), AllPlanes) != 0 &&
         !trap.failed();
    if (ok) copy_pixels(img, out, ox, oy);
    XShmDetach(dpy, &shm);
    // The sync makes the server finish detaching before shmdt removes this side's mapping.
    XSync(dpy, False);
  }
  if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
  // The pixels belong to the segment, not to malloc, so data is cleared before XDestroyImage frees
  // the image.
  img->data = nullptr;
  XDestroyImage(img);
  return ok;
}

// Copies the pixels through the X connection in one request; used only when shared memory didn't
// work.
bool read_plain(XDisplay& x, const Rect& part, Image& out, int ox, int oy) {
  ErrorTrap trap(x.dpy());
  XImage* img = XGetImage(x.dpy(), x.root(), static_cast<int>(part.x), static_cast<int>(part.y),
                          static_cast<unsigned>(part.width), static_cast<unsigned>(part.height), AllPlanes, ZPixmap);
  if (img == nullptr || trap.failed()) {
    if (img != nullptr) XDestroyImage(img);
    return false;
  }
  copy_pixels(img, out, ox, oy);
  XDestroyImage(img);
  return true;
}

}  // namespace

Result<Image> capture(XDisplay& x, const Rect& area) {
  // Each side may be up to 16384 and the area up to 48 Mi pixels: 8000x8000 is refused (64,000,000
  // > 50,331,648) even though each side fits.
  if (area.empty() || area.width > kMaxPictureSide || area.height > kMaxPictureSide ||
      area.width * area.height > kMaxPicturePixels)
    return fail(code::kCaptureFailed, "A picture of " + std::to_string(area.width) + "x" + std::to_string(area.height) +
                                          " pixels can't be taken.");
  Screen* s = ScreenOfDisplay(x.dpy(), x.screen());
  Rect screen{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
  Image out;
  out.width = static_cast<int>(area.width);
  out.height = static_cast<int>(area.height);
  // Zero bytes are black, and pixels outside the screen are never written.
  out.rgb.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3, 0);
  Rect part = area.intersect(screen);
  if (part.empty()) return out;
  // An area at x = -100 with width 300 clips to a part at x 0 with width 200, so ox is 100 and the
  // screen's pixels land 100 columns into the picture.
  int ox = static_cast<int>(part.x - area.x);
  int oy = static_cast<int>(part.y - area.y);
  if (!read_shm(x, part, out, ox, oy) && !read_plain(x, part, out, ox, oy))
    return fail(code::kCaptureFailed, "The screen couldn't be read from the X server.",
                "Check that the display is still running and try again.");
  return out;
}

Result<void> write_png(const std::string& path, const Image& image) {
  // Owner-only mode; O_NOFOLLOW makes a symbolic link at path fail instead of being written
  // through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(code::kFileFailed, "The picture file " + path + " couldn't be created (" + std::strerror(errno) + ").",
                "Give a path in a folder this user may write to.");
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    return fail(code::kFileFailed, "The picture file " + path + " couldn't be opened for writing.");
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png != nullptr && info != nullptr) {
    // libpng reports errors by longjmp back here with a nonzero value, which skips the rest and
    // leaves ok false.
    if (setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, file);
      png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                   PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      // zlib level 1 with only the SUB filter keeps encoding cheap per row.
      png_set_compression_level(png, 1);
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
      png_write_info(png, info);
      for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) * 3);
      png_write_end(png, nullptr);
      ok = true;
    }
  }
  png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
  // fclose flushes buffered output, so a full disk may show only here; it also closes fd.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return fail(code::kFileFailed, "The picture file " + path + " couldn't be written.",
                "Check that the disk has room.");
  }
  return {};
}

}  // namespace agent_desktop
