// The menu-bar icon: its menu, tooltip and title follow the application's state (computer
// control, a call from the phone, the agent acting, the voice call, the wake word, launch at
// login). The menu is rebuilt whole on every refresh, so it always shows the state read at the
// last one.
//
// Thread-safety: refresh_tray may be called from any thread holding none of Shell's locks (it
// takes the relay's status lock, "voice", the wake word's lock, "settings lock" and "last action"
// one after the other, each only to copy a value). The tray is changed on the main thread: the
// refresh runs inline there and waits for the main thread elsewhere.
#pragma once

#include <string_view>
#include <vector>

#include "platform/app.h"
#include "shell/shell.h"

namespace orv::app {

inline constexpr std::string_view kTrayId = "tray";
inline constexpr std::string_view kTrayTooltip = "Orvanta";
inline constexpr std::string_view kTrayTooltipPhone = "Orvanta: your phone is using this computer";
inline constexpr std::string_view kTrayTooltipActing = "Orvanta: your orvant is using this computer";
inline constexpr std::string_view kTrayTooltipOn = "Orvanta: computer control is on";
inline constexpr std::string_view kTrayTitlePhone = " Phone call";
inline constexpr std::string_view kTrayTitleActing = " Agent acting";

// Whether the application opens at login, as the autostart facility reports it; a facility that
// can't tell counts as off.
[[nodiscard]] bool launch_at_login(platform::App& app);

// The tray menu for the state as it is now. Computer control counts as off, and no call from the
// phone as running, when there is no relay.
[[nodiscard]] std::vector<platform::MenuItem> build_tray_menu(platform::App& app, const Shell& shell);

// Creates the tray icon with its image, the tooltip "Orvanta" and the menu, and installs
// refresh_tray as Shell's tray refresh. A failure fails the setup.
[[nodiscard]] platform::Result<void> create_tray(platform::App& app, const std::shared_ptr<Shell>& shell);

// Rebuilds the menu and sets the tooltip and title. No tray icon: nothing happens. A menu that
// can't be set is logged ("tray menu: {}") and the old one stays.
void refresh_tray(platform::App& app, const Shell& shell);

}  // namespace orv::app
