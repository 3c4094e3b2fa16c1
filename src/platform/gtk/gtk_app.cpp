// The desktop backend's loop, the application handle and the desktop facilities that need no
// window: single instance, notifications, global shortcuts, launch at login, monitors, paths.
#include <glib-unix.h>
#include <keybinder.h>
#include <libnotify/notify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "orv/json.h"
#include "orv/log.h"
#include "platform/backend.h"
#include "platform/gtk/gtk_core.h"
#include "platform/gtk/x11_keys.h"
#include "platform/signed_updater.h"
#include "platform/xdg_paths.h"

namespace orv::platform::gtk {

namespace {

constexpr std::string_view kLogTarget = "orvanta_desktop_lib::gtk";
// A second launch's hand-over: at most this much, answered within this time.
constexpr std::size_t kHandOverLimit = 64 * 1024;
constexpr int kHandOverTimeoutMs = 5000;

SystemOpenerPrograms opener_programs(const GtkOptions& options) {
  SystemOpenerPrograms programs = SystemOpenerPrograms::find();
  if (!options.opener_program.empty()) programs.xdg_open = options.opener_program;
  return programs;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

std::string desktop_exec(const std::filesystem::path& program, std::string_view args) {
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return args.empty() ? quoted : quoted + " " + std::string(args);
}

std::string no_window(const std::string& label) { return fmt::format("no window labelled {}", label); }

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
    while (true) {
      std::pair<std::string, std::string> note;
      {
        std::unique_lock lock(note_mu);
        if (!note_cv.wait(lock, stop, [&] { return !note_queue.empty(); })) break;
        note = std::move(note_queue.front());
        note_queue.pop_front();
      }
      if (!ready) ready = notify_init(app.identity().product_name.empty() ? "Orvanta" : app.identity().product_name.c_str());
      if (!ready) {
        log_warn(kLogTarget, "notification: {}", "the notification service can't be reached");
        continue;
      }
      NotifyNotification* n = notify_notification_new(note.first.c_str(), note.second.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        log_warn(kLogTarget, "notification: {}", error != nullptr ? error->message : "not shown");
        if (error != nullptr) g_error_free(error);
      }
      g_object_unref(n);
    }
    if (ready) notify_uninit();
  });
}

Core::~Core() {
  note_worker.request_stop();
  if (note_worker.joinable()) note_worker.join();
  if (instance_watch != 0) g_source_remove(instance_watch);
  if (instance_fd >= 0) ::close(instance_fd);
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
  RunEventHandler handler;
  {
    std::lock_guard lock(mu);
    handler = on_event;
  }
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.exit_code = code;
  if (handler) handler(app, event);
  if (!event.prevented) end_loop(code.value_or(0));
  return event.prevented;
}

void Core::fire(RunEvent::Kind kind) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mu);
    handler = on_event;
  }
  RunEvent event;
  event.kind = kind;
  if (handler) handler(app, event);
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
// Single instance: an abstract Unix socket named after the configuration folder (so that each
// person, and each test with a folder of its own, has one instance), answered only for peers of
// the same user.

void Core::enable(SecondInstanceHandler handler) { second_instance = std::move(handler); }

void Core::claim_instance() {
  auto config = config_dir();
  if (!config) {
    log_warn(kLogTarget, "single instance: {}", config.error());
    return;
  }
  std::string name = "orvanta-instance-" + sha256_hex(config->string()).substr(0, 32);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0) {
    instance_fd = fd;
    GIOChannel* channel = g_io_channel_unix_new(fd);
    instance_watch = g_io_add_watch(
        channel, G_IO_IN,
        [](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
          static_cast<Core*>(data)->accept_instance();
          return G_SOURCE_CONTINUE;
        },
        this);
    g_io_channel_unref(channel);
    return;
  }
  ::close(fd);
  // Another instance holds the name: hand it our arguments and working folder, then end.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (fd >= 0) ::close(fd);
    log_warn(kLogTarget, "single instance: {}", "another instance holds the name but does not answer");
    return;
  }
  std::error_code ec;
  Json message{{"args", options.args}, {"cwd", std::filesystem::current_path(ec).string()}};
  std::string text = to_compact(message);
  timeval timeout{kHandOverTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  (void)!::recv(fd, &ack, 1, 0);
  ::close(fd);
  std::exit(0);
}

void Core::accept_instance() {
  int client = ::accept4(instance_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
    ::close(client);
    return;
  }
  // The hand-over is small and sent at once; read it on a worker, bounded in size and time.
  spawn([this, client] {
    timeval timeout{kHandOverTimeoutMs / 1000, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buffer[4096];
    while (text.size() <= kHandOverLimit) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    char ack = 1;
    (void)!::send(client, &ack, 1, MSG_NOSIGNAL);
    ::close(client);
    if (text.size() > kHandOverLimit) {
      log_warn(kLogTarget, "second launch: {}", "its arguments are too long");
      return;
    }
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) {
      log_warn(kLogTarget, "second launch: {}", "its message is not understood");
      return;
    }
    std::vector<std::string> args;
    if (auto it = parsed->find("args"); it != parsed->end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    std::string cwd;
    if (auto it = parsed->find("cwd"); it != parsed->end() && it->is_string()) cwd = it->get<std::string>();
    (void)post([this, args = std::move(args), cwd = std::move(cwd)] {
      if (second_instance) second_instance(args, cwd);
      deliver_second_launch_links(*deep_links, args);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Notifications

Result<void> Core::show(const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(note_mu);
    if (note_queue.size() >= 64) return fail("too many notifications are waiting");
    note_queue.emplace_back(title, body);
  }
  note_cv.notify_all();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Global shortcuts (keybinder: X11 key grabs; presses only, X11 reports no release for a grab)

namespace {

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

gboolean watch_release(gpointer data) {
  auto* shortcut = static_cast<Core::Shortcut*>(data);
  if (x11_key_down(shortcut->keycode)) return G_SOURCE_CONTINUE;
  shortcut->release_watch = 0;
  return G_SOURCE_REMOVE;
}

// X11 repeats a held key as new presses, and a grab reports no release: a press counts only when
// the shortcut's key was let go since the last one (its state is read every 30 ms while held), so
// holding the keys down acts once.
void on_key(const char*, void* data) {
  auto* shortcut = static_cast<Core::Shortcut*>(data);
  if (shortcut->release_watch != 0) return;
  if (x11_key_down(shortcut->keycode)) shortcut->release_watch = g_timeout_add(30, watch_release, shortcut);
  if (shortcut->handler) shortcut->handler(ShortcutState::Pressed);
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
      keybinder_ready = true;
    }
    if (shortcuts.contains(keys)) return fail(fmt::format("{} is already registered by this application", accelerator));
    auto shortcut = std::make_unique<Shortcut>(Shortcut{accelerator, keys, std::move(handler), x11_keycode(keys.c_str())});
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
  const auto& program = executable_path();
  if (program.empty()) return fail("the program's path is not known");
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", file->parent_path().string(), ec.message()));
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      app.identity().product_name, desktop_exec(program, ""));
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
// Menus: the application menu is kept for its accelerators' sake; Linux windows here show no
// menu bar (the windows' pages carry their own controls).

Result<void> Core::set_app_menu(std::vector<MenuItem> submenus) {
  if (auto r = validate_menu(submenus); !r) return r;
  return run_request(*this, [this, submenus = std::move(submenus)]() mutable -> Result<void> {
    app_menu = std::move(submenus);
    return {};
  });
}

ListenerId Core::on_menu_event(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(menu_mu);
  ListenerId id = next_id++;
  menu_handlers.emplace(id, std::move(handler));
  return id;
}

void Core::menu_chosen(const std::string& id) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(menu_mu);
    for (const auto& [lid, h] : menu_handlers) handlers.push_back(h);
  }
  for (auto& h : handlers) h(id);
}

void Core::predefined_chosen(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Quit:
      app.request_exit(0);
      break;
    case PredefinedItem::Hide:
    case PredefinedItem::HideOthers:
      for (auto& [label, w] : windows) gtk_widget_hide(w->window);
      break;
    case PredefinedItem::ShowAll:
      for (auto& [label, w] : windows) gtk_widget_show(w->window);
      break;
    default:
      // Editing and window items act on the focused window through its own key bindings.
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The application handle

GtkApp::GtkApp(GtkOptions options) : core_(std::make_unique<Core>(*this, std::move(options))) {
  updater_ = make_system_updater();
  core_->tray = make_tray(*core_);
  core_->dialogs = make_dialogs(*core_);
  core_->deep_links = make_deep_links(*core_);
  core_->window_state = make_window_state(*core_);
}

GtkApp::~GtkApp() {
  Core& c = *core_;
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
  for (auto& [keys, s] : c.shortcuts) {
    keybinder_unbind(keys.c_str(), on_key);
    if (s->release_watch != 0) g_source_remove(s->release_watch);
  }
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
  // The identity names the instance; a second launch hands over and ends here.
  core_->claim_instance();
}

int GtkApp::run(SetupHook setup, RunEventHandler on_event) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.main_id = std::this_thread::get_id();
    c.on_event = std::move(on_event);
  }
  if (setup) {
    auto ready = setup(*this);
    if (!ready) fatal_stop("error while running the setup hook: " + ready.error());
  }
  c.fire(RunEvent::Kind::Ready);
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
  c.fire(RunEvent::Kind::Exit);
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
