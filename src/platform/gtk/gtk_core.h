// The desktop backend's shared state (internal to src/platform/gtk). Everything GTK and WebKit
// touch lives on the main thread and is reached only there (the facilities post to it through
// run_request / run_query); what other threads read sits behind `mu`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/gtk/gtk_app.h"
#include "platform/instance_socket.h"
#include "platform/system_opener.h"

namespace orv::platform::gtk {

class GtkApp;

// One window and its web view. Main thread only.
struct Win {
  std::string label;
  WindowSpec plan;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;          // the window's content: the menu bar (where shown), the view
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* accel_group = nullptr;  // the menu's accelerators (the window holds it)
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::uint64_t document_id = 0;
  std::set<std::string> listening;  // events the current document subscribed to
  // The address the top frame shows (its committed document's, or where the page moved it in
  // the same document), and whether a load started while the view still gave it: a load the page
  // starts gets its own address only after WebKit says it started.
  std::string shown_url;
  bool start_unreported = false;
  bool provisional = false;       // a load of the top frame started and hasn't committed or ended
  std::string reported_url;      // the address last reported for the load under way
  std::string provisional_url;   // the web-process extension's last word of where the top frame goes
  std::string requested_url;     // the address of the application's load not yet started
  // The last pointer press on the web view (for dragging the window from the page).
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;
  std::optional<PanelClass> panel;
  std::optional<LogicalRect> input_region;
  std::optional<Backdrop> backdrop;  // the panel's card, which an uncomposited screen shows alone
  bool ignore_cursor = false;
  // Last geometry seen, to tell moves from resizes.
  GdkRectangle geometry{0, 0, 0, 0};
  guint save_timer = 0;
  bool destroying = false;
};

struct Core;

// Owns a facility defined in another file of the backend (its deleter is defined there).
template <class T>
struct Dropper {
  void operator()(T* p) const;
};
template <class T>
using Owned = std::unique_ptr<T, Dropper<T>>;

// The facilities whose member names clash with another interface's live in their own objects.
struct TrayFacility;
struct DialogFacility;
struct DeepLinkFacility;
struct WindowStateFacility;

struct Core final : MainThread,
                    Windows,
                    Ipc,
                    LocalPages,
                    Menus,
                    Notifications,
                    GlobalShortcuts,
                    SingleInstance,
                    Autostart,
                    Panels,
                    PrivacyPermissions,
                    Screens,
                    Paths {
  Core(GtkApp& owner, GtkOptions options);
  ~Core() override;

  GtkApp& app;
  GtkOptions options;
  std::shared_ptr<Clock> clock;
  SystemOpener opener;

  // --- the loop (mu guards the queue and the flags)
  mutable std::mutex mu;
  std::thread::id main_id;
  std::deque<std::function<void()>> queue;
  bool accepting = true;
  bool drain_scheduled = false;
  std::optional<int> ended;
  GMainLoop* loop = nullptr;
  RunEvents run_events;
  void drain();
  void end_loop(int code);
  // ExitRequested to the handler; the loop ends unless it prevented that. True when it did.
  bool exit_requested(std::optional<int> code);

  // --- windows (main thread)
  std::map<std::string, std::unique_ptr<Win>> windows;
  Win* find(const std::string& label);
  Win* find_view(WebKitWebView* view);
  WebKitWebContext* web_context = nullptr;
  WebKitWebContext* context();
  // A new-window request being answered: the view that asked (its hook may build the window).
  WebKitWebView* opening_for = nullptr;
  WebKitWebView* opened_view = nullptr;
  Result<void> build_window(WindowSpec plan);
  void destroy_window(Win& w);
  void window_event(const std::string& label, WindowEventKind kind);
  std::mutex listeners_mu;
  std::map<ListenerId, std::pair<std::string, std::function<void(const WindowEvent&)>>> window_listeners;
  std::atomic<ListenerId> next_id{1};
  IpcRouter router;  // main thread
  LocalPageServer local_server;  // main thread
  void dispatch_call(Win& w, WebKitUserMessage* message);
  FrameworkCommands framework_commands();
  void apply_input_shape(Win& w);
  gulong composited_handler = 0;  // the screen's "composited-changed", once a panel is shaped

  // --- menus and the tray (main thread)
  std::vector<MenuItem> app_menu;
  std::mutex menu_mu;
  std::map<ListenerId, std::function<void(const std::string&)>> menu_handlers;
  void menu_chosen(const std::string& id);
  // A standard item chosen in the window of that label (empty: none, as from the tray).
  void predefined_chosen(const MenuItem& item, const std::string& label);

  // --- shortcuts (main thread)
  struct Shortcut {
    std::string accelerator;
    std::string keystring;
    std::function<void(ShortcutState)> handler;
    unsigned keycode = 0;      // the X key code of its key (0: unknown)
    // The X server's times of the last press that counted and of the key's last release.
    std::optional<std::uint32_t> counted_press;
    std::optional<std::uint32_t> last_release;
  };
  std::map<std::string, std::unique_ptr<Shortcut>> shortcuts;  // by keystring
  bool keybinder_ready = false;

  // --- notifications: one worker, so a slow notification daemon never holds the main thread
  std::mutex note_mu;
  std::condition_variable_any note_cv;
  struct Note {
    std::string title;
    std::string body;
    NotificationFailed on_failure;
  };
  std::deque<Note> note_queue;
  std::jthread note_worker;

  // --- single instance (claimed when the loop is about to run; later launches are read on the
  // listener's thread and answered on the main thread)
  SecondInstanceHandler second_instance;
  std::unique_ptr<InstanceListener> instance;
  // False when this launch was handed over to the running instance (it then ends).
  bool claim_instance();
  // Threads that deliver dialog answers and do slow desktop-file work; joined at shutdown.
  // A thread that can't be started drops its work (logged).
  struct Spawned {
    std::atomic<bool> done{false};
    std::jthread thread;  // last: joined before `done` goes
  };
  std::mutex threads_mu;
  std::vector<std::shared_ptr<Spawned>> threads;
  void spawn(std::function<void()> work);

  Owned<TrayFacility> tray;
  Owned<DialogFacility> dialogs;
  Owned<DeepLinkFacility> deep_links;
  Owned<WindowStateFacility> window_state;

  // The XDG folder of that name ("config", "data", "logs", "home", "resources").
  Result<std::filesystem::path> folder(std::string_view name);

  // --- MainThread
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  // Whether the loop has ended (or been told to end): posted work and async answers stop coming.
  bool loop_ended() const;

  // --- Windows
  Result<void> create(WindowSpec plan) override;
  bool exists(const std::string& label) override;
  std::vector<std::string> labels() override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> set_focus(const std::string& label) override;
  Result<void> unminimize(const std::string& label) override;
  Result<void> close(const std::string& label) override;
  Result<void> destroy(const std::string& label) override;
  Result<void> set_outer_position(const std::string& label, LogicalPosition position) override;
  Result<void> set_inner_size(const std::string& label, LogicalSize size) override;
  Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  Result<void> reload(const std::string& label) override;
  Result<void> eval_script(const std::string& label, const std::string& script) override;
  Result<std::string> url(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Result<PhysicalSize> inner_size(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<std::vector<Cookie>> cookies_for_url(const std::string& label, const std::string& url) override;
  ListenerId on_window_event(const std::string& label, std::function<void(const WindowEvent&)> handler) override;
  void remove_window_listener(ListenerId id) override;

  // --- Ipc
  void set_authority(IpcAuthority authority) override;
  void set_invoke_handler(InvokeHandler handler) override;
  Result<void> emit_to(const std::string& label, const std::string& event, const std::string& payload_json) override;

  // --- LocalPages
  void set_server(LocalPageServer server) override;

  // --- Menus
  Result<void> set_app_menu(std::vector<MenuItem> submenus) override;
  ListenerId on_menu_event(std::function<void(const std::string& id)> handler) override;

  // --- Notifications
  Result<void> show(const std::string& title, const std::string& body, NotificationFailed on_failure) override;

  // --- GlobalShortcuts
  Result<void> register_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) override;

  // --- SingleInstance
  void enable(SecondInstanceHandler handler) override;

  // --- Autostart
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  // --- Panels
  Result<void> convert(const std::string& label, const PanelClass& panel_class) override;
  bool is_panel(const std::string& label) override;
  Result<void> order_front(const std::string& label) override;
  Result<void> set_level(const std::string& label, std::int64_t level) override;
  Result<void> set_style_mask(const std::string& label, std::uint64_t mask) override;
  Result<void> set_collection_behavior(const std::string& label, std::uint64_t behavior) override;
  Result<void> set_hides_on_deactivate(const std::string& label, bool hides) override;
  Result<void> set_has_shadow(const std::string& label, bool shadow) override;
  Result<void> set_input_region(const std::string& label, const std::optional<LogicalRect>& region) override;
  Result<void> set_backdrop(const std::string& label, const Backdrop& backdrop) override;
  Result<void> to_window(const std::string& label) override;

  // --- PrivacyPermissions: Linux has no such gate; both are granted.
  bool accessibility_granted() override { return true; }
  bool screen_recording_granted() override { return true; }
  bool request_accessibility() override { return true; }
  bool request_screen_recording() override { return true; }
  std::string settings_pane_url(PrivacyPane) override { return {}; }

  // --- Screens
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point) override;
  Result<PhysicalPosition> cursor_position() override;

  // --- Paths
  Result<std::filesystem::path> config_dir() override { return folder("config"); }
  Result<std::filesystem::path> data_dir() override { return folder("data"); }
  Result<std::filesystem::path> log_dir() override { return folder("logs"); }
  Result<std::filesystem::path> resource_dir() override { return folder("resources"); }
  Result<std::filesystem::path> home_dir() override { return folder("home"); }
};

class GtkApp final : public App {
 public:
  explicit GtkApp(GtkOptions options);
  ~GtkApp() override;

  void build(AppIdentity identity) override;
  int run(SetupHook setup, RunEventHandler on_event) override;
  MainThread& main_thread() override { return *core_; }
  std::shared_ptr<Clock> clock() override { return core_->clock; }
  void request_exit(int code) override;
  void request_restart() override;
  Windows& windows() override { return *core_; }
  Ipc& ipc() override { return *core_; }
  LocalPages& local_pages() override { return *core_; }
  Menus& menus() override { return *core_; }
  Tray& tray() override;
  Screens& screens() override { return *core_; }
  PrivacyPermissions& privacy() override { return *core_; }
  Paths& paths() override { return *core_; }

 protected:
  SingleInstance& single_instance_impl() override { return *core_; }
  DeepLinks& deep_links_impl() override;
  Opener& opener_impl() override { return core_->opener; }
  Dialogs& dialogs_impl() override;
  Notifications& notifications_impl() override { return *core_; }
  GlobalShortcuts& shortcuts_impl() override { return *core_; }
  Updater& updater_impl() override { return *updater_; }
  Autostart& autostart_impl() override { return *core_; }
  WindowState& window_state_impl() override;
  Panels& panels_impl() override { return *core_; }

 private:
  std::unique_ptr<Core> core_;
  std::shared_ptr<Updater> updater_;
};

// Facilities of their own (gtk_desktop.cpp, gtk_windows.cpp).
Owned<TrayFacility> make_tray(Core& core);
Tray& as_tray(TrayFacility& f);
Owned<DialogFacility> make_dialogs(Core& core);
Dialogs& as_dialogs(DialogFacility& f);
void close_dialogs(DialogFacility& f);
Owned<DeepLinkFacility> make_deep_links(Core& core);
DeepLinks& as_deep_links(DeepLinkFacility& f);
// The second launch's arguments: the scheme's links among them go to the listeners.
void deliver_second_launch_links(DeepLinkFacility& f, const std::vector<std::string>& args);
std::vector<std::string> deep_link_schemes(DeepLinkFacility& f);
Owned<WindowStateFacility> make_window_state(Core& core);
WindowState& as_window_state(WindowStateFacility& f);
// Main thread: the saved state applied to a window being built, and saved when it changes.
void restore_into(WindowStateFacility& f, Win& w);
void save_from(WindowStateFacility& f, Win& w);
void destroy_trays(TrayFacility& f);

template <>
void Dropper<TrayFacility>::operator()(TrayFacility* p) const;
template <>
void Dropper<DialogFacility>::operator()(DialogFacility* p) const;
template <>
void Dropper<DeepLinkFacility>::operator()(DeepLinkFacility* p) const;
template <>
void Dropper<WindowStateFacility>::operator()(WindowStateFacility* p) const;

// The accelerator as GTK and keybinder write it ("<Control><Shift>space").
Result<std::string> keystring(const Accelerator& a);
// Main thread (gtk_menus.cpp): puts the web view in the window under the application menu (where
// the window shows one) and gives the window the menu's accelerators; again after a new menu.
void add_window_content(Core& core, Win& w);
void refresh_window_menu(Core& core, Win& w);
// Main thread (gtk_shape.cpp): a panel on a screen without a compositor shows only its card (the
// X bounding shape): there its transparent rest would be drawn black over what lies below.
void apply_window_shape(Core& core, Win& w);
// The text of a standard item given none of its own.
const char* predefined_text(PredefinedItem item);
// The widget of one menu item (the application menu's and the tray's), without its action;
// `submenu` builds a submenu's own menu. The item's accelerator is shown beside it through
// `shown`, a group of the menu's own that is on no window, so it answers no key: it is where
// GTK's label and a menu exported over D-Bus (the tray's, as its items' shortcuts) read it.
GtkWidget* menu_item_widget(const MenuItem& item, GtkAccelGroup* shown,
                            const std::function<GtkWidget*(const std::vector<MenuItem>&)>& submenu);
// A group for menu_item_widget's `shown`, kept as long as the menu (or menu bar) lives.
GtkAccelGroup* shown_accelerators(GtkWidget* menu);
// Where a desktop entry's Exec points when the program's own path can't stand there bare
// (platform/desktop_entry.h): a link in the data folder; empty when there is none.
std::filesystem::path program_link(Core& core);

}  // namespace orv::platform::gtk
