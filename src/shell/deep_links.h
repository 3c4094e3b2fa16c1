// Paths of the service's web app that come from outside the web app itself (a deep link, the voice
// overlay's page) and the main window's way of showing one.
//
// An app path is accepted only when it is 1 to 512 bytes long, begins with "/" but not "//", and
// holds no backslash and no control character (U+0000 to U+001F, U+007F to U+009F); it is then
// used exactly as given. Anything else could name another host ("//evil.example", "/\evil") or
// smuggle a line break into a URL.
//
// Deep links: the system hands the application orvanta://open?path=<app path> links at launch and
// while it runs (a second launch's links too); each opens its page of the app origin in the main
// window. Only the first link of a delivery counts.
//
// Thread-safety: sanitize_app_path, deep_link_path and first_deep_link_path are pure;
// navigate_main_window, on_deep_link and start_deep_links run on the main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace orv::app {

inline constexpr std::size_t kAppPathMaxBytes = 512;

// A copy of the path when it is an accepted app path, else none.
[[nodiscard]] std::optional<std::string> sanitize_app_path(std::string_view path);
// Loads the app URL joined with the path in the main window (created when absent), then shows and
// focuses it. A path that would leave the app origin loads the app URL itself.
void navigate_main_window(platform::App& app, std::string_view path);

// The path the web app opens for a link without one.
inline constexpr std::string_view kDeepLinkDefaultPath = "/dashboard";
inline constexpr std::string_view kDeepLinkHost = "open";
// A deep-link payload larger than this is not read.
inline constexpr std::size_t kDeepLinkPayloadMaxBytes = 64 * 1024;

// The accepted app path of an open link (orvanta://open?path=<app path>; "/dashboard" without a
// "path" pair), else none: not a URL, another scheme or host (the host keeps its letter case, so
// "OPEN" is another host), or a path that sanitize_app_path refuses.
[[nodiscard]] std::optional<std::string> deep_link_path(std::string_view link);
// deep_link_path of the first of the links the application was opened with; later links are
// never looked at.
[[nodiscard]] std::optional<std::string> first_deep_link_path(const std::vector<std::string>& links);

// The listener of links that arrive while the application runs (payload: a JSON array of URL
// strings). Only the first link counts: an open link is shown in the main window, anything else
// is logged as "ignored a link that isn't an orvanta://open link". A payload that can't be read
// (not such an array, an element that isn't a URL, larger than kDeepLinkPayloadMaxBytes) is
// ignored without a word.
void on_deep_link(platform::App& app, const std::string& payload);

// The setup hook's deep-link step: listens for new links for the whole run, then answers the
// page the main window starts at: the launch link's page of the app origin, else the app URL.
[[nodiscard]] std::string start_deep_links(platform::App& app);

}  // namespace orv::app
