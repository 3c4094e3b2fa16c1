// The tray (AppIndicator over StatusNotifierItem), message dialogs (GTK) and deep links (an
// x-scheme-handler desktop entry written for the person) of the desktop backend.
#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <fstream>

#include <fmt/format.h>

#include "orv/json.h"
#include "orv/log.h"
#include "orv/process.h"
#include "platform/backend.h"
#include "platform/desktop_entry.h"
#include "platform/gtk/gtk_core.h"
#include "platform/gtk/x11_focus.h"

namespace orv::platform::gtk {

namespace {
constexpr std::string_view kLogTarget = "orvanta_desktop_lib::gtk";
}

// ---------------------------------------------------------------------------------------------
// Tray. AppIndicator shows an icon and a menu; the StatusNotifier host decides what a click on
// the icon does (usually it opens the menu), so on_click is never called, and there is no
// tooltip. The icon is written as a PNG file the host reads.

struct TrayFacility final : Tray {
  explicit TrayFacility(Core& c) : core(c) {}
  Core& core;
  struct Icon {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::filesystem::path icon_dir;
    std::string title;
    gulong host_watch = 0;  // the "connection-changed" handler
  };
  std::map<std::string, Icon> icons;  // main thread

  GtkWidget* build_menu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    GtkAccelGroup* shown = shown_accelerators(menu);
    for (const auto& item : items) {
      GtkWidget* widget =
          menu_item_widget(item, shown, [this](const std::vector<MenuItem>& sub) { return build_menu(sub); });
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check) {
        g_object_set_data_full(G_OBJECT(widget), "orv-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           auto* c = static_cast<Core*>(data);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "orv-id"));
                           if (id != nullptr) c->menu_chosen(id);
                         }),
                         &core);
      } else if (item.kind == MenuItem::Kind::Predefined) {
        g_object_set_data(G_OBJECT(widget), "orv-predefined", GINT_TO_POINTER(static_cast<int>(item.predefined) + 1));
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           int which = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "orv-predefined")) - 1;
                           static_cast<Core*>(data)->predefined_chosen(MenuItem::standard(static_cast<PredefinedItem>(which)), "");
                         }),
                         &core);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
  }
  static void add_icon_search_path(const std::filesystem::path& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], dir.c_str()) == 0;
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
  }

  Result<void> create(TraySpec plan) override {
    if (auto r = validate_menu(plan.menu); !r) return r;
    if (plan.icon_png.size() < 8 || plan.icon_png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
      return fail("the tray image is not a PNG");
    return run_request(core, [this, plan = std::move(plan)]() -> Result<void> {
      if (icons.contains(plan.id)) return fail(fmt::format("a tray icon {} already exists", plan.id));
      // The image must decode; the host reads it from a file of the application's own.
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      bool decoded = loader != nullptr &&
                     gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(plan.icon_png.data()),
                                             plan.icon_png.size(), nullptr) &&
                     gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
      if (loader != nullptr) g_object_unref(loader);
      if (!decoded) return fail("the tray image does not decode");
      auto data = core.data_dir();
      if (!data) return fail(fmt::format("the tray image has no folder: {}", data.error()));
      std::filesystem::path dir = *data / "tray";
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      std::string icon_name = "orvanta-tray-" + std::to_string(core.next_id++);
      {
        std::ofstream out(dir / (icon_name + ".png"), std::ios::binary | std::ios::trunc);
        out << plan.icon_png;
        if (!out.flush()) return fail(fmt::format("cannot write the tray image to {}", dir.string()));
      }
      // AppIndicator falls back to a status icon when no StatusNotifier host is there, and that
      // fallback looks for the folder in the icon theme's search path reading past the list's
      // end unless it finds it: putting it there first keeps that search within the list.
      add_icon_search_path(dir);
      AppIndicator* indicator =
          app_indicator_new_with_path(plan.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      dir.c_str());
      if (indicator == nullptr) return fail("the tray icon could not be created");
      // Without a StatusNotifier host the icon is not shown; the application keeps running.
      gulong host_watch = g_signal_connect(
          indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) {
            if (!connected) log_warn(kLogTarget, "tray: {}", "no tray host shows the icon");
          }),
          nullptr);
      GtkWidget* menu = build_menu(plan.menu);
      app_indicator_set_menu(indicator, GTK_MENU(menu));
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_title(indicator, plan.tooltip.c_str());
      icons.emplace(plan.id, Icon{indicator, menu, dir, {}, host_watch});
      return {};
    });
  }
  bool exists(const std::string& id) override {
    return run_query(core, [this, id]() -> Result<bool> { return icons.contains(id); }).value_or(false);
  }
  template <class F>
  Result<void> change(const std::string& id, F f) {
    return run_request(core, [this, id, f]() mutable -> Result<void> {
      auto it = icons.find(id);
      if (it == icons.end()) return fail(fmt::format("no tray icon {}", id));
      f(it->second);
      return {};
    });
  }
  Result<void> set_menu(const std::string& id, std::vector<MenuItem> menu) override {
    if (auto r = validate_menu(menu); !r) return r;
    return change(id, [this, menu = std::move(menu)](Icon& icon) {
      GtkWidget* built = build_menu(menu);
      app_indicator_set_menu(icon.indicator, GTK_MENU(built));
      icon.menu = built;
    });
  }
  Result<void> set_tooltip(const std::string& id, const std::string& tooltip) override {
    // No tooltip on AppIndicator; the title is what hosts show for the icon instead.
    return change(id, [tooltip](Icon& icon) { app_indicator_set_title(icon.indicator, tooltip.c_str()); });
  }
  Result<void> set_title(const std::string& id, const std::optional<std::string>& title) override {
    return change(id, [title](Icon& icon) {
      icon.title = title.value_or("");
      app_indicator_set_label(icon.indicator, icon.title.c_str(), icon.title.c_str());
    });
  }
};

Owned<TrayFacility> make_tray(Core& core) { return Owned<TrayFacility>(new TrayFacility(core)); }
template <>
void Dropper<TrayFacility>::operator()(TrayFacility* p) const {
  delete p;
}
Tray& as_tray(TrayFacility& f) { return f; }
void destroy_trays(TrayFacility& f) {
  for (auto& [id, icon] : f.icons) {
    // Letting the icon go leaves its host too, which AppIndicator reports as a lost connection:
    // that is no host missing.
    g_signal_handler_disconnect(icon.indicator, icon.host_watch);
    app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(icon.indicator);
  }
  f.icons.clear();
}

// ---------------------------------------------------------------------------------------------
// Message dialogs: shown without blocking anything; the answer goes to a thread of its own.
//
// A dialog attached to a window holds it: it is modal, and its parent is put in a window group of
// its own first, so that GTK's grab keeps the person's clicks and keys from that window alone
// while the application's other windows stay usable (the tray's menu comes over the bus and is
// never held). A dialog takes the keyboard when it appears, unless another program has it, and
// gives it back to its parent when it goes while it has it.
//
// A dialog attached to a window goes when that window goes (GTK destroys it with its parent):
// that is a closed dialog, answered as one (neither index nor label). Each open dialog's widget
// is held by a reference of the facility's own until the entry is gone, so that destroying it
// later is never done on freed memory.

struct DialogFacility final : Dialogs {
  explicit DialogFacility(Core& c) : core(c) {}
  Core& core;
  struct Open {
    GtkWidget* dialog = nullptr;  // with a reference of the facility's own
    MessageDialog asked;
    std::function<void(DialogAnswer)> handler;
  };
  static DialogId id_of(gpointer widget) {
    return static_cast<DialogId>(reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(widget), "orv-dialog")));
  }
  // Main thread: destroys the widget (once, whatever GTK did to it meanwhile) and lets it go.
  static void release(GtkWidget* dialog) {
    if (dialog == nullptr) return;
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
  }
  // Main thread: release() for a dialog whose entry is gone; when the dialog had the keyboard,
  // its parent, still there and shown, takes it back.
  void close(GtkWidget* dialog, const std::optional<std::string>& parent_label) {
    Win* parent = nullptr;
    if (dialog != nullptr && parent_label && x11_focus_place(gtk_widget_get_window(dialog)) == FocusPlace::Inside)
      parent = core.find(*parent_label);
    release(dialog);
    if (parent != nullptr && !parent->destroying && gtk_widget_get_visible(parent->window))
      x11_take_focus(gtk_widget_get_window(parent->window));
  }
  std::mutex mu;
  DialogId next = 1;
  std::map<DialogId, Open> open;  // the widgets are touched on the main thread only

  Result<DialogId> show(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) override {
    DialogId id = 0;
    {
      std::lock_guard lock(mu);
      id = next++;
      open.emplace(id, Open{nullptr, dialog, std::move(on_answer)});
    }
    bool posted = core.post([this, id] { present(id); });
    if (!posted) {
      std::lock_guard lock(mu);
      open.erase(id);
      return fail(std::string(kLoopEnded));
    }
    return id;
  }
  // A dialog asked without buttons still needs one to be answered.
  static std::vector<std::string> shown_buttons(const MessageDialog& dialog) {
    return dialog.buttons.empty() ? std::vector<std::string>{"OK"} : dialog.buttons;
  }
  void present(DialogId id) {
    MessageDialog asked;
    {
      std::lock_guard lock(mu);
      auto it = open.find(id);
      if (it == open.end()) return;  // dismissed before it was shown
      asked = it->second.asked;
    }
    GtkWindow* parent = nullptr;
    if (asked.parent)
      if (Win* w = core.find(*asked.parent)) parent = GTK_WINDOW(w->window);
    if (parent != nullptr && !gtk_window_has_group(parent)) {
      GtkWindowGroup* group = gtk_window_group_new();
      gtk_window_group_add_window(group, parent);
      g_object_unref(group);  // the window holds it
    }
    GtkMessageType type = asked.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                          : asked.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
    auto flags =
        static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | (parent != nullptr ? GTK_DIALOG_MODAL : 0));
    GtkWidget* dialog = gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_NONE, "%s", asked.title.c_str());
    if (parent != nullptr) gtk_window_group_add_window(gtk_window_get_group(parent), GTK_WINDOW(dialog));
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", asked.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), asked.title.c_str());
    std::vector<std::string> buttons = shown_buttons(asked);
    // GTK lays buttons out left to right; the affirmative one goes last, at the right.
    for (std::size_t i = buttons.size(); i-- > 0;)
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    g_object_set_data(G_OBJECT(dialog), "orv-dialog", reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       static_cast<DialogFacility*>(data)->answered(id_of(d), response);
                     }),
                     this);
    // Destroyed by anything but an answer (its parent went): closed without a choice.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
                       static_cast<DialogFacility*>(data)->answered(id_of(d), GTK_RESPONSE_NONE);
                     }),
                     this);
    {
      std::lock_guard lock(mu);
      auto it = open.find(id);
      if (it == open.end()) {
        gtk_widget_destroy(dialog);
        return;
      }
      it->second.dialog = GTK_WIDGET(g_object_ref(dialog));
    }
    // Taken from another program, the person's next keys (Return, Space) would answer a question
    // they haven't read, so a dialog takes the keyboard only from this application, or nobody.
    const bool another_program = x11_keyboard_with_another_program();
    gtk_widget_show_all(dialog);
    if (!another_program) x11_take_focus(gtk_widget_get_window(dialog));
  }
  void answered(DialogId id, gint response) {
    Open entry;
    {
      std::lock_guard lock(mu);
      auto it = open.find(id);
      if (it == open.end()) return;
      entry = std::move(it->second);
      open.erase(it);
    }
    DialogAnswer answer;
    std::vector<std::string> buttons = shown_buttons(entry.asked);
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) {
      answer.index = static_cast<std::size_t>(response);
      answer.label = buttons[static_cast<std::size_t>(response)];
    }
    // The entry is gone first: the destroy below (or the one under way) finds nothing to answer.
    close(entry.dialog, entry.asked.parent);
    if (entry.handler) core.spawn([handler = std::move(entry.handler), answer] { handler(answer); });
  }
  void dismiss(DialogId id) override {
    Open entry;
    {
      std::lock_guard lock(mu);
      auto it = open.find(id);
      if (it == open.end()) return;
      entry = std::move(it->second);
      open.erase(it);
    }
    if (GtkWidget* dialog = entry.dialog)
      (void)run_request(core, [this, dialog, parent = entry.asked.parent]() -> Result<void> {
        close(dialog, parent);
        return {};
      });
  }
};

Owned<DialogFacility> make_dialogs(Core& core) { return Owned<DialogFacility>(new DialogFacility(core)); }
template <>
void Dropper<DialogFacility>::operator()(DialogFacility* p) const {
  delete p;
}
Dialogs& as_dialogs(DialogFacility& f) { return f; }
void close_dialogs(DialogFacility& f) {
  std::map<DialogId, DialogFacility::Open> open;
  {
    std::lock_guard lock(f.mu);
    open.swap(f.open);
  }
  for (auto& [id, entry] : open) DialogFacility::release(entry.dialog);
}

// ---------------------------------------------------------------------------------------------
// Deep links. Links of the application's schemes arrive as command-line arguments: at launch
// (launch_urls) and from a second launch (the listeners). enable() writes the person's desktop
// entry that names the program as the schemes' handler, and makes it their default handler.

struct DeepLinkFacility final : DeepLinks {
  explicit DeepLinkFacility(Core& c) : core(c) {}
  Core& core;
  std::mutex mu;
  std::vector<std::string> schemes;
  std::map<ListenerId, std::function<void(const std::string&)>> listeners;

  std::vector<std::string> links_in(const std::vector<std::string>& args) {
    std::lock_guard lock(mu);
    return links_of_schemes(args, schemes);
  }

  void enable(std::vector<std::string> list) override {
    {
      std::lock_guard lock(mu);
      schemes = list;
    }
    if (list.empty()) return;
    auto data = xdg_data_home();
    const std::string id = core.app.identity().identifier.empty() ? "com.orvanta.desktop" : core.app.identity().identifier;
    const auto& program = program_path();
    if (!data || program.empty()) return;
    std::filesystem::path file = *data / "applications" / (id + "-handler.desktop");
    std::string mime;
    for (const auto& s : list) mime += "x-scheme-handler/" + s + ";";
    std::string exec = desktop_exec(program, "%u", program_link(core));
    std::string text = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
        core.app.identity().product_name.empty() ? "Orvanta" : core.app.identity().product_name, exec, mime);
    std::string current;
    {
      std::ifstream in(file, std::ios::binary);
      current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (current == text) return;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) {
        log_warn(kLogTarget, "deep links: cannot write {}", file.string());
        return;
      }
    }
    // xdg-mime records the default handler (it is a shell script that takes a moment).
    std::filesystem::path xdg_mime = "/usr/bin/xdg-mime";
    if (!std::filesystem::exists(xdg_mime, ec)) return;
    core.spawn([xdg_mime, name = file.filename().string(), list] {
      for (const auto& s : list) {
        ProcessOptions options;
        options.program = xdg_mime;
        options.args = {"default", name, "x-scheme-handler/" + s};
        options.timeout = std::chrono::seconds(20);
        options.stdout_mode = StdioMode::Null;
        options.stderr_mode = StdioMode::Null;
        auto result = run_process(options);
        if (!result || !result->exit_code || *result->exit_code != 0)
          log_warn(kLogTarget, "deep links: {}", "xdg-mime did not record the handler");
      }
    });
  }
  static Result<std::filesystem::path> xdg_data_home() {
    const char* v = std::getenv("XDG_DATA_HOME");
    if (v != nullptr && *v == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return fail("no home folder");
    return std::filesystem::path(home) / ".local/share";
  }
  Result<std::vector<std::string>> launch_urls() override { return links_in(core.options.args); }
  ListenerId on_new_urls(std::function<void(const std::string&)> listener) override {
    std::lock_guard lock(mu);
    ListenerId id = core.next_id++;
    listeners.emplace(id, std::move(listener));
    return id;
  }
  // Main thread.
  void deliver(const std::vector<std::string>& args) {
    auto links = links_in(args);
    if (links.empty()) return;
    std::string payload = to_compact(Json(links));
    std::vector<std::function<void(const std::string&)>> copy;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, l] : listeners) copy.push_back(l);
    }
    for (auto& l : copy) l(payload);
  }
};

Owned<DeepLinkFacility> make_deep_links(Core& core) { return Owned<DeepLinkFacility>(new DeepLinkFacility(core)); }
template <>
void Dropper<DeepLinkFacility>::operator()(DeepLinkFacility* p) const {
  delete p;
}
DeepLinks& as_deep_links(DeepLinkFacility& f) { return f; }
void deliver_second_launch_links(DeepLinkFacility& f, const std::vector<std::string>& args) { f.deliver(args); }
std::vector<std::string> deep_link_schemes(DeepLinkFacility& f) {
  std::lock_guard lock(f.mu);
  return f.schemes;
}

}  // namespace orv::platform::gtk
