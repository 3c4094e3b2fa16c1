// The main window: label "main", the service's web app at the app URL.
//
// Main thread (the re-open and second-launch paths call it from the run-event and single-instance
// handlers).
#pragma once

#include <string>

#include "platform/app.h"

namespace orv::app {

inline constexpr std::string_view kMainWindow = "main";

// Builds window "main" at the URL with the main window's settings.
platform::Result<void> create_main_window(platform::App& app, const std::string& url);
// Brings the main window forward (un-minimized, shown, focused), creating it at the app URL when
// it doesn't exist; a build failure is logged as "main window: {}".
void show_main_window(platform::App& app);

}  // namespace orv::app
