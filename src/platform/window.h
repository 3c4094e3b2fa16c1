// Windows that each hold one web view, and the hooks through which the application decides
// what their pages may do.
//
// Windows are named by label ("main", "quick-ask", "child-3", "voice"); every operation takes
// the label, so a handle can never outlive its window. A label names at most one window.
//
// Threading: see main_thread.h. create and every query wait for the main thread when called
// elsewhere; the other operations are requests. Hooks run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

// The backends' error for an operation on a window label that names none.
[[nodiscard]] inline std::string no_window(const std::string& label) { return "no window labelled " + label; }

enum class Theme { Default, Dark, Light };

// The look of the window's title bar.
struct TitleBar {
  bool transparent = false;     // the bar draws over the content (full-size content view)
  bool title_hidden = false;
  std::optional<LogicalPosition> buttons_inset;  // the window buttons' place from the top-left corner
};

// Background materials behind a transparent window, in order of preference.
enum class WindowEffect { HudWindow, Acrylic, Blur };

// What the top frame's load did; frames inside the page report nothing here.
// - Started: a load heads for url (reported with the load's own address, never the page it leaves).
// - Redirected: the load under way was redirected to url.
// - Committed: the top frame now shows the document at url (a load that turned into a download, was
//   refused or failed never commits).
// - Finished: the load ended, well or not; url is what the top frame shows.
enum class PageLoad { Started, Redirected, Committed, Finished };

struct DownloadEvent {
  enum class Kind { Requested, Finished } kind = Kind::Requested;
  std::string url;
  std::optional<std::string> path;  // requested: the proposed destination; finished: the saved file, when known
  bool success = false;             // finished only
};

// What a page asked for when it opened a new window.
struct NewWindowFeatures {
  std::optional<LogicalPosition> position;
  std::optional<LogicalSize> size;
  // The opener's web-view configuration, which a window built for the request shares
  // (WebViewSpec::shared_with).
  std::string opener_label;
};

// A navigation the web view is about to make. The web engine doesn't say which frame makes it: the
// top frame's or one of a frame inside the page, so the hook judges what is safe for either and
// leaves what only the top frame may do to the page-load and response hooks, which do know.
struct NavigationRequest {
  std::string url;
  bool user_gesture = false;  // a person's click or key press started it
  bool redirect = false;      // a load under way was redirected here
};

// Called before the web view loads a URL in any of its frames: true lets it load.
using NavigationHook = std::function<bool(const NavigationRequest& request)>;
// Called when a frame's document has answered (after its redirects), before it is shown or
// downloaded: true lets it go on. top_frame tells the window's own page from a frame inside it.
using ResponseHook = std::function<bool(const std::string& url, bool top_frame)>;
// Called when a page asks for a new window: the label of a window the hook built for it (the
// page is then loaded there), or nothing to refuse. The web view never opens one by itself.
using NewWindowHook = std::function<std::optional<std::string>(const std::string& url, const NewWindowFeatures&)>;
// Called when a download is requested and when it finishes: true lets it go ahead.
using DownloadHook = std::function<bool(const DownloadEvent&)>;
// The top frame's loads (see PageLoad).
using PageLoadHook = std::function<void(PageLoad, const std::string& url)>;
// Called when a page asks for a capture device: true denies. camera is true for the camera and
// for any device that is not the microphone; a request for both asks twice, microphone first.
using MediaPermissionHook = std::function<bool(bool camera)>;

struct WebViewSpec {
  // Scripts run as each document of the top frame starts (never in frames inside the page, never
  // in another window's web view, a window built for this one's new-window request included),
  // before the page's own scripts, possibly before the root element exists. Each runs as a block
  // statement of its own: a script that wants strict mode says so inside a function.
  std::vector<std::string> init_scripts;
  bool transparent = false;
  std::optional<Rgba> background;
  bool accept_first_mouse = false;
  // For a window built for a page's new-window request: shares that window's web-view session
  // (cookies and storage) and makes the requesting page this page's opener (window.opener), so
  // that a sign-in page can hand its result back. Nothing else is shared: the new web view runs
  // only its own init_scripts and hooks (none when none are given), and without a navigation hook
  // the web engine's own rules still apply (a web page can't load file: URLs or the local page
  // scheme).
  std::optional<std::string> shared_with;
  NavigationHook on_navigation;
  ResponseHook on_response;
  NewWindowHook on_new_window;
  DownloadHook on_download;
  PageLoadHook on_page_load;
  MediaPermissionHook on_media_permission;
};

struct WindowSpec {
  std::string label;
  std::string url;  // the first page; local pages use local_page_url
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool shadow = true;
  Theme theme = Theme::Default;
  std::optional<Rgba> background;
  TitleBar title_bar;
  std::vector<WindowEffect> effects;
  std::optional<double> corner_radius;
  std::optional<std::string> parent;  // the window this one is a child of
  // Window-state persistence (window_state.h) applies to this window: its saved state is
  // restored when it is built and saved when it changes or closes. Off: it places itself.
  bool persist_state = false;
  WebViewSpec webview;
};

enum class WindowEventKind { Focused, Unfocused, Moved, Resized, ScaleFactorChanged, CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Focused;
  std::string label;
};

struct Cookie {
  std::string name;
  std::string value;
  bool operator==(const Cookie&) const = default;
};

class Windows {
 public:
  virtual ~Windows() = default;

  // Builds the window; the error names what failed. A label already in use fails.
  virtual Result<void> create(WindowSpec plan) = 0;
  [[nodiscard]] virtual bool exists(const std::string& label) = 0;
  [[nodiscard]] virtual std::vector<std::string> labels() = 0;

  // Requests.
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> set_focus(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  // Asks the window to close (as the close button does); Destroyed follows.
  virtual Result<void> close(const std::string& label) = 0;
  // Destroys the window at once.
  virtual Result<void> destroy(const std::string& label) = 0;
  virtual Result<void> set_outer_position(const std::string& label, LogicalPosition position) = 0;
  virtual Result<void> set_inner_size(const std::string& label, LogicalSize size) = 0;
  // Lets the mouse through the whole window (true) or not.
  virtual Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  virtual Result<void> start_dragging(const std::string& label) = 0;
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  virtual Result<void> reload(const std::string& label) = 0;
  virtual Result<void> eval_script(const std::string& label, const std::string& script) = 0;

  // Queries.
  // The top frame's current URL.
  virtual Result<std::string> url(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  // The web view's cookies that would be sent to url, in the order the web view keeps them.
  virtual Result<std::vector<Cookie>> cookies_for_url(const std::string& label, const std::string& url) = 0;

  // Window events of one window (or of every window when label is empty), on the main thread.
  virtual ListenerId on_window_event(const std::string& label, std::function<void(const WindowEvent&)> handler) = 0;
  virtual void remove_window_listener(ListenerId id) = 0;
};

}  // namespace orv::platform
