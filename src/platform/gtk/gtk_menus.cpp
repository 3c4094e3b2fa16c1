// The application menu on the desktop backend. Linux has no menu bar of the application's own, so
// every window with a title bar (the main and child windows) shows the menu above its page, built
// from the one item table; every window of the application (quick ask, without a title bar or a
// menu, included) answers the menu's accelerators. Sign-in popups answer them too but show no
// menu: they belong to another site.
//
// Accelerators are the window's own (a GtkAccelGroup), so they come before the page's keys, as a
// menu bar's do. The editing items leave their keys to the page (which handles them in place):
// their menu entries only name them.
//
// Main thread only.
#include <fmt/format.h>

#include "orv/log.h"
#include "platform/gtk/gtk_core.h"

namespace orv::platform::gtk {

namespace {

constexpr std::string_view kLogTarget = "orvanta_desktop_lib::gtk";

// What a chosen item or its accelerator does, bound to the window it was chosen in.
struct ItemAction {
  Core* core = nullptr;
  std::string label;  // the window
  MenuItem item;      // an Item, Check or Predefined one
};

struct Keys {
  guint key = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
};

std::optional<Keys> gtk_keys(const std::string& accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::nullopt;
  auto text = keystring(*parsed);
  if (!text) return std::nullopt;
  Keys k;
  gtk_accelerator_parse(text->c_str(), &k.key, &k.mods);
  if (k.key == 0) return std::nullopt;
  return k;
}

// The platform's standard keys of the predefined items on this desktop; `bound` when the window
// answers them itself (the editing keys are the page's).
struct Standard {
  std::optional<std::string> accelerator;
  bool bound = false;
};
Standard standard_keys(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Undo: return {"Ctrl+Z", false};
    case PredefinedItem::Redo: return {"Ctrl+Shift+Z", false};
    case PredefinedItem::Cut: return {"Ctrl+X", false};
    case PredefinedItem::Copy: return {"Ctrl+C", false};
    case PredefinedItem::Paste: return {"Ctrl+V", false};
    case PredefinedItem::SelectAll: return {"Ctrl+A", false};
    case PredefinedItem::CloseWindow: return {"Ctrl+W", true};
    case PredefinedItem::Fullscreen: return {"F11", true};
    default: return {};
  }
}

// The item's accelerator as shown, and whether the window answers it.
std::optional<std::pair<std::string, bool>> item_keys(const MenuItem& item) {
  if (item.kind == MenuItem::Kind::Predefined) {
    Standard s = standard_keys(item.predefined);
    if (!s.accelerator) return std::nullopt;
    return std::make_pair(*s.accelerator, s.bound);
  }
  if (item.accelerator) return std::make_pair(*item.accelerator, true);
  return std::nullopt;
}


// Hiding other applications and showing them again have no counterpart here.
bool predefined_available(PredefinedItem item) {
  return item != PredefinedItem::HideOthers && item != PredefinedItem::ShowAll;
}

// Runs once the key press or the click that chose it is over (an item may close its window).
void act(const ItemAction& action) {
  Core* core = action.core;
  (void)core->post([core, label = action.label, item = action.item] {
    if (item.kind == MenuItem::Kind::Predefined) core->predefined_chosen(item, label);
    else core->menu_chosen(item.id);
  });
}

gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  act(*static_cast<ItemAction*>(data));
  return TRUE;
}

void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

GtkWidget* build_menu(Core& core, const std::string& label, const std::vector<MenuItem>& items, bool bar) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  GtkAccelGroup* shown = shown_accelerators(shell);
  for (const auto& item : items) {
    GtkWidget* widget = menu_item_widget(
        item, shown, [&](const std::vector<MenuItem>& sub) { return build_menu(core, label, sub, false); });
    bool enabled = item.enabled && (item.kind != MenuItem::Kind::Predefined || predefined_available(item.predefined));
    gtk_widget_set_sensitive(widget, enabled);
    if (item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check ||
        item.kind == MenuItem::Kind::Predefined) {
      auto* action = new ItemAction{&core, label, item};
      g_object_set_data_full(G_OBJECT(widget), "orv-action", action, [](gpointer p) { delete static_cast<ItemAction*>(p); });
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                         act(*static_cast<ItemAction*>(g_object_get_data(G_OBJECT(mi), "orv-action")));
                       }),
                       nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  return shell;
}

// Every item whose accelerator the window answers, the submenus' included.
void connect_accelerators(Core& core, const std::string& label, GtkAccelGroup* group, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Submenu) {
      connect_accelerators(core, label, group, item.items);
      continue;
    }
    if (!item.enabled) continue;
    if (item.kind == MenuItem::Kind::Predefined && !predefined_available(item.predefined)) continue;
    auto keys = item_keys(item);
    if (!keys || !keys->second) continue;
    auto k = gtk_keys(keys->first);
    if (!k) {
      log_warn(kLogTarget, "menu: {} can't be bound", keys->first);
      continue;
    }
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_accel), new ItemAction{&core, label, item}, free_action);
    gtk_accel_group_connect(group, k->key, k->mods, GTK_ACCEL_VISIBLE, closure);
  }
}

bool shows_menu_bar(const Win& w) { return w.plan.decorations && !w.plan.webview.shared_with && !w.panel; }

}  // namespace

void add_window_content(Core& core, Win& w) {
  w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), w.box);
  gtk_widget_show(w.box);
  refresh_window_menu(core, w);
}

void refresh_window_menu(Core& core, Win& w) {
  if (w.accel_group != nullptr) {
    // The window held the only reference.
    gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accel_group);
    w.accel_group = nullptr;
  }
  if (w.menu_bar != nullptr) {
    gtk_widget_destroy(w.menu_bar);
    w.menu_bar = nullptr;
  }
  if (core.app_menu.empty()) return;
  w.accel_group = gtk_accel_group_new();
  connect_accelerators(core, w.label, w.accel_group, core.app_menu);
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel_group);
  g_object_unref(w.accel_group);
  if (!shows_menu_bar(w)) return;
  w.menu_bar = build_menu(core, w.label, core.app_menu, true);
  gtk_box_pack_start(GTK_BOX(w.box), w.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menu_bar);
}

GtkAccelGroup* shown_accelerators(GtkWidget* menu) {
  GtkAccelGroup* group = gtk_accel_group_new();
  g_object_set_data_full(G_OBJECT(menu), "orv-shown-accelerators", group, g_object_unref);
  return group;
}

GtkWidget* menu_item_widget(const MenuItem& item, GtkAccelGroup* shown,
                            const std::function<GtkWidget*(const std::vector<MenuItem>&)>& submenu) {
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      widget = gtk_separator_menu_item_new();
      break;
    case MenuItem::Kind::Submenu:
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu(item.items));
      break;
    case MenuItem::Kind::Check:
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      break;
    case MenuItem::Kind::Predefined:
      widget = gtk_menu_item_new_with_label(item.text.empty() ? predefined_text(item.predefined) : item.text.c_str());
      break;
    case MenuItem::Kind::Item:
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      break;
  }
  if (auto keys = item_keys(item))
    if (auto k = gtk_keys(keys->first))
      gtk_widget_add_accelerator(widget, "activate", shown, k->key, k->mods, GTK_ACCEL_VISIBLE);
  return widget;
}

const char* predefined_text(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::About: return "About";
    case PredefinedItem::Hide: return "Hide";
    case PredefinedItem::HideOthers: return "Hide Others";
    case PredefinedItem::ShowAll: return "Show All";
    case PredefinedItem::Quit: return "Quit";
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::Fullscreen: return "Full Screen";
    case PredefinedItem::Minimize: return "Minimize";
    case PredefinedItem::Maximize: return "Maximize";
    case PredefinedItem::CloseWindow: return "Close Window";
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// The menu and its items

Result<void> Core::set_app_menu(std::vector<MenuItem> submenus) {
  if (auto r = validate_menu(submenus); !r) return r;
  return run_request(*this, [this, submenus = std::move(submenus)]() mutable -> Result<void> {
    app_menu = std::move(submenus);
    for (auto& [label, w] : windows) refresh_window_menu(*this, *w);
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

void Core::predefined_chosen(const MenuItem& item, const std::string& label) {
  Win* w = label.empty() ? nullptr : find(label);
  GtkWindow* window = w != nullptr ? GTK_WINDOW(w->window) : nullptr;
  auto edit = [w](const char* command) {
    if (w != nullptr) webkit_web_view_execute_editing_command(w->view, command);
  };
  switch (item.predefined) {
    case PredefinedItem::About: {
      GtkWidget* about = gtk_about_dialog_new();
      const std::string& name = item.about_name.empty() ? app.identity().product_name : item.about_name;
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), name.c_str());
      if (!app.identity().version.empty()) gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), app.identity().version.c_str());
      if (window != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), window);
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show_all(about);
      break;
    }
    case PredefinedItem::Quit:
      app.request_exit(0);
      break;
    case PredefinedItem::Hide:
      for (auto& [l, each] : windows) gtk_widget_hide(each->window);
      break;
    case PredefinedItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case PredefinedItem::Fullscreen:
      if (window != nullptr) {
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (full) gtk_window_unfullscreen(window);
        else gtk_window_fullscreen(window);
      }
      break;
    case PredefinedItem::Minimize:
      if (window != nullptr) gtk_window_iconify(window);
      break;
    case PredefinedItem::Maximize:
      if (window != nullptr) {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
      }
      break;
    case PredefinedItem::CloseWindow:
      if (w != nullptr) (void)close(label);
      break;
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
      break;
  }
}

}  // namespace orv::platform::gtk
