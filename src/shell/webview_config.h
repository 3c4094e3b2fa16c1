// The web-view configuration of the windows that show the service's web app (main, quick ask and
// child windows): the desktop bridge script, which gives the service's own pages
// `window.orvantaDesktop`, and the navigation, new-window and download handlers. Popups and the
// voice panel don't get it. (The page-load handler comes with watch_window.)
//
// Threads: main thread (it reads Shell's app URL).
#pragma once

#include <string>
#include <string_view>

#include "platform/app.h"
#include "shell/app_windows.h"
#include "orv/url.h"

namespace orv::app {

// The platform text the bridge script gives the pages.
inline constexpr std::string_view kBridgePlatform = "macos";

// Adds the bridge script (top frame only) and sets the three handlers, replacing earlier ones.
void configure_webview(platform::App& app, platform::WindowSpec& plan, WindowKind kind, const std::string& label);

// The bridge script for a window: the compiled template with the app URL's origin ("null" for an
// opaque one), kBridgePlatform and, for the label "quick-ask", the window text "quick-ask" (empty
// for every other label) filled in. Each value is written as the content of a JS string literal,
// so no character of it can end the literal.
[[nodiscard]] std::string desktop_bridge_script(const Url& app_url, std::string_view label);

}  // namespace orv::app
