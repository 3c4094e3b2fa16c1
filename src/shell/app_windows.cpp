#include "shell/main_window.h"

#include "orv/log.h"
#include "shell/log_targets.h"
#include "shell/shell.h"

namespace orv::app {

platform::Result<void> create_main_window(platform::App& app, const std::string& url) {
  platform::WindowSpec spec;
  spec.label = std::string(kMainWindow);
  spec.url = url;
  spec.title = "Orvanta";
  spec.inner_size = platform::LogicalSize{1240, 820};
  spec.min_inner_size = platform::LogicalSize{760, 540};
  spec.title_bar = {.transparent = true, .title_hidden = true, .buttons_inset = platform::LogicalPosition{18, 14}};
  spec.theme = platform::Theme::Dark;
  spec.background = platform::Rgba{0, 0, 0, 255};
  spec.webview.background = platform::Rgba{0, 0, 0, 255};
  return app.windows().create(std::move(spec));
}

void show_main_window(platform::App& app) {
  auto& windows = app.windows();
  if (windows.exists(std::string(kMainWindow))) {
    // Each request's failure is ignored; the next one is still made.
    (void)windows.unminimize(std::string(kMainWindow));
    (void)windows.show(std::string(kMainWindow));
    (void)windows.set_focus(std::string(kMainWindow));
    return;
  }
  auto created = create_main_window(app, app.state<Shell>()->app_url.href());
  if (!created) log_error(kLogWindows, "main window: {}", created.error());
}

}  // namespace orv::app
