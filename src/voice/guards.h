// The voice window's two page hooks, which keep it to the service's overlay pages.
//
// guard_overlay_navigation lets the overlay pages load (on the app origin, the path
// "/overlay/voice" exactly or any path below "/overlay/"), sends any other page of the service to
// the main window and closes the overlay, lets blob, data and about URLs load, and refuses
// everything else without doing anything more. overlay_media_permission gives the microphone only
// to a page on the app origin and the camera to nobody.
//
// Both take the app URL as it was when the window was built (it doesn't change after start-up).
//
// Threads: the hooks run on the main thread; the navigation guard does no window work itself but
// posts the main window's load and the overlay's closing, in that order.
#pragma once

#include <string>

#include "orv/url.h"
#include "platform/app.h"

namespace orv::app::voice {

// True: the voice web view may load the URL.
[[nodiscard]] bool guard_overlay_navigation(platform::App& app, const Url& app_url, const std::string& url);
// True: the capture request is denied.
[[nodiscard]] bool overlay_media_permission(platform::App& app, const Url& app_url, bool camera);

}  // namespace orv::app::voice
