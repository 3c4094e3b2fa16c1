// Log targets of the application library (the computer library has its own in orv/log.h).
#pragma once

#include <string_view>

namespace orv::app {

inline constexpr std::string_view kLogApp = "orvanta_desktop_lib";
inline constexpr std::string_view kLogWindows = "orvanta_desktop_lib::windows";
inline constexpr std::string_view kLogSettings = "orvanta_desktop_lib::settings";
inline constexpr std::string_view kLogTray = "orvanta_desktop_lib::tray";
inline constexpr std::string_view kLogUpdater = "orvanta_desktop_lib::updater";
inline constexpr std::string_view kLogVoice = "orvanta_desktop_lib::voice";

}  // namespace orv::app
