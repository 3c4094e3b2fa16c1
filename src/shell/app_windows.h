// The app windows: the service's web app in native windows, one web view each. The main window
// ("main", one at most) and the child windows ("child-<n>") are built here; the quick ask window
// ("quick-ask") and the voice panel ("voice") have their own parts, and the sign-in popups
// ("popup-<n>") are built by the navigation policy.
//
// Main and child windows carry the web-view configuration (bridge script, navigation, new-window
// and download handlers), a Watch for the offline watch, and window-state persistence.
//
// Threads: every operation here runs on the main thread (window_is_visible may be asked from any
// thread and then waits for the main thread's answer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace orv::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickAskWindow = "quick-ask";
inline constexpr std::string_view kVoiceWindow = "voice";
inline constexpr std::string_view kChildPrefix = "child-";
inline constexpr std::string_view kPopupPrefix = "popup-";
inline constexpr std::string_view kWindowTitle = "Orvanta";
// The web app's chat page: quick ask shows it and keeps to it.
inline constexpr std::string_view kChatPath = "/dashboard/task-engine/chat";

// The role a web-view handler serves, fixed when the window is built. Popups have none.
enum class WindowKind : std::uint8_t { Main = 0, QuickAsk = 1, Child = 2 };

// Builds window "main" at the URL with the main window's settings; the build error otherwise.
platform::Result<void> create_main_window(platform::App& app, const std::string& url);
// Brings the main window forward (un-minimized, shown, focused), creating it at the app URL when
// it doesn't exist; a build failure is logged as "main window: {}".
void show_main_window(platform::App& app);
// Shows the URL in the main window (navigated, un-minimized, shown, focused), creating the window
// at that URL when it doesn't exist; a build failure is logged as "main window: {}".
void load_main_window(platform::App& app, const std::string& url);
// Opens a new child window at the URL, 1000 points wide when narrow (an "/api/" page), else 1100;
// a build failure is logged as "child window: {}" and the request dropped.
void create_child_window(platform::App& app, const std::string& url, bool narrow);
// A child window's event handler: its Destroyed event ends the label's Watch.
void on_child_window_event(platform::App& app, const platform::WindowEvent& event);
// Whether the window is visible (the platform's query).
[[nodiscard]] platform::Result<bool> window_is_visible(platform::App& app, const std::string& label);

// The next number of the child and popup sequence (1 first).
[[nodiscard]] std::uint32_t take_child_id(platform::App& app);

}  // namespace orv::app
