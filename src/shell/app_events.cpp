/*
 * Sends events to pages from any thread by running one closure on the main thread. Only that
 * closure reads window labels and URLs and emits through IPC.
 */
#include "shell/app_events.h"

#include "shell/app_url.h"
#include "shell/app_windows.h"

namespace orv::app {

void emit_to_app_webviews(platform::App& app, const Url& app_url, const std::string& event,
                          const std::string& payload_json) {
  (void)platform::run_request(app.main_thread(), [&app, app_url, event, payload_json]() -> platform::Result<void> {
    auto& windows = app.windows();
    for (const auto& label : windows.labels()) {
      if (label == kVoiceWindow) continue;
      auto url = windows.url(label);
      if (!url) continue;
      auto parsed = Url::parse(*url);
      if (!parsed || !same_origin(*parsed, app_url)) continue;
      (void)app.ipc().emit_to(label, event, payload_json);
    }
    return {};
  });
}

void emit_voice_overlay_acting(platform::App& app, bool acting) {
  (void)platform::run_request(app.main_thread(), [&app, acting]() -> platform::Result<void> {
    std::string label(kVoiceWindow);
    // The existence check runs inside the main-thread work, so a voice window gone by then is
    // skipped rather than emitted to.
    if (app.windows().exists(label)) (void)app.ipc().emit_to(label, std::string(kVoiceOverlayActingEvent), acting ? "true" : "false");
    return {};
  });
}

}  // namespace orv::app
