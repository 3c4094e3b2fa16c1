// The desktop backend's loop, the application handle and the desktop facilities that need no
// window: single instance, notifications, global shortcuts, launch at login, monitors, paths.
#include <glib-unix.h>
#include <keybinder.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "orv/json.h"
#include "orv/log.h"
#include "platform/backend.h"
#include "platform/desktop_entry.h"
#include "platform/gtk/gtk_core.h"
#include "platform/gtk/x11_keys.h"
#include "platform/xdg_paths.h"

namespace orv::platform::gtk {

namespace {

constexpr std::string_view kLogTarget = "orvanta_desktop_lib::gtk";

SystemOpenerPrograms opener_programs(const GtkOptions& options) {
  SystemOpenerPrograms programs = SystemOpenerPrograms::find();
  if (!options.opener_program.empty()) programs.xdg_open = options.opener_program;
  return programs;
}

}  // namespace

std::filesystem::path program_link(Core& core) {
  auto data = core.data_dir();
  return data ? *data / "bin" / "orvanta" : std::filesystem::path();
}

bool open_display() {
  static const bool opened = [] { return gtk_init_check(nullptr, nullptr) == TRUE; }();
  return opened;
}

std::filesystem::path default_web_extension_dir() {
  const auto& program = executable_path();
  return program.empty() ? std::filesystem::path() : program.parent_path() / "webkit-extensions";
}

// ---------------------------------------------------------------------------------------------
// The loop

Core::Core(GtkApp& owner, GtkOptions o)
    : app(owner), options(std::move(o)), clock(system_clock()), opener(opener_programs(options)),
      main_id(std::this_thread::get_id()) {
  loop = g_main_loop_new(nullptr, FALSE);
  note_worker = std::jthread([this](std::stop_token stop) {
    bool ready = false;
    // A failure goes back to whoever asked (who logs it in its own words).
    auto failed = [](const Note& note, const std::string& error) {
      if (note.on_failure) note.on_failure(error);
    };
    while (true) {
      Note note;
      {
        std::unique_lock lock(note_mu);
        if (!note_cv.wait(lock, stop, [&] { return !note_queue.empty(); })) break;
        note = std::move(note_queue.front());
        note_queue.pop_front();
      }
      if (!ready) ready = notify_init(app.identity().product_name.empty() ? "Orvanta" : app.identity().product_name.c_str());
      if (!ready) {
        failed(note, "the notification service can't be reached");
        continue;
      }
      NotifyNotification* n = notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        failed(note, error != nullptr ? error->message : "not shown");
        if (error != nullptr) g_error_free(error);
      }
      g_object_unref(n);
    }
    if (ready) notify_uninit();
  });
}

Core::~Core() {
  instance.reset();
  note_worker.request_stop();
  if (note_worker.joinable()) note_worker.join();
  if (web_context != nullptr) g_object_unref(web_context);
  g_main_loop_unref(loop);
}

bool Core::post(std::function<void()> task) {
  std::lock_guard lock(mu);
  if (!accepting || ended) return false;
  queue.push_back(std::move(task));
  if (!drain_scheduled) {
    drain_scheduled = true;
    // g_idle_add is safe from any thread and wakes the loop.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<Core*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return true;
}

void Core::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu);
    drain_scheduled = false;
    batch.swap(queue);
  }
  for (auto& task : batch) {
    task();
    task = nullptr;
  }
}

bool Core::loop_ended() const {
  std::lock_guard lock(mu);
  return ended.has_value() || !accepting;
}

bool Core::is_main_thread() const {
  std::lock_guard lock(mu);
  return std::this_thread::get_id() == main_id;
}

void Core::end_loop(int code) {
  {
    std::lock_guard lock(mu);
    if (!ended) ended = code;
  }
  g_main_loop_quit(loop);
}

bool Core::exit_requested(std::optional<int> code) {
  bool prevented = run_events.exit_requested(app, code);
  if (!prevented) end_loop(code.value_or(0));
  return prevented;
}

void Core::spawn(std::function<void()> work) {
  std::vector<std::shared_ptr<Spawned>> ended;
  std::lock_guard lock(threads_mu);
  // Threads that have ended are joined here, so that they don't pile up until the exit.
  for (auto it = threads.begin(); it != threads.end();) {
    if ((*it)->done.load()) {
      ended.push_back(std::move(*it));
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  auto entry = std::make_shared<Spawned>();
  try {
    entry->thread = std::jthread([entry = entry.get(), work = std::move(work)]() mutable {
      work();
      work = nullptr;
      entry->done.store(true);
    });
  } catch (const std::system_error& e) {
    // Called from the loop's handlers: the system's refusal must not end the program. The work
    // (a dialog's answer handler) is dropped, which a waiting caller reads as no answer.
    log_warn(kLogTarget, "background work: a thread couldn't be started: {}", e.code().message());
    return;
  }
  threads.push_back(std::move(entry));
}

Result<std::filesystem::path> Core::folder(std::string_view name) { return xdg_folder(name, app.identity().identifier); }

// ---------------------------------------------------------------------------------------------
// Single instance (platform/instance_socket.h)

void Core::enable(SecondInstanceHandler handler) { second_instance = std::move(handler); }

bool Core::claim_instance() {
  auto config = config_dir();
  if (!config) {
    log_warn(kLogTarget, "single instance: {}", config.error());
    return true;
  }
  std::error_code ec;
  HandOver launch{options.args, std::filesystem::current_path(ec).string()};
  auto claim = orv::platform::claim_instance(*config, launch, deep_link_schemes(*deep_links), [this](HandOver later) {
    (void)post([this, later = std::move(later)] {
      if (second_instance) second_instance(later.args, later.cwd);
      deliver_second_launch_links(*deep_links, later.args);
    });
  });
  switch (claim.outcome) {
    case InstanceClaim::Outcome::HandedOver:
      return false;
    case InstanceClaim::Outcome::Unavailable:
      log_warn(kLogTarget, "single instance: {}", claim.error);
      return true;
    case InstanceClaim::Outcome::Claimed:
      instance = std::move(claim.listener);
      return true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Notifications

Result<void> Core::show(const std::string& title, const std::string& body, NotificationFailed on_failure) {
  {
    std::lock_guard lock(note_mu);
    if (note_queue.size() >= 64) return fail("too many notifications are waiting");
    note_queue.push_back(Note{title, body, std::move(on_failure)});
  }
  note_cv.notify_all();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Global shortcuts (keybinder: X11 key grabs; presses only, X11 reports no release for a grab)

Result<std::string> keystring(const Accelerator& a) {
  std::string out;
  if (a.modifiers & kControl || a.modifiers & kCommandOrControl) out += "<Control>";
  if (a.modifiers & kAlt) out += "<Alt>";
  if (a.modifiers & kShift) out += "<Shift>";
  if (a.modifiers & kCommand) out += "<Super>";
  static const std::map<std::string, std::string> kNames = {
      {"Space", "space"},   {"Enter", "Return"},     {"Tab", "Tab"},       {"Escape", "Escape"},
      {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Up", "Up"},     {"Down", "Down"},
      {"Left", "Left"},     {"Right", "Right"},      {"Home", "Home"},     {"End", "End"},
      {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {",", "comma"},   {".", "period"},
      {"/", "slash"},       {";", "semicolon"},      {"'", "apostrophe"},  {"[", "bracketleft"},
      {"]", "bracketright"}, {"\\", "backslash"},    {"-", "minus"},       {"=", "equal"},
      {"`", "grave"}};
  if (auto it = kNames.find(a.key); it != kNames.end()) return out + it->second;
  if (a.key.size() == 1 && std::isalpha(static_cast<unsigned char>(a.key[0])))
    return out + static_cast<char>(std::tolower(static_cast<unsigned char>(a.key[0])));
  return out + a.key;  // digits and F1..F24 are keysym names as they stand
}

namespace {

// Whether X server time `a` comes before `b` (the time wraps around after 49 days).
bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

// X11 repeats a held key as new presses. A press counts only when the shortcut's key was let go
// since the last press that counted, so holding the keys down acts once. Both are told by the X
// server's times on its events, read in the order they came: a main loop held up while the key
// was held still tells the repeats from a new press. Where the server sends a release before
// each repeat, that release carries the repeat's own time, so it doesn't count as letting go.
void on_key(const char*, void* data) {
  auto* shortcut = static_cast<Core::Shortcut*>(data);
  const std::uint32_t time = keybinder_get_current_event_time();
  if (shortcut->keycode != 0 && shortcut->counted_press) {
    const auto& released = shortcut->last_release;
    const bool let_go = released && !before(*released, *shortcut->counted_press) && before(*released, time);
    if (!let_go) return;
  }
  shortcut->counted_press = time;
  if (shortcut->handler) shortcut->handler(ShortcutState::Pressed);
}

// The releases of the shortcuts' keys: a grabbed key reports its release to the grab's owner,
// on the root window.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (auto release = x11_key_release(xevent))
    for (auto& [keys, shortcut] : core->shortcuts)
      if (shortcut->keycode == release->keycode) shortcut->last_release = release->time;
  return GDK_FILTER_CONTINUE;
}

}  // namespace

Result<void> Core::register_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  auto keys = keystring(*parsed);
  if (!keys) return fail(keys.error());
  return run_request(*this, [this, accelerator, keys = *keys, handler = std::move(handler)]() mutable -> Result<void> {
    if (!keybinder_ready) {
      keybinder_init();
      if (GdkWindow* root = gdk_get_default_root_window()) gdk_window_add_filter(root, on_root_event, this);
      keybinder_ready = true;
    }
    if (shortcuts.contains(keys)) return fail(fmt::format("{} is already registered by this application", accelerator));
    auto shortcut = std::make_unique<Shortcut>(Shortcut{accelerator, keys, std::move(handler), x11_keycode(keys.c_str()), {}, {}});
    if (!keybinder_bind(keys.c_str(), on_key, shortcut.get()))
      return fail(fmt::format("{} is already registered by another application", accelerator));
    shortcuts.emplace(keys, std::move(shortcut));
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// Launch at login: an XDG autostart entry.

namespace {
Result<std::filesystem::path> autostart_file(Core& core) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config != nullptr && *config == '/') {
    base = config;
  } else {
    auto home = core.home_dir();
    if (!home) return fail(home.error());
    base = *home / ".config";
  }
  const std::string& id = core.app.identity().identifier;
  if (id.empty()) return fail("the application has no identifier yet");
  return base / "autostart" / (id + ".desktop");
}
}  // namespace

Result<bool> Core::is_enabled() {
  auto file = autostart_file(*this);
  if (!file) return fail(file.error());
  std::error_code ec;
  return std::filesystem::is_regular_file(*file, ec);
}

Result<void> Core::enable() {
  auto file = autostart_file(*this);
  if (!file) return fail(file.error());
  const auto& program = program_path();
  if (program.empty()) return fail("the program's path is not known");
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", file->parent_path().string(), ec.message()));
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      app.identity().product_name, desktop_exec(program, "", program_link(*this)));
  std::filesystem::path temp = *file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fail(fmt::format("cannot write {}", temp.string()));
  }
  std::filesystem::rename(temp, *file, ec);
  if (ec) return fail(fmt::format("cannot write {}: {}", file->string(), ec.message()));
  return {};
}

Result<void> Core::disable() {
  auto file = autostart_file(*this);
  if (!file) return fail(file.error());
  std::error_code ec;
  std::filesystem::remove(*file, ec);
  if (ec) return fail(fmt::format("cannot remove {}: {}", file->string(), ec.message()));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Monitors and the pointer (GDK's geometry is in logical pixels; physical = logical x scale)

namespace {
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int scale = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {g.x * scale, g.y * scale};
  out.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
  out.scale_factor = scale;
  return out;
}
}  // namespace

Result<std::vector<Monitor>> Core::monitors() {
  return run_query(*this, []() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
    return out;
  });
}

Result<std::optional<Monitor>> Core::primary_monitor() {
  return run_query(*this, []() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // X servers without RandR outputs (Xvfb) name no primary: the first monitor stands in.
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (m == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>(to_monitor(m));
  });
}

Result<std::optional<Monitor>> Core::monitor_from_point(PhysicalPosition point) {
  auto all = monitors();
  if (!all) return fail(all.error());
  for (const auto& m : *all)
    if (monitor_contains(m, point)) return std::optional<Monitor>(m);
  return std::optional<Monitor>{};
}

Result<PhysicalPosition> Core::cursor_position() {
  return run_query(*this, []() -> Result<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display == nullptr ? nullptr : gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
    if (pointer == nullptr) return fail("the pointer's position is not known");
    GdkScreen* screen = nullptr;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    int scale = m == nullptr ? 1 : gdk_monitor_get_scale_factor(m);
    return PhysicalPosition{x * scale, y * scale};
  });
}

// ---------------------------------------------------------------------------------------------
// The application handle

GtkApp::GtkApp(GtkOptions options) : core_(std::make_unique<Core>(*this, std::move(options))) {
  updater_ = core_->options.updater;
  core_->tray = make_tray(*core_);
  core_->dialogs = make_dialogs(*core_);
  core_->deep_links = make_deep_links(*core_);
  core_->window_state = make_window_state(*core_);
}

GtkApp::~GtkApp() {
  Core& c = *core_;
  // Later launches are no longer heard.
  c.instance.reset();
  // No new work from here on; work still queued is dropped (answering waiting queries with
  // kLoopEnded). What the states hold (the relay, its host) goes while every facility stands;
  // then the windows, the tray and the dialogs, and last the threads are joined.
  std::deque<std::function<void()>> queue;
  {
    std::lock_guard lock(c.mu);
    c.accepting = false;
    queue.swap(c.queue);
  }
  queue.clear();
  clear_states();
  // The application is gone with its states: its window listeners must not hear the windows'
  // destruction (a handler that looks for its state would stop the process instead of letting
  // it exit).
  {
    std::lock_guard lock(c.listeners_mu);
    c.window_listeners.clear();
  }
  close_dialogs(*c.dialogs);
  std::vector<std::string> labels;
  for (auto& [label, w] : c.windows) labels.push_back(label);
  for (auto& label : labels)
    if (Win* w = c.find(label)) c.destroy_window(*w);
  destroy_trays(*c.tray);
  if (c.composited_handler != 0)
    if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handler_disconnect(screen, c.composited_handler);
  for (auto& [keys, s] : c.shortcuts) keybinder_unbind(keys.c_str(), on_key);
  if (c.keybinder_ready)
    if (GdkWindow* root = gdk_get_default_root_window()) gdk_window_remove_filter(root, on_root_event, &c);
  c.shortcuts.clear();
  // Let GTK and WebKit finish what the destruction queued (bounded: a source that keeps firing
  // must not hold the exit).
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  std::vector<std::shared_ptr<Core::Spawned>> threads;
  {
    std::lock_guard lock(c.threads_mu);
    threads.swap(c.threads);
  }
  threads.clear();
}

void GtkApp::build(AppIdentity identity) {
  App::build(std::move(identity));
  // The product's mark on every window the program makes, its dialogs included.
  if (const RgbaImage& icon = App::identity().window_icon; icon.valid()) {
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
}

int GtkApp::run(SetupHook setup, RunEventHandler on_event) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.main_id = std::this_thread::get_id();
  }
  c.run_events.set_handler(std::move(on_event));
  // The identity names the instance; a later launch hands over and ends here.
  if (!c.claim_instance()) return 0;
  c.run_events.start(*this, setup);
  // The session's end (SIGTERM) and an interrupt ask the application to quit, as its Quit does.
  auto quit_on = [](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  guint term_source = g_unix_signal_add(SIGTERM, quit_on, this);
  guint int_source = g_unix_signal_add(SIGINT, quit_on, this);
  bool run_loop = false;
  {
    std::lock_guard lock(c.mu);
    run_loop = !c.ended.has_value();
  }
  if (run_loop) g_main_loop_run(c.loop);
  g_source_remove(term_source);
  g_source_remove(int_source);
  c.run_events.fire(*this, RunEvent::Kind::Exit);
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(c.mu);
    c.accepting = false;
    dropped.swap(c.queue);
    code = c.ended.value_or(0);
  }
  return code;
}

void GtkApp::request_exit(int code) {
  (void)core_->post([c = core_.get(), code] { c->exit_requested(code); });
}

void GtkApp::request_restart() {
  (void)core_->post([c = core_.get()] { c->exit_requested(kRestartCode); });
}

Tray& GtkApp::tray() { return as_tray(*core_->tray); }
DeepLinks& GtkApp::deep_links_impl() { return as_deep_links(*core_->deep_links); }
Dialogs& GtkApp::dialogs_impl() { return as_dialogs(*core_->dialogs); }
WindowState& GtkApp::window_state_impl() { return as_window_state(*core_->window_state); }

std::unique_ptr<App> make_gtk_app(GtkOptions options) { return std::make_unique<GtkApp>(std::move(options)); }

}  // namespace orv::platform::gtk
