/*
 * Builds the menu bar's submenus and dispatches chosen item ids through a constant table that
 * pairs each id with a plain function. Dispatch compares ids in table order and runs the first
 * match; an id with no row does nothing. Many rows navigate the main window or hand work to a
 * background task. Quitting is guarded by Shell's quitting flag, so it starts only once.
 */
#include "startup/app_menu.h"

#include "bridge/computer_switch.h"
#include "orv/log.h"
#include "shell/app_windows.h"
#include "shell/deep_links.h"
#include "shell/log_targets.h"
#include "shell/quick_ask.h"
#include "shell/quit.h"
#include "shell/shell.h"
#include "startup/shortcuts.h"
#include "startup/tray.h"
#include "updater/updater.h"
#include "voice/controller.h"
#include "voice/wake_word.h"

namespace orv::app {

namespace {

using platform::MenuItem;
using platform::PredefinedItem;

// launch_at_login reports the current setting, so a set one is disabled and an unset one is
// enabled. A failure is only logged.
void switch_open_at_login(platform::App& app) {
  auto switched = launch_at_login(app) ? app.autostart().disable() : app.autostart().enable();
  if (!switched) log_warn(kLogTray, "open at login: {}", switched.error());
  // Either way the check mark shows what the facility now reports.
  app.state<Shell>()->refresh_tray();
}

void quit(platform::App& app) {
  // exchange answers the earlier value, so only the first quit starts spawn_quit. A second choice
  // while quitting does nothing.
  if (!app.state<Shell>()->quitting.exchange(true)) spawn_quit(app);
}

// The pages of the web app the items open.
constexpr std::string_view kSettingsPath = "/dashboard/settings";
constexpr std::string_view kHomePath = "/dashboard";
constexpr std::string_view kTasksPath = "/dashboard/task-engine/tasks";
constexpr std::string_view kComputerSettingsPath = "/dashboard/settings/computer";

// A plain function pointer keeps the table constexpr. The lambdas in it capture nothing, so they
// convert to it.
struct MenuCommand {
  std::string_view id;
  void (*action)(platform::App&);
};

// Every id the handler knows, with its action, in the order they are compared.
constexpr MenuCommand kMenuCommands[] = {
    {"check-for-updates", [](platform::App& app) { spawn_manual_update_check(app); }},
    {"settings", [](platform::App& app) { navigate_main_window(app, kSettingsPath); }},
    {"go-home", [](platform::App& app) { navigate_main_window(app, kHomePath); }},
    {"go-chat", [](platform::App& app) { navigate_main_window(app, kChatPath); }},
    {"go-tasks", [](platform::App& app) { navigate_main_window(app, kTasksPath); }},
    {"new-chat", [](platform::App& app) { navigate_main_window(app, kChatPath); }},
    {"quick-ask", toggle_quick_ask},
    {"reload",
     [](platform::App& app) {
       // Only an existing main window is reloaded, and the reload's result is dropped.
       if (app.windows().exists(std::string(kMainWindow))) (void)app.windows().reload(std::string(kMainWindow));
     }},
    {"talk", [](platform::App& app) { voice::start_voice_call(app, voice::VoiceSource::Tray); }},
    {"end-call", [](platform::App& app) { voice::end_voice_call(app); }},
    {"wake-word",
     [](platform::App& app) {
       // From the saved value, whatever the check mark showed.
       voice::set_wake_word_enabled(app, !settings_snapshot(*app.state<Shell>()->settings).wake_word_enabled);
     }},
    {"open-at-login", switch_open_at_login},
    {"stop-computer", [](platform::App& app) { spawn_stop_computer(app); }},
    {"this-computer", [](platform::App& app) { navigate_main_window(app, kComputerSettingsPath); }},
    {"quit", quit},
};

}  // namespace

// Item ids here do something only if they match rows of kMenuCommands; for example, "go-chat" and
// "new-chat" both end at kChatPath.
std::vector<MenuItem> build_app_menu() {
  MenuItem about = MenuItem::standard(PredefinedItem::About, "About Orvanta");
  about.about_name = "Orvanta";
  return {
      MenuItem::submenu("Orvanta", {std::move(about), MenuItem::item("check-for-updates", "Check for Updates\u2026"),
                                    MenuItem::separator(), MenuItem::item("settings", "Settings\u2026", "CmdOrCtrl+,"),
                                    MenuItem::separator(), MenuItem::standard(PredefinedItem::Hide),
                                    MenuItem::standard(PredefinedItem::HideOthers),
                                    MenuItem::standard(PredefinedItem::ShowAll), MenuItem::separator(),
                                    MenuItem::item("quit", "Quit Orvanta", "CmdOrCtrl+Q")}),
      MenuItem::submenu("Edit", {MenuItem::standard(PredefinedItem::Undo), MenuItem::standard(PredefinedItem::Redo),
                                 MenuItem::separator(), MenuItem::standard(PredefinedItem::Cut),
                                 MenuItem::standard(PredefinedItem::Copy), MenuItem::standard(PredefinedItem::Paste),
                                 MenuItem::standard(PredefinedItem::SelectAll)}),
      MenuItem::submenu("Go", {MenuItem::item("go-home", "Home", "CmdOrCtrl+1"),
                               MenuItem::item("go-chat", "Chat", "CmdOrCtrl+2"),
                               MenuItem::item("go-tasks", "Tasks", "CmdOrCtrl+3"),
                               MenuItem::item("new-chat", "New chat", "CmdOrCtrl+N"),
                               MenuItem::item("quick-ask", "Quick ask", std::string(kQuickAskAccelerator))}),
      MenuItem::submenu("View", {MenuItem::item("reload", "Reload", "CmdOrCtrl+R"), MenuItem::separator(),
                                 MenuItem::standard(PredefinedItem::Fullscreen)}),
      MenuItem::submenu("Window", {MenuItem::standard(PredefinedItem::Minimize),
                                   MenuItem::standard(PredefinedItem::Maximize, "Zoom"), MenuItem::separator(),
                                   MenuItem::standard(PredefinedItem::CloseWindow)}),
  };
}

platform::Result<void> install_app_menu(platform::App& app) {
  // A failure is returned before the handler is registered, so no menu event is routed in that
  // case.
  if (auto set = app.menus().set_app_menu(build_app_menu()); !set) return set;
  // The handler keeps the App by reference, so the App must outlive the menus.
  app.menus().on_menu_event([&app](const std::string& id) { on_menu_event(app, id); });
  return {};
}

void on_menu_event(platform::App& app, const std::string& id) {
  // This is a linear scan of the fifteen rows. Returning the void call ends it at the first match,
  // and an unknown id falls through with nothing run.
  for (const auto& command : kMenuCommands)
    if (command.id == id) return command.action(app);
}

}  // namespace orv::app
