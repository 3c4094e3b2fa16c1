// The headless backend: every facility in memory, driven by a test (or standing in for the
// desktop backend in this build). Nothing is drawn and no page runs scripts; what the
// application asks of windows, menus, the tray, dialogs and the rest is recorded, and the test
// plays the person, the pages and the system through the driver methods below.
//
// Threads: the main thread is the thread that created the backend until run() is called, then
// the thread running the loop. A test may drive it in two ways:
// - on the main thread itself, with no loop running: each driver call runs at once and
//   pump_until_idle() runs what was posted;
// - with run() on a thread of its own: driver calls are posted to that thread and waited for,
//   and pump_until_idle() waits until the loop has nothing left to do.
// Handlers are always called on the main thread and never under the backend's lock.
//
// Failures: inject_failure("windows.show", "no display") makes every later windows.show fail with that
// text; "windows.show:main" only for the label "main". Operation names are "<facility>.<member>"
// as in the interfaces (windows, ipc, menus, tray, dialogs, notifications, shortcuts, opener,
// deep_links, autostart, updater, window_state, panels, screens, paths).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app.h"

namespace orv::platform::headless {

struct HeadlessOptions {
  std::shared_ptr<Clock> clock;  // the real clocks when empty
  // Below it: config/, data/, logs/, resources/, home/. Empty: paths fail (paths.* failures).
  std::filesystem::path root;
  // The update facility. Empty: a scripted one the test sets up with set_update.
  std::shared_ptr<Updater> updater;
  // The program's arguments after the program itself: its launch links are read from them
  // (unless a test sets them with set_launch_urls).
  std::vector<std::string> args;
  // Holds the one instance of the configuration folder (platform/instance_socket.h), as the
  // program does: run() hands a launch over to a running instance and returns 0 at once. Off for
  // tests, which drive second launches themselves.
  bool single_instance = false;
  // SIGTERM (the session's end) and SIGINT ask the application to quit while run() runs, as
  // they do on the desktop backend: an exit with code 0, after which the application stops
  // computer control before it ends. Off for tests, whose runner keeps the signals' defaults.
  bool quit_on_signals = false;
};

// How a page load the test plays goes, besides what the hooks decide.
struct PageLoadOptions {
  // What answers: the page, a file to download (nothing more happens to the window; the test
  // reports the download's events itself), or nothing at all (the service can't be reached).
  enum class Answer { Page, Download, Unreachable };

  PageLoadOptions& by_person() { user_gesture = true; return *this; }
  PageLoadOptions& redirected_to(std::vector<std::string> to) { redirects = std::move(to); return *this; }
  PageLoadOptions& answered_by(Answer a) { answer = a; return *this; }

  bool user_gesture = false;           // a person's click or key press started it
  std::vector<std::string> redirects;  // the addresses it is redirected to, in order
  Answer answer = Answer::Page;
};

// What the backend knows of one window.
struct WindowSnapshot {
  WindowSpec plan;
  std::string url;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool ignore_cursor_events = false;
  std::optional<LogicalPosition> position;
  LogicalSize size;
  double scale_factor = 1.0;
  std::uint64_t document_id = 0;
  int reloads = 0;
  std::vector<std::string> evaluated_scripts;
  std::vector<std::string> navigations;  // every URL loaded, the first included
  // The requests carried out on the window, in order: "navigate <url>", "unminimize", "show",
  // "hide", "set_focus", ... (the member names of platform::Windows).
  std::vector<std::string> requests;
};

struct EmittedEvent {
  std::string label;
  std::string event;
  std::string payload;  // JSON text
  bool operator==(const EmittedEvent&) const = default;
};

struct PanelSnapshot {
  std::string class_name;
  std::optional<std::int64_t> level;
  std::optional<std::uint64_t> style_mask;
  std::optional<std::uint64_t> collection_behavior;
  std::optional<bool> hides_on_deactivate;
  std::optional<bool> has_shadow;
  std::optional<LogicalRect> input_region;
  std::optional<Backdrop> backdrop;
  std::vector<LogicalRect> backdrop_frames;  // every frame the backdrop was given, the first creating it
  int ordered_front = 0;
};

struct TraySnapshot {
  TraySpec plan;  // its menu, tooltip and title as they are now
  std::optional<std::string> title;
};

struct DialogSnapshot {
  DialogId id = 0;
  MessageDialog dialog;
  bool keyboard = false;  // it has the keyboard focus
};

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// An IPC call made by the test as a page, and its answer once there is one.
class PageCall {
 public:
  [[nodiscard]] std::optional<IpcAnswer> answer() const;
  // Waits (really) for the answer.
  [[nodiscard]] std::optional<IpcAnswer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend class HeadlessApp;
  struct State;
  std::shared_ptr<State> state_;
};

// Who the test calls as. The web view, URL and document default to the window's own and its
// current page's.
struct Caller {
  Caller(std::string window) : window_label(std::move(window)) {}
  Caller& webview(std::string label) { webview_label = std::move(label); return *this; }
  // nullopt: the page's URL can't be read.
  Caller& at(std::optional<std::string> page_url) { url = std::move(page_url); return *this; }
  Caller& child_frame() { top_frame = false; return *this; }
  Caller& document(std::uint64_t id) { document_id = id; return *this; }

  std::string window_label;
  std::optional<std::string> webview_label;
  std::optional<std::optional<std::string>> url;
  bool top_frame = true;
  std::optional<std::uint64_t> document_id;
};

class HeadlessApp final : public App {
 public:
  explicit HeadlessApp(HeadlessOptions options = {});
  ~HeadlessApp() override;

  // --- App
  int run(SetupHook setup, RunEventHandler on_event) override;
  MainThread& main_thread() override;
  std::shared_ptr<Clock> clock() override;
  void request_exit(int code) override;
  void request_restart() override;
  Windows& windows() override;
  Ipc& ipc() override;
  LocalPages& local_pages() override;
  Menus& menus() override;
  Tray& tray() override;
  Screens& screens() override;
  PrivacyPermissions& privacy() override;
  Paths& paths() override;

  // --- the loop
  // Runs (or, with the loop on another thread, waits for) everything posted, including what the
  // posted work posts, until nothing is left. False when that took longer than the timeout.
  bool pump_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sets up the run-event handler for a test that drives the main thread itself (no run()).
  void set_run_event_handler(RunEventHandler on_event);
  // Fires run events as the system would. fire_exit_requested answers whether it was prevented;
  // when it was not, the loop ends (run() returns the code, or 0 without one).
  bool fire_exit_requested(std::optional<int> code);
  void fire_reopen();
  // The codes of request_exit, in order; the number of request_restart calls.
  [[nodiscard]] std::vector<int> exit_requests() const;
  [[nodiscard]] int restart_requests() const;
  // When the first request_exit or request_restart came, on the real steady clock whatever
  // clock the backend was given, to set against what was recorded elsewhere (a fake service's
  // requests).
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> first_end_request_at() const;
  // Whether the loop has ended, and its exit code.
  [[nodiscard]] std::optional<int> ended() const;

  // --- failures
  void inject_failure(const std::string& operation, const std::string& error);
  void clear_failure(const std::string& operation);
  // The watcher is told the name of each operation the application asks for, as inject_failure
  // names it (with ":<label>" where the operation has one), before it is carried out, on the
  // asking thread and outside the backend's lock. Two registrations that cannot fail are told
  // too: "menus.on_menu_event" and "deep_links.on_new_urls".
  void watch_operations(std::function<void(const std::string&)> watcher);

  // --- windows and pages
  [[nodiscard]] std::optional<WindowSnapshot> window(const std::string& label) const;
  // Loads a page in the window's top frame as the person or the page would, with what the desktop
  // backend can tell: the navigation hook decides (told no frame), the page-load hook sees Started
  // (and Redirected for each redirect, which the navigation hook decides too), the response hook
  // decides for the top frame, then Committed and Finished; a load that isn't shown ends with
  // Finished at the page still shown. True when the page was committed.
  bool load_page(const std::string& label, const std::string& url, PageLoadOptions options = {});
  // From now on every top-frame load of exactly this URL (the application's own loads included)
  // answers so, unless the load itself says otherwise (its own redirects or answer).
  void set_answer(const std::string& url, PageLoadOptions answer);
  // A frame inside the window's page navigates: the navigation hook (told no frame), then the
  // response hook (told it is not the top frame); no page-load event. True when the frame shows
  // it.
  bool load_frame(const std::string& label, const std::string& url, bool user_gesture = false);
  // Puts a page in the window without asking any hook (a new document all the same).
  void set_page_url(const std::string& label, const std::string& url);
  // The page asks for a new window; the label the hook answered with, if any.
  std::optional<std::string> request_new_window(const std::string& label, const std::string& url,
                                                NewWindowFeatures features = {});
  // The web view reports a download event; the hook's answer (false without a hook).
  bool report_download(const std::string& label, const DownloadEvent& event);
  // The page asks for capture devices; whether granted (false without a hook).
  bool request_media(const std::string& label, bool microphone, bool camera);
  // The person closes the window (CloseRequested, then Destroyed), unless a dialog holds it. (The
  // dialogs attached to a window the application closes go with it, answered as closed.)
  void close_window(const std::string& label);
  void focus_window(const std::string& label, bool focused);
  void move_window(const std::string& label, PhysicalPosition position);
  void set_scale_factor(const std::string& label, double scale);

  // --- IPC and events
  // Calls a command as a page of the window (through the gate, as the page's bridge would). The
  // answer is dropped, as a real web view's is, when the window has meanwhile closed or moved on
  // to another document.
  PageCall call(const Caller& as, const std::string& command, Json args = Json::object());
  // Subscribes the window's current page to an event (through the framework's listen command,
  // so the authority decides); the answer of that call.
  std::optional<IpcAnswer> subscribe(const std::string& label, const std::string& event);
  // Events the window's pages listened to and received, in order (a new document listens to
  // nothing until it subscribes again; what was received stays in this list).
  [[nodiscard]] std::vector<EmittedEvent> received(const std::string& label) const;
  // Every emission, whether anyone listened or not.
  [[nodiscard]] std::vector<EmittedEvent> emitted() const;
  [[nodiscard]] std::optional<LocalResponse> fetch_local(const std::string& url) const;

  // --- menus, tray, shortcuts
  [[nodiscard]] std::vector<MenuItem> app_menu() const;
  [[nodiscard]] std::optional<TraySnapshot> tray_icon(const std::string& id) const;
  // Chooses an enabled item of the application menu or of a tray menu; false when there is none.
  bool click_menu_item(const std::string& id);
  void click_tray_icon(const std::string& id, TrayClick click);
  // Another application holds this combination from now on.
  void take_shortcut(const std::string& accelerator);
  [[nodiscard]] std::vector<std::string> registered_shortcuts() const;
  // Presses or releases a registered combination; false when none is registered.
  bool press_shortcut(const std::string& accelerator, ShortcutState state);

  // --- dialogs and notifications
  // A dialog takes the keyboard once the loop has shown it. While one attached to a window is
  // open, the person's page loads in that window (load_page by_person, load_frame with a gesture)
  // reach nothing (false), close_window leaves it, and focusing the window (focus_window,
  // set_focus) gives the dialog the keyboard instead.
  [[nodiscard]] std::vector<DialogSnapshot> open_dialogs() const;
  // Answers the dialog with the button at that position (the handler runs on a thread of its
  // own); false when no such dialog or button. close_dialog answers with neither (cancel key).
  bool answer_dialog(DialogId id, std::size_t button);
  bool close_dialog(DialogId id);
  [[nodiscard]] std::vector<Notification> shown_notifications() const;

  // --- the system
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  void set_cursor(std::optional<PhysicalPosition> position);
  void set_cookies(const std::string& url_prefix, std::vector<Cookie> cookies);
  void set_permissions(bool accessibility, bool screen_recording);
  [[nodiscard]] int permission_requests(PrivacyPane pane) const;
  void set_launch_urls(std::vector<std::string> urls);
  void deliver_deep_links(const std::string& payload_json);
  // The application is launched again: the single-instance callback gets the arguments, then the
  // arguments that are links of the enabled (lower-case) schemes reach the deep-link listeners.
  void second_launch(std::vector<std::string> args, std::string cwd);
  void set_update(Result<std::optional<AvailableUpdate>> check, Result<void> install = {});
  [[nodiscard]] int update_installs() const;
  [[nodiscard]] bool autostart_enabled() const;
  [[nodiscard]] std::vector<std::string> opened_urls() const;
  [[nodiscard]] std::vector<std::filesystem::path> revealed_paths() const;
  [[nodiscard]] std::vector<std::vector<std::string>> runs() const;
  [[nodiscard]] std::optional<PanelSnapshot> panel(const std::string& label) const;
  [[nodiscard]] std::vector<std::string> deep_link_schemes() const;
  [[nodiscard]] std::optional<std::pair<std::uint8_t, std::filesystem::path>> window_state_settings() const;

  struct Core;

 protected:
  // run(): false when the launch was handed over to the running instance.
  bool claim_instance_for_run();
  SingleInstance& single_instance_impl() override;
  DeepLinks& deep_links_impl() override;
  Opener& opener_impl() override;
  Dialogs& dialogs_impl() override;
  Notifications& notifications_impl() override;
  GlobalShortcuts& shortcuts_impl() override;
  Updater& updater_impl() override;
  Autostart& autostart_impl() override;
  WindowState& window_state_impl() override;
  Panels& panels_impl() override;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace orv::platform::headless
