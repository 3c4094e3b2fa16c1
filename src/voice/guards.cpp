/*
 * Keeps the voice web view to the service's overlay pages and a few local schemes. The navigation
 * check is lenient and the response check is strict. The load hook hands other service pages to
 * the main window, and the permission hook refuses capture.
 */
#include "voice/guards.h"

#include <string_view>

#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "voice/controller.h"
#include "voice/panel.h"

namespace orv::app::voice {

namespace {

constexpr std::string_view kOverlayPrefix = "/overlay/";

// For example, "/overlay/a/b" matches, but "/overlayx" does not, because the prefix ends with a
// slash.
bool is_overlay_path(const std::string& path) {
  return path == kOverlayPath || path.starts_with(kOverlayPrefix);
}

}  // namespace

bool guard_overlay_navigation(const Url& app_url, const platform::NavigationRequest& request) {
  auto parsed = Url::parse(request.url);
  if (!parsed) return false;
  // The service's other pages too: refused when they answer, and only the top frame's moves the
  // main window.
  if (same_origin(*parsed, app_url)) return true;
  const std::string& scheme = parsed->scheme();
  // Anything else, such as another origin's http page, is refused here.
  return scheme == "blob" || scheme == "data" || scheme == "about";
}

bool guard_overlay_response(const Url& app_url, const std::string& url, bool) {
  auto parsed = Url::parse(url);
  if (!parsed) return false;
  // Cross-origin answers pass this check. Which of them load at all was already settled by
  // guard_overlay_navigation. The frame flag is unused, so every frame gets the same rule.
  return !same_origin(*parsed, app_url) || is_overlay_path(parsed->path());
}

void on_overlay_page_load(platform::App& app, const Url& app_url, OverlayLoad& load, platform::PageLoad event,
                          const std::string& url) {
  // Only a start clears the flag, so a redirect inside the same load can't move a second page.
  if (event == platform::PageLoad::Started) load.moved = false;
  if (event != platform::PageLoad::Started && event != platform::PageLoad::Redirected) return;
  auto parsed = Url::parse(url);
  if (load.moved || !parsed || !same_origin(*parsed, app_url) || is_overlay_path(parsed->path())) return;
  load.moved = true;
  // Another page of the service: the main window shows it, and the overlay goes.
  (void)app.main_thread().post([&app, url] { load_main_window(app, url); });
  // The main window's load is posted before the close, so the page is handed over before the
  // overlay goes.
  close_overlay_on_main(app);
}

bool overlay_media_permission(platform::App& app, const Url& app_url, bool camera) {
  // A returned true means denied, so the camera is always denied.
  if (camera) return true;
  auto current = app.windows().url(std::string(kVoiceWindow));
  if (!current) return true;
  auto parsed = Url::parse(*current);
  // An unreadable or unparseable current URL is also denied. Only a page on the app origin gets
  // the microphone.
  return !parsed || !same_origin(*parsed, app_url);
}

}  // namespace orv::app::voice
