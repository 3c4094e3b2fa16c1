// The voice window's two page hooks, which keep it to the service's overlay pages.
//
// The overlay shows the overlay pages (on the app origin, the path "/overlay/voice" exactly or any
// path below "/overlay/") and blob, data and about URLs, in its top frame and in frames alike;
// every other page is refused. When the overlay's own page (its top frame) sets out for another
// page of the service, that page goes to the main window and the overlay closes; a frame inside
// the overlay is only refused. The web engine doesn't say which frame a navigation is for, so
// guard_overlay_navigation lets the service's other pages start loading, and the top frame's move
// is made when its load starts (on_overlay_page_load) while the page itself is refused when it
// answers (guard_overlay_response), in whichever frame. overlay_media_permission gives the
// microphone only to a page on the app origin and the camera to nobody.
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

// True: the voice web view may load the URL in some frame.
[[nodiscard]] bool guard_overlay_navigation(const Url& app_url, const platform::NavigationRequest& request);
// True: the frame may show the document that answered.
[[nodiscard]] bool guard_overlay_response(const Url& app_url, const std::string& url, bool top_frame);
// What the overlay's top frame did with its load under way (main thread only).
struct OverlayLoad {
  bool moved = false;  // its page went to the main window
};
// The overlay's top frame started or was redirected to url: another page of the service goes to
// the main window and the overlay closes, once per load.
void on_overlay_page_load(platform::App& app, const Url& app_url, OverlayLoad& load, platform::PageLoad event,
                          const std::string& url);
// True: the capture request is denied.
[[nodiscard]] bool overlay_media_permission(platform::App& app, const Url& app_url, bool camera);

}  // namespace orv::app::voice
