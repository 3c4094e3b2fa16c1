/*
 * Wraps one Xlib connection. install_x_handlers sets process-wide handlers; ErrorTrap scopes then
 * record the first X error instead of leaving it to Xlib's default handler. XDisplay opens the
 * display, caches atoms and reads window properties under such traps. server_run keeps a random id
 * on the root window, so runs sharing one X server see the same id and a fresh server gets a new
 * one.
 */
#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace agent_desktop {
namespace {

// Count of nested traps; errors are recorded only while it is above zero.
int g_trap_depth = 0;
// Error code of the first error since the innermost trap began; 0 means none.
int g_trapped_error = 0;
LostDisplayMode g_lost_mode = LostDisplayMode::Reply;

// Errors outside any trap, and any after the first, are dropped; the return value is ignored by
// Xlib.
int on_x_error(Display*, XErrorEvent* event) {
  if (g_trap_depth > 0 && g_trapped_error == 0) g_trapped_error = event->error_code;
  return 0;
}

// Xlib ends the process once this handler returns, so it exits itself: with status 1 after writing
// the failure in Reply mode, and with 0 otherwise.
int on_io_error(Display*) {
  if (g_lost_mode == LostDisplayMode::Reply) {
    // Built on first use and kept in a static.
    static const std::string text =
        failure_envelope(Failure{std::string(code::kDisplayLost), "The connection to the X display was lost.",
                                 "Check that the desktop session is still running, then try again."});
    claim_and_write(text.data(), text.size());
    ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace

void install_x_handlers(LostDisplayMode mode) {
  g_lost_mode = mode;
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_io_error);
}

// Saves the enclosing trap's error and starts this one clean; the destructor puts it back, so an
// error caught here is never reported by an outer trap.
ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), saved_(g_trapped_error) {
  ++g_trap_depth;
  g_trapped_error = 0;
}

ErrorTrap::~ErrorTrap() {
  --g_trap_depth;
  g_trapped_error = saved_;
}

// XSync waits until the server has answered every request sent so far, so their errors have
// reached on_x_error before the check.
bool ErrorTrap::failed() {
  XSync(dpy_, False);
  return g_trapped_error != 0;
}

Result<std::unique_ptr<XDisplay>> XDisplay::open(const char* display) {
  // An explicit name wins over DISPLAY; an unset or empty name fails before any connection is
  // tried.
  const char* name = display != nullptr ? display : std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0')
    return fail(code::kNoDisplay, "There is no X display to work on (DISPLAY isn't set).",
                "Run the helper inside the person's X11 desktop session.");
  std::unique_ptr<XDisplay> d(new XDisplay());
  d->dpy_ = XOpenDisplay(name);
  if (d->dpy_ == nullptr)
    return fail(code::kNoDisplay, std::string("The X display ") + name + " couldn't be opened.",
                "Check that the desktop session is running and that this user may use its display.");
  d->screen_ = DefaultScreen(d->dpy_);
  d->root_ = RootWindow(d->dpy_, d->screen_);
  return d;
}

XDisplay::~XDisplay() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

// Each name is asked of the server once; later calls answer from atoms_.
Atom XDisplay::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(dpy_, name, False);
  atoms_.emplace(name, a);
  return a;
}

std::optional<std::vector<unsigned long>> XDisplay::cardinals(::Window w, const char* property, Atom type,
                                                              long max_items) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(dpy_);
  int status = XGetWindowProperty(dpy_, w, atom(property), 0, max_items, False, type, &actual_type, &actual_format,
                                  &items, &after, &data);
  // Only a format-32 property of exactly the asked type counts; max_items is in 32-bit units, and
  // longer values are cut off without notice.
  if (status != Success || actual_type != type || actual_format != 32 || data == nullptr) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  // Format 32 data comes as an array of long.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> out(values, values + items);
  XFree(data);
  return out;
}

std::optional<std::string> XDisplay::text_property(::Window w, const char* property, long max_bytes) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(dpy_);
  // The length is in 4-byte units, rounded up: max_bytes 10 asks for 3 units, so up to 12 bytes
  // may come back.
  int status = XGetWindowProperty(dpy_, w, atom(property), 0, (max_bytes + 3) / 4, False, AnyPropertyType, &actual_type,
                                  &actual_format, &items, &after, &data);
  if (status != Success || actual_format != 8 || data == nullptr) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(data), items);
  XFree(data);
  // Latin-1 bytes from 0x80 up become two UTF-8 bytes, e.g. 0xE9 becomes C3 A9; other 8-bit types
  // are returned as they are.
  if (actual_type == XA_STRING) {
    // Latin-1 to UTF-8.
    std::string utf8;
    for (unsigned char c : out) {
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return utf8;
  }
  return out;
}

std::string XDisplay::window_title(::Window w) {
  // _NET_WM_NAME first, then WM_NAME; empty when neither is a readable 8-bit text.
  if (auto t = text_property(w, "_NET_WM_NAME")) return *t;
  if (auto t = text_property(w, "WM_NAME")) return *t;
  return "";
}

// The id lives on the root window, so it lasts exactly as long as the X server and changes when a
// new one starts.
std::string XDisplay::server_run() {
  constexpr const char* kProperty = "_AGENT_DESKTOP_SERVER_RUN";
  constexpr std::size_t kIdChars = 32;
  // The id as the property holds it now: its first kIdChars characters, lower-case hex. None when
  // the property is missing; "" when it holds anything else.
  auto current = [&]() -> std::optional<std::string> {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(dpy_);
    int status = XGetWindowProperty(dpy_, root_, atom(kProperty), 0, kIdChars / 4, False, AnyPropertyType, &type,
                                    &format, &items, &after, &data);
    std::string text;
    if (status == Success && data != nullptr && format == 8) text.assign(reinterpret_cast<const char*>(data), items);
    if (data != nullptr) XFree(data);
    // A missing property gives none, while a property holding something else gives "", and the two
    // are written differently below.
    if (status != Success || type == None) return std::nullopt;
    auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // Counted as an id only when it is a STRING of exactly 32 characters, each 0-9 or a-f.
    const bool ours = type == XA_STRING && text.size() == kIdChars && std::all_of(text.begin(), text.end(), hex_digit);
    return ours ? text : std::string();
  };
  auto now = current();
  if (now && !now->empty()) return *now;
  // 16 random bytes give 32 hex characters, two per byte.
  unsigned char random[kIdChars / 2];
  std::size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A failed getrandom gives "", so no id is stored.
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  for (unsigned char b : random) {
    id += "0123456789abcdef"[b >> 4];
    id += "0123456789abcdef"[b & 15];
  }
  {
    // Runs that start together each add their own id to a missing property, and all of them take
    // the first one there. Anything else in its place is replaced.
    ErrorTrap trap(dpy_);
    // A missing property is appended to, so every run starting together lands its id and all of
    // them read back the first one. A property holding something else is replaced.
    XChangeProperty(dpy_, root_, atom(kProperty), XA_STRING, 8, now ? PropModeReplace : PropModeAppend,
                    reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
    if (trap.failed()) return "";
  }
  // Read back rather than returning id, so this run adopts whichever id got there first.
  return current().value_or("");
}

}  // namespace agent_desktop
