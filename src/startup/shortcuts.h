// The two global shortcuts: Option-Space opens and closes quick ask, Command-Shift-Space starts or
// ends a voice call, while any application is in front. The setup hook registers both once, quick
// ask first, each with its own handler; they are never unregistered. A combination that another
// application holds (or that doesn't parse) can't be registered: the application starts without
// it, logs a warning and, for quick ask, tells the person where else to find the window.
//
// The accelerator texts also label the menus' quick-ask and talk items, whether or not the
// registration succeeded.
//
// Threads: registration runs on the main thread in the setup hook; the handlers are called there
// on every press and every release.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace orv::app {

inline constexpr std::string_view kQuickAskAccelerator = "Alt+Space";
inline constexpr std::string_view kTalkAccelerator = "CommandOrControl+Shift+Space";

inline constexpr std::string_view kQuickAskShortcutTakenTitle = "Quick ask shortcut unavailable";
// The combination as the person's keyboard shows it, and where else quick ask is found.
inline constexpr std::string_view kQuickAskKeysText = "Alt+Space";
inline constexpr std::string_view kQuickAskElsewhereText = "tray";

// Registers "Alt+Space" with on_quick_ask_shortcut; a failure is the warning "quick ask shortcut:
// {}" and a notification.
void register_quick_ask_shortcut(platform::App& app);
// Registers "CommandOrControl+Shift+Space" with the voice controller's talk handler; a failure is
// only the warning "talk shortcut: {}".
void register_talk_shortcut(platform::App& app);

}  // namespace orv::app
