// Applications by their desktop entries (GIO): which entry a window belongs to, which one a
// person means by a name, and starting one detached from this run.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "glib/glib_module.h"

namespace agent_desktop {
namespace {

// Folds case with GLib for valid UTF-8; input that isn't valid UTF-8 gets only A–Z lowered, and a
// null from GLib becomes empty.
std::string lower(std::string_view s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) == FALSE) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out = l != nullptr ? l : "";
  g_free(l);
  return out;
}

// The last path component, empty for a null path: "/usr/bin/gnome-calculator" gives
// "gnome-calculator".
std::string basename_of(const char* path) {
  if (path == nullptr) return "";
  return std::filesystem::path(path).filename().string();
}

// Strips ".desktop" only when something precedes it: "foo.desktop" gives "foo", while ".desktop"
// alone stays.
std::string without_suffix(std::string id) {
  if (id.size() > 8 && id.ends_with(".desktop")) id.resize(id.size() - 8);
  return id;
}

// One non-hidden desktop entry from GIO with its lower-case match keys; info holds a reference
// that ~GioApps releases.
struct Entry {
  GDesktopAppInfo* info = nullptr;
  std::string id;
  std::string name;
  std::string id_lower;        // without ".desktop"
  std::string id_last_lower;   // after its last dot ("org.gnome.Calculator" -> "calculator")
  std::string exec_lower;      // the program's file name
  std::string wm_class_lower;  // StartupWMClass
  bool shown = true;
};

// Entries load once, on the first call of any method, and stay for the object's life; every lookup
// scans them in the order g_app_info_get_all gave, so the first match wins.
class GioApps final : public AppCatalog {
 public:
  ~GioApps() override {
    for (auto& e : entries_) g_object_unref(e.info);
  }

  // Four passes, each stopping at the first entry: StartupWMClass against class or instance, then
  // id or its last part, then instance against program, then the /proc exe's file name against
  // program.
  std::optional<AppEntry> entry_for(const AppHint& hint) override {
    load();
    const std::string cls = lower(hint.res_class);
    const std::string inst = lower(hint.res_name);
    std::string exe;
    if (hint.pid) {
      std::error_code ec;
      // An exe link that can't be read only skips the last pass.
      auto target = std::filesystem::read_symlink("/proc/" + std::to_string(*hint.pid) + "/exe", ec);
      if (!ec) exe = lower(target.filename().string());
    }
    auto matches = [&](auto&& test) -> const Entry* {
      for (const auto& e : entries_)
        if (test(e)) return &e;
      return nullptr;
    };
    // An entry that names its windows' class (StartupWMClass) owns exactly those windows; the
    // others are matched by their id, then by their program.
    const Entry* found = nullptr;
    if (!cls.empty() || !inst.empty())
      found = matches([&](const Entry& e) {
        return !e.wm_class_lower.empty() && (e.wm_class_lower == cls || e.wm_class_lower == inst);
      });
    // Entries left out of a menu, and those claiming a class of their own, take no part in the
    // later passes.
    auto open = [](const Entry& e) { return e.shown && e.wm_class_lower.empty(); };
    if (found == nullptr && (!cls.empty() || !inst.empty()))
      found = matches([&](const Entry& e) {
        return open(e) &&
               (e.id_lower == cls || e.id_lower == inst || e.id_last_lower == cls || e.id_last_lower == inst);
      });
    if (found == nullptr && !inst.empty())
      found = matches([&](const Entry& e) { return open(e) && !e.exec_lower.empty() && e.exec_lower == inst; });
    if (found == nullptr && !exe.empty())
      found = matches([&](const Entry& e) { return open(e) && !e.exec_lower.empty() && e.exec_lower == exe; });
    if (found == nullptr) return std::nullopt;
    return AppEntry{found->id, found->name};
  }

  // Surrounding spaces and tabs are trimmed: " Calculator.desktop " gives l "calculator.desktop"
  // and id "calculator", tried against every entry's id before any name.
  Result<AppEntry> find(std::string_view text) override {
    load();
    std::string want(text);
    while (!want.empty() && (want.front() == ' ' || want.front() == '\t')) want.erase(want.begin());
    while (!want.empty() && (want.back() == ' ' || want.back() == '\t')) want.pop_back();
    if (want.empty())
      return fail(code::kAppNotFound, "No app was named to open.", "Give the app's name or its desktop entry's id.");
    const std::string l = lower(want);
    const std::string id = without_suffix(l);
    // By id, any entry; by name or program, entries a person would see in a menu, before others.
    for (const auto& e : entries_)
      if (e.id_lower == id) return AppEntry{e.id, e.name};
    // Shown entries are tried first, each by Name then by program, before entries not shown are
    // tried the same way.
    for (bool shown : {true, false}) {
      for (const auto& e : entries_)
        if (e.shown == shown && lower(e.name) == l) return AppEntry{e.id, e.name};
      for (const auto& e : entries_)
        if (e.shown == shown && !e.exec_lower.empty() && e.exec_lower == l) return AppEntry{e.id, e.name};
    }
    return fail(code::kAppNotFound, "No app called \"" + want.substr(0, 80) + "\" is installed on this computer.",
                "Use an app's name as list-apps shows it, or its desktop entry's id.");
  }

  // An entry with StartupWMClass gives only that class; otherwise its id, last id part and
  // program, without empty ones or duplicates. E.g. org.gnome.Calculator.desktop running
  // gnome-calculator gives org.gnome.calculator, calculator, gnome-calculator; an unknown id gives
  // none.
  std::vector<std::string> window_classes(const AppEntry& app) override {
    load();
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      if (e.id != app.id) continue;
      if (!e.wm_class_lower.empty()) return {e.wm_class_lower};
      for (const std::string* s : {&e.id_lower, &e.id_last_lower, &e.exec_lower})
        if (!s->empty() && std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(*s);
    }
    return out;
  }

  Result<std::optional<long>> launch(const AppEntry& app) override {
    load();
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == app.id; });
    // An id absent from the entries loaded at first use is APP_NOT_FOUND.
    if (it == entries_.end()) return fail(code::kAppNotFound, "The app " + app.name + " is no longer installed.");
    GAppLaunchContext* context = g_app_launch_context_new();
    // What this helper was given is not the launched app's business.
    g_app_launch_context_unsetenv(context, "AGENT_DESKTOP_MACOS_HELPER_PATH");
    // When load set a placeholder session bus address, it is kept out of the launched app's
    // environment.
    if (no_session_bus_) g_app_launch_context_unsetenv(context, "DBUS_SESSION_BUS_ADDRESS");
    // These descriptors become the app's stdin, stdout and stderr; this process closes its own
    // copies after the launch, whatever its result.
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::optional<long> pid;
    GError* error = nullptr;
    // The callback fills pid with the spawned process id; pid stays empty when no callback comes.
    gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
        it->info, nullptr, context, G_SPAWN_SEARCH_PATH,
        // A session of its own: the app is no part of this run's process group, so ending the
        // run (or its time limit) never takes the app with it.
        [](gpointer) { ::setsid(); }, nullptr,
        [](GDesktopAppInfo*, GPid p, gpointer data) {
          *static_cast<std::optional<long>*>(data) = static_cast<long>(p);
        },
        &pid, null_in, null_out, null_out, &error);
    if (null_in >= 0) ::close(null_in);
    if (null_out >= 0) ::close(null_out);
    g_object_unref(context);
    if (!ok) {
      // GLib's message, cut to 200 bytes, goes into the failure.
      std::string why = error != nullptr && error->message != nullptr ? error->message : "unknown reason";
      g_clear_error(&error);
      return fail(code::kLaunchFailed, "The app " + app.name + " couldn't be started: " + why.substr(0, 200) + ".");
    }
    return pid;
  }

 private:
  // Keeps each desktop entry GIO lists that isn't hidden, taking over its reference; other items
  // are released at once, so only the list itself is freed at the end.
  void load() {
    if (loaded_) return;
    loaded_ = true;
    // GIO announces launches on the session bus; without one it must not start one of its own.
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      // The change lasts for the rest of the process; the flag lets launch remove it again from
      // the app's environment.
      g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/agent-desktop-no-session-bus", TRUE);
      no_session_bus_ = true;
    }
    GList* all = g_app_info_get_all();
    for (GList* l = all; l != nullptr; l = l->next) {
      auto* info = G_IS_DESKTOP_APP_INFO(l->data) ? G_DESKTOP_APP_INFO(l->data) : nullptr;
      if (info == nullptr || g_desktop_app_info_get_is_hidden(info)) {
        g_object_unref(l->data);
        continue;
      }
      Entry e;
      e.info = info;
      const char* id = g_app_info_get_id(G_APP_INFO(info));
      e.id = id != nullptr ? id : "";
      const char* name = g_app_info_get_name(G_APP_INFO(info));
      // An entry without a Name shows its id instead.
      e.name = name != nullptr ? name : e.id;
      e.id_lower = lower(without_suffix(e.id));
      auto dot = e.id_lower.rfind('.');
      // With no dot, the whole id serves as its last part.
      e.id_last_lower = dot == std::string::npos ? e.id_lower : e.id_lower.substr(dot + 1);
      e.exec_lower = lower(basename_of(g_app_info_get_executable(G_APP_INFO(info))));
      const char* wm = g_desktop_app_info_get_startup_wm_class(info);
      e.wm_class_lower = wm != nullptr ? lower(wm) : "";
      e.shown = g_app_info_should_show(G_APP_INFO(info)) != FALSE;
      entries_.push_back(std::move(e));
    }
    g_list_free(all);
  }

  bool loaded_ = false;
  bool no_session_bus_ = false;
  std::vector<Entry> entries_;
};

}  // namespace

std::unique_ptr<AppCatalog> make_gio_apps() { return std::make_unique<GioApps>(); }

}  // namespace agent_desktop
