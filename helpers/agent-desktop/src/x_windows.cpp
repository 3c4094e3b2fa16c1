#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

namespace agent_desktop {
namespace {

constexpr long kMaxClients = 4096;
constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

}  // namespace

std::optional<::Window> parse_window_ref(std::string_view text) {
  if (text.starts_with("w-")) text.remove_prefix(2);
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned long long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v == 0 || v > 0x1FFFFFFFull) return std::nullopt;
  return static_cast<::Window>(v);
}

std::string window_ref(::Window w) { return "w-" + std::to_string(w); }

Windows::Windows(XDisplay& display) : x_(display) {}

bool Windows::supported(const char* hint) {
  if (!supported_)
    supported_ = x_.cardinals(x_.root(), "_NET_SUPPORTED", XA_ATOM, 1024).value_or(std::vector<unsigned long>{});
  Atom a = x_.atom(hint);
  return std::find(supported_->begin(), supported_->end(), a) != supported_->end();
}

std::vector<::Window> Windows::client_ids() {
  std::vector<::Window> out;
  auto list = x_.cardinals(x_.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, kMaxClients);
  if (!list) list = x_.cardinals(x_.root(), "_NET_CLIENT_LIST", XA_WINDOW, kMaxClients);
  if (list) {
    for (unsigned long w : *list) out.push_back(static_cast<::Window>(w));
    return out;
  }
  // No window manager: the root's mapped children that asked for no special treatment.
  ::Window root_ret = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  ErrorTrap trap(x_.dpy());
  if (XQueryTree(x_.dpy(), x_.root(), &root_ret, &parent, &children, &n) == 0) return out;
  for (unsigned int i = 0; i < n && out.size() < static_cast<std::size_t>(kMaxClients); ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x_.dpy(), children[i], &a) == 0) continue;
    if (a.map_state == IsViewable && !a.override_redirect && a.c_class == InputOutput) out.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return out;
}

::Window Windows::active_window() {
  if (supported("_NET_ACTIVE_WINDOW")) {
    auto active = x_.cardinals(x_.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
    if (active && !active->empty()) return static_cast<::Window>((*active)[0]);
    return 0;
  }
  return 0;
}

::Window Windows::toplevel_of(::Window client) {
  ::Window w = client;
  for (int depth = 0; depth < 64; ++depth) {
    ::Window root_ret = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    ErrorTrap trap(x_.dpy());
    if (XQueryTree(x_.dpy(), w, &root_ret, &parent, &children, &n) == 0) return 0;
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == x_.root()) return w;
    w = parent;
  }
  return 0;
}

ClientWindow Windows::describe(::Window w, ::Window active, long current_desktop) {
  ClientWindow c;
  c.id = w;
  Display* dpy = x_.dpy();
  XWindowAttributes a{};
  {
    ErrorTrap trap(dpy);
    if (XGetWindowAttributes(dpy, w, &a) == 0 || trap.failed()) {
      c.id = 0;
      return c;
    }
  }
  c.viewable = a.map_state == IsViewable;
  c.title = x_.window_title(w);
  if (auto pid = x_.cardinals(w, "_NET_WM_PID", XA_CARDINAL, 1);
      pid && !pid->empty() && (*pid)[0] > 0 && (*pid)[0] < 0x7FFFFFFF)
    c.pid = static_cast<long>((*pid)[0]);
  {
    ErrorTrap trap(dpy);
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint) != 0) {
      if (hint.res_name != nullptr) c.res_name = hint.res_name;
      if (hint.res_class != nullptr) c.res_class = hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
  }
  if (auto types = x_.cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM, 16)) {
    for (unsigned long t : *types) {
      Atom at = static_cast<Atom>(t);
      if (at == x_.atom("_NET_WM_WINDOW_TYPE_NORMAL"))
        c.kind = WindowKind::Normal;
      else if (at == x_.atom("_NET_WM_WINDOW_TYPE_DIALOG"))
        c.kind = WindowKind::Dialog;
      else if (at == x_.atom("_NET_WM_WINDOW_TYPE_UTILITY") || at == x_.atom("_NET_WM_WINDOW_TYPE_TOOLBAR"))
        c.kind = WindowKind::Utility;
      else if (at == x_.atom("_NET_WM_WINDOW_TYPE_DOCK"))
        c.kind = WindowKind::Dock;
      else if (at == x_.atom("_NET_WM_WINDOW_TYPE_DESKTOP"))
        c.kind = WindowKind::Desktop;
      else
        continue;
      break;
    }
  }
  if (auto states = x_.cardinals(w, "_NET_WM_STATE", XA_ATOM, 32))
    c.hidden = std::find(states->begin(), states->end(), x_.atom("_NET_WM_STATE_HIDDEN")) != states->end();
  if (current_desktop >= 0) {
    if (auto desk = x_.cardinals(w, "_NET_WM_DESKTOP", XA_CARDINAL, 1); desk && !desk->empty())
      c.on_desktop = (*desk)[0] == kAllDesktops || static_cast<long>((*desk)[0]) == current_desktop;
  }
  int x = 0, y = 0;
  ::Window child = 0;
  {
    ErrorTrap trap(dpy);
    XTranslateCoordinates(dpy, w, x_.root(), 0, 0, &x, &y, &child);
    if (trap.failed()) {
      c.id = 0;
      return c;
    }
  }
  c.bounds = Rect{x, y, a.width, a.height};
  if (auto extents = x_.cardinals(w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4); extents && extents->size() == 4) {
    auto e = [&](int i) {
      return static_cast<std::int64_t>(std::min<unsigned long>((*extents)[static_cast<std::size_t>(i)], 10000));
    };
    c.bounds = Rect{x - e(0), y - e(2), a.width + e(0) + e(1), a.height + e(2) + e(3)};
  } else if (::Window top = toplevel_of(w); top != 0 && top != w) {
    XWindowAttributes fa{};
    ErrorTrap trap(dpy);
    if (XGetWindowAttributes(dpy, top, &fa) != 0) c.bounds = Rect{fa.x, fa.y, fa.width, fa.height};
  }
  c.focused = active != 0 ? active == w : focus_within(w);
  return c;
}

std::vector<ClientWindow> Windows::list() {
  std::vector<::Window> ids = client_ids();
  ::Window active = active_window();
  long current = -1;
  if (auto d = x_.cardinals(x_.root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, 1); d && !d->empty())
    current = static_cast<long>((*d)[0]);
  std::vector<ClientWindow> out;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    ClientWindow c = describe(*it, active, current);
    if (c.id != 0) out.push_back(std::move(c));
  }
  return out;
}

std::optional<ClientWindow> Windows::get(::Window id) {
  std::vector<::Window> ids = client_ids();
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) return std::nullopt;
  long current = -1;
  if (auto d = x_.cardinals(x_.root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, 1); d && !d->empty())
    current = static_cast<long>((*d)[0]);
  ClientWindow c = describe(id, active_window(), current);
  if (c.id == 0) return std::nullopt;
  return c;
}

bool Windows::focus_within(::Window w) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_.dpy(), &focus, &revert);
  if (focus == None || focus == PointerRoot) return false;
  for (int depth = 0; depth < 64 && focus != 0; ++depth) {
    if (focus == w) return true;
    if (focus == x_.root()) return false;
    ::Window root_ret = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    ErrorTrap trap(x_.dpy());
    if (XQueryTree(x_.dpy(), focus, &root_ret, &parent, &children, &n) == 0) return false;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  return false;
}

::Window Windows::focused() {
  if (::Window active = active_window(); active != 0) return active;
  for (::Window w : client_ids())
    if (focus_within(w)) return w;
  return 0;
}

Result<void> Windows::activate(const ClientWindow& window, std::chrono::milliseconds within) {
  Display* dpy = x_.dpy();
  const bool managed = supported("_NET_ACTIVE_WINDOW");
  {
    ErrorTrap trap(dpy);
    if (managed) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = window.id;
      e.xclient.message_type = x_.atom("_NET_ACTIVE_WINDOW");
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // the request comes from a pager-like tool, on the person's behalf
      e.xclient.data.l[1] = CurrentTime;
      e.xclient.data.l[2] = 0;
      XSendEvent(dpy, x_.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
      XMapRaised(dpy, window.id);
    }
    if (trap.failed())
      return fail(code::kWindowNotFound, "The window " + window_ref(window.id) + " went away.",
                  "List the windows again.");
  }
  auto until = std::chrono::steady_clock::now() + within;
  bool focus_asked = false;
  for (;;) {
    XWindowAttributes a{};
    bool viewable = false;
    {
      ErrorTrap trap(dpy);
      viewable = XGetWindowAttributes(dpy, window.id, &a) != 0 && a.map_state == IsViewable;
      if (trap.failed())
        return fail(code::kWindowNotFound, "The window " + window_ref(window.id) + " went away.",
                    "List the windows again.");
    }
    if (viewable && !managed && !focus_asked) {
      ErrorTrap trap(dpy);
      XSetInputFocus(dpy, window.id, RevertToParent, CurrentTime);
      (void)trap.failed();
      focus_asked = true;
    }
    bool active = !managed || active_window() == window.id;
    if (viewable && active && focus_within(window.id)) return {};
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail(code::kNotFocused,
              "The window \"" + window.title.substr(0, 80) + "\" (" + window_ref(window.id) +
                  ") couldn't be brought to the front, so nothing was sent to it.",
              "Check that no dialog or lock screen holds the focus, then try again.");
}

::Window Windows::toplevel_at(std::int64_t px, std::int64_t py) {
  int rx = 0, ry = 0;
  ::Window child = 0;
  ErrorTrap trap(x_.dpy());
  XTranslateCoordinates(x_.dpy(), x_.root(), x_.root(), static_cast<int>(px), static_cast<int>(py), &rx, &ry, &child);
  if (trap.failed()) return 0;
  return child;
}

::Window Windows::client_at(std::int64_t x, std::int64_t y) {
  ::Window top = toplevel_at(x, y);
  if (top == 0) return 0;
  for (::Window c : client_ids())
    if (c == top || toplevel_of(c) == top) return c;
  return 0;
}

Windows::Ping Windows::ping(::Window client, std::chrono::steady_clock::time_point until,
                            const std::function<bool()>& keep_waiting, std::chrono::milliseconds ask_every) {
  Display* dpy = x_.dpy();
  auto protocols = x_.cardinals(client, "WM_PROTOCOLS", XA_ATOM, 32);
  const Atom ping = x_.atom("_NET_WM_PING");
  const Atom wm_protocols = x_.atom("WM_PROTOCOLS");
  if (!protocols) return get(client) ? Ping::NotSupported : Ping::Closed;
  if (std::find(protocols->begin(), protocols->end(), ping) == protocols->end()) return Ping::NotSupported;
  // The answer comes to the root window, sent for those who listen there for either the root's
  // own changes or its children's: GTK sends it with SubstructureNotify, Qt with StructureNotify
  // (and SubstructureRedirect, which the window manager holds: asking for it would fail). The
  // window's own end comes to those who watch it.
  XSelectInput(dpy, x_.root(), StructureNotifyMask | SubstructureNotifyMask);
  bool closed = false;
  {
    ErrorTrap trap(dpy);
    XSelectInput(dpy, client, StructureNotifyMask);
    closed = trap.failed();
  }
  static long serial = 0;
  const long stamp = ((static_cast<long>(::getpid()) << 16) ^ (++serial) ^
                      static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xFFFF)) &
                     0xFFFFFFFFl;
  if (!closed) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = wm_protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping);
    e.xclient.data.l[1] = stamp;
    e.xclient.data.l[2] = static_cast<long>(client);
    ErrorTrap trap(dpy);
    XSendEvent(dpy, client, False, NoEventMask, &e);
    closed = trap.failed();
  }
  bool answered = false;
  auto next_ask = std::chrono::steady_clock::now() + ask_every;
  while (!answered && !closed) {
    while (!answered && !closed && XPending(dpy) > 0) {
      XEvent ev{};
      XNextEvent(dpy, &ev);
      answered = ev.type == ClientMessage && ev.xclient.message_type == wm_protocols &&
                 static_cast<Atom>(ev.xclient.data.l[0]) == ping && ev.xclient.data.l[1] == stamp;
      closed = ev.type == DestroyNotify && ev.xdestroywindow.window == client;
    }
    if (answered || closed) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    if (now >= next_ask) {
      if (keep_waiting && !keep_waiting()) break;
      next_ask = now + ask_every;
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  XSelectInput(dpy, x_.root(), NoEventMask);
  {
    ErrorTrap trap(dpy);
    XSelectInput(dpy, client, NoEventMask);
    (void)trap.failed();
  }
  XSync(dpy, True);
  if (answered) return Ping::Answered;
  // A window destroyed before it could be watched gives no event of its end.
  if (closed || !get(client)) return Ping::Closed;
  return Ping::Unanswered;
}

Rect Windows::screen_bounds() {
  Screen* s = ScreenOfDisplay(x_.dpy(), x_.screen());
  return Rect{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
}

std::vector<Monitor> Windows::monitors() {
  std::vector<Monitor> out;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(x_.dpy(), &event_base, &error_base) != 0) {
    int major = 0, minor = 0;
    XRRQueryVersion(x_.dpy(), &major, &minor);
    if (major > 1 || (major == 1 && minor >= 5)) {
      int n = 0;
      XRRMonitorInfo* info = XRRGetMonitors(x_.dpy(), x_.root(), True, &n);
      for (int i = 0; info != nullptr && i < n && i < 64; ++i) {
        Monitor m;
        if (info[i].name != None) {
          char* name = XGetAtomName(x_.dpy(), info[i].name);
          if (name != nullptr) {
            m.name = name;
            XFree(name);
          }
        }
        m.bounds = Rect{info[i].x, info[i].y, info[i].width, info[i].height};
        m.primary = info[i].primary != 0;
        if (!m.bounds.empty()) out.push_back(std::move(m));
      }
      if (info != nullptr) XRRFreeMonitors(info);
    }
  }
  if (out.empty()) out.push_back(Monitor{"screen", screen_bounds(), true});
  // The primary monitor first (it is display 0), then the others left to right, top to bottom.
  auto primary = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  if (primary == out.end()) {
    out.front().primary = true;
    primary = out.begin();
  }
  std::rotate(out.begin(), primary, primary + 1);
  for (auto it = out.begin() + 1; it != out.end(); ++it) it->primary = false;
  std::sort(out.begin() + 1, out.end(), [](const Monitor& a, const Monitor& b) {
    return std::pair(a.bounds.x, a.bounds.y) < std::pair(b.bounds.x, b.bounds.y);
  });
  return out;
}

std::unique_ptr<FocusWatch> FocusWatch::start(XDisplay& display, ::Window client) {
  Display* dpy = XOpenDisplay(DisplayString(display.dpy()));
  if (dpy == nullptr) return nullptr;
  std::unique_ptr<FocusWatch> watch(new FocusWatch(dpy, client));
  {
    ErrorTrap trap(dpy);
    XSelectInput(dpy, client, FocusChangeMask | StructureNotifyMask);
    // A window gone already can't lose the focus later: whoever asks finds it gone.
    (void)trap.failed();
  }
  return watch;
}

FocusWatch::~FocusWatch() { XCloseDisplay(dpy_); }

bool FocusWatch::lost(bool now) {
  if (lost_) return true;
  if (now) XSync(dpy_, False);
  while (XEventsQueued(dpy_, QueuedAfterReading) > 0) {
    XEvent ev{};
    XNextEvent(dpy_, &ev);
    if (ev.type == DestroyNotify && ev.xdestroywindow.window == client_) lost_ = true;
    if (ev.type != FocusOut || ev.xfocus.window != client_) continue;
    // The focus going to a window inside this one, or events about the pointer's window, leave
    // the keys where they were. Anything else sends them elsewhere: another window, or a client
    // that grabbed the keyboard.
    if (ev.xfocus.detail == NotifyInferior || ev.xfocus.detail == NotifyPointer) continue;
    lost_ = true;
  }
  return lost_;
}

}  // namespace agent_desktop
