#include "voice/guards.h"

#include <string_view>

#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "voice/controller.h"
#include "voice/panel.h"

namespace orv::app::voice {

namespace {

constexpr std::string_view kOverlayPrefix = "/overlay/";

bool is_overlay_path(const std::string& path) {
  return path == kOverlayPath || path.starts_with(kOverlayPrefix);
}

}  // namespace

bool guard_overlay_navigation(platform::App& app, const Url& app_url, const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed) return false;
  if (same_origin(*parsed, app_url)) {
    if (is_overlay_path(parsed->path())) return true;
    // Another page of the service: the main window shows it, and the overlay goes.
    (void)app.main_thread().post([&app, url] { load_main_window(app, url); });
    close_overlay_on_main(app);
    return false;
  }
  const std::string& scheme = parsed->scheme();
  return scheme == "blob" || scheme == "data" || scheme == "about";
}

bool overlay_media_permission(platform::App& app, const Url& app_url, bool camera) {
  if (camera) return true;
  auto current = app.windows().url(std::string(kVoiceWindow));
  if (!current) return true;
  auto parsed = Url::parse(*current);
  return !parsed || !same_origin(*parsed, app_url);
}

}  // namespace orv::app::voice
