// Paths of the service's web app that come from outside the web app itself (a deep link, the voice
// overlay's page) and the main window's way of showing one.
//
// An app path is accepted only when it is 1 to 512 bytes long, begins with "/" but not "//", and
// holds no backslash and no control character (U+0000 to U+001F, U+007F to U+009F); it is then
// used exactly as given. Anything else could name another host ("//evil.example", "/\evil") or
// smuggle a line break into a URL.
//
// Thread-safety: sanitize_app_path is pure; navigate_main_window runs on the main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace orv::app {

inline constexpr std::size_t kAppPathMaxBytes = 512;

// A copy of the path when it is an accepted app path, else none.
[[nodiscard]] std::optional<std::string> sanitize_app_path(std::string_view path);
// Loads the app URL joined with the path in the main window (created when absent), then shows and
// focuses it. A path that would leave the app origin loads the app URL itself.
void navigate_main_window(platform::App& app, std::string_view path);

}  // namespace orv::app
