// The application menu (the menu bar's five submenus, built once at start-up) and the one
// handler that receives the id of every chosen item of it and of the tray menu.
//
// The handler only decides and hands over: the update check, turning computer control off and
// quitting run as background tasks; ids it doesn't know (the tray's disabled phone-call item)
// are ignored.
//
// Thread-safety: install_app_menu runs in the setup hook; on_menu_event runs on the main thread
// and never blocks it.
#pragma once

#include <string>
#include <vector>

#include "platform/app.h"

namespace orv::app {

[[nodiscard]] std::vector<platform::MenuItem> build_app_menu();

// Makes build_app_menu() the application's menu and registers on_menu_event for both menus. A
// failure fails the setup.
[[nodiscard]] platform::Result<void> install_app_menu(platform::App& app);

void on_menu_event(platform::App& app, const std::string& id);

}  // namespace orv::app
