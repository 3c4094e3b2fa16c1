// The windows and screens of the X server as a person sees them: the window manager's client
// list (EWMH), each window's title, program (WM_CLASS, _NET_WM_PID), place with its frame,
// whether it shows and has focus; the monitors (XRandR); bringing a window to the front.
//
// Only top-level client windows count as windows: an id that names anything else (the root, a
// frame, a child window) is not found, so no command can aim at it.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_api.h"
#include "x_display.h"

namespace agent_desktop {

enum class WindowKind { Normal, Dialog, Utility, Dock, Desktop, Other };

struct ClientWindow {
  ::Window id = 0;
  std::optional<long> pid;
  std::string title;
  std::string res_name;
  std::string res_class;
  WindowKind kind = WindowKind::Normal;
  Rect bounds;             // with the window manager's frame
  bool viewable = false;   // mapped, and its parents too
  bool hidden = false;     // minimised (_NET_WM_STATE_HIDDEN)
  bool on_desktop = true;  // on the current virtual desktop (or on all)
  bool focused = false;
  [[nodiscard]] bool visible() const { return viewable && !hidden && on_desktop; }
};

struct Monitor {
  std::string name;
  Rect bounds;
  bool primary = false;
};

// "w-123" (or "123") to an X window id.
[[nodiscard]] std::optional<::Window> parse_window_ref(std::string_view text);
[[nodiscard]] std::string window_ref(::Window w);

class Windows {
 public:
  explicit Windows(XDisplay& display);

  // Every client window, the frontmost first.
  [[nodiscard]] std::vector<ClientWindow> list();
  // A client window by id; none when there is no such client window.
  [[nodiscard]] std::optional<ClientWindow> get(::Window id);
  // The client window that has the keyboard focus (0 when none).
  [[nodiscard]] ::Window focused();
  // Whether the X keyboard focus is on the client window or within it now (the server's own
  // answer, not the window manager's note of it, which follows a moment later).
  [[nodiscard]] bool holds_input_focus(::Window client) { return focus_within(client); }
  // Brings the window to the front with the keyboard focus, and checks that it has it.
  [[nodiscard]] Result<void> activate(const ClientWindow& window, std::chrono::milliseconds within);
  // The top-level window (a frame or an unmanaged window) shown at a screen point; 0 when none.
  [[nodiscard]] ::Window toplevel_at(std::int64_t x, std::int64_t y);
  // The top-level window that holds the client window (its frame, or itself).
  [[nodiscard]] ::Window toplevel_of(::Window client);
  // The client window shown at a screen point (0 when none).
  [[nodiscard]] ::Window client_at(std::int64_t x, std::int64_t y);
  // What became of a _NET_WM_PING sent to a window's program.
  enum class Ping { Answered, Unanswered, Closed, NotSupported };
  // Sends the window's program a _NET_WM_PING, which it answers in turn, only once it has read
  // the input queued ahead of it, and waits for the answer until `until`. While none has come,
  // `keep_waiting` (when given) is asked every `ask_every`, and the wait ends when it says no.
  // Closed when the window is gone or goes meanwhile.
  Ping ping(::Window client, std::chrono::steady_clock::time_point until,
            const std::function<bool()>& keep_waiting = {},
            std::chrono::milliseconds ask_every = std::chrono::milliseconds(2000));
  // Waits (at most `within`) until the window's program has handled what was sent to it before.
  // False when the program doesn't answer pings or didn't answer in time.
  bool settle(::Window client, std::chrono::milliseconds within) {
    return ping(client, std::chrono::steady_clock::now() + within) == Ping::Answered;
  }
  [[nodiscard]] Rect screen_bounds();
  [[nodiscard]] std::vector<Monitor> monitors();

 private:
  std::vector<::Window> client_ids();  // bottom to top
  ClientWindow describe(::Window w, ::Window active, long current_desktop);
  ::Window active_window();
  bool supported(const char* hint);
  bool focus_within(::Window w);

  XDisplay& x_;
  std::optional<std::vector<unsigned long>> supported_;
};

// Watches one client window for losing the keyboard focus, over a connection of its own, so that
// what other code selects on that window or drops from its own queue can't hide an event.
class FocusWatch {
 public:
  // Watches from now on; none when no second connection could be made.
  [[nodiscard]] static std::unique_ptr<FocusWatch> start(XDisplay& display, ::Window client);
  ~FocusWatch();
  FocusWatch(const FocusWatch&) = delete;
  FocusWatch& operator=(const FocusWatch&) = delete;
  // Whether the window has lost the keyboard focus at any time since the watch began (also when
  // it has it again): as of now when `now` (a round trip to the server), else as far as the
  // server has told so far.
  [[nodiscard]] bool lost(bool now = true);

 private:
  FocusWatch(Display* dpy, ::Window client) : dpy_(dpy), client_(client) {}
  Display* dpy_;
  ::Window client_;
  bool lost_ = false;
};

}  // namespace agent_desktop
