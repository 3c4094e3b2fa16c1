/*
 * Builds and brings forward the main and child windows. Each plan gets its sizes, black
 * backgrounds and state persistence. Then configure_webview attaches the web-view handlers and
 * watch_window registers the offline Watch, before the platform creates the window. An existing
 * main window is reused by navigating it and bringing it forward. Child labels come from a shared
 * counter in the windows book, and a child's Destroyed event removes its Watch.
 */
#include "shell/app_windows.h"

#include <fmt/format.h>

#include "orv/log.h"
#include "shell/log_targets.h"
#include "shell/offline_watch.h"
#include "shell/shell.h"
#include "shell/webview_config.h"
#include "shell/windows_book.h"

namespace orv::app {

namespace {

constexpr platform::Rgba kBlack{0, 0, 0, 255};

// The function-local static builds one std::string on first use, so every call passes the same
// label object without rebuilding it.
const std::string& main_label() {
  static const std::string label(kMainWindow);
  return label;
}

}  // namespace

// fetch_add is atomic and returns the value from before the increment, so concurrent callers each
// get a distinct number.
std::uint32_t take_child_id(platform::App& app) { return windows_book(app)->next_child_id.fetch_add(1); }

platform::Result<void> create_main_window(platform::App& app, const std::string& url) {
  platform::WindowSpec plan;
  plan.label = main_label();
  plan.url = url;
  plan.title = std::string(kWindowTitle);
  plan.inner_size = platform::LogicalSize{1240, 820};
  plan.min_inner_size = platform::LogicalSize{760, 540};
  plan.title_bar = {.transparent = true, .title_hidden = true, .buttons_inset = platform::LogicalPosition{18, 14}};
  plan.theme = platform::Theme::Dark;
  plan.background = kBlack;
  plan.webview.background = kBlack;
  plan.persist_state = true;
  // create takes the plan by move. The handlers and the Watch must therefore be in the plan before
  // it is handed over.
  configure_webview(app, plan, WindowKind::Main, main_label());
  watch_window(app, plan, main_label(), url, true);
  return app.windows().create(std::move(plan));
}

void show_main_window(platform::App& app) {
  auto& windows = app.windows();
  if (windows.exists(main_label())) {
    // Each request's failure is ignored; the next one is still made.
    (void)windows.unminimize(main_label());
    (void)windows.show(main_label());
    (void)windows.set_focus(main_label());
    return;
  }
  auto created = create_main_window(app, app.state<Shell>()->app_url.href());
  if (!created) log_error(kLogWindows, "main window: {}", created.error());
}

void load_main_window(platform::App& app, const std::string& url) {
  auto& windows = app.windows();
  if (windows.exists(main_label())) {
    (void)windows.navigate(main_label(), url);
    (void)windows.unminimize(main_label());
    (void)windows.show(main_label());
    (void)windows.set_focus(main_label());
    return;
  }
  auto created = create_main_window(app, url);
  if (!created) log_error(kLogWindows, "main window: {}", created.error());
}

void create_child_window(platform::App& app, const std::string& url, bool narrow) {
  std::string label = fmt::format("{}{}", kChildPrefix, take_child_id(app));
  platform::WindowSpec plan;
  plan.label = label;
  plan.url = url;
  plan.title = std::string(kWindowTitle);
  plan.inner_size = platform::LogicalSize{narrow ? 1000.0 : 1100.0, 760};
  plan.min_inner_size = platform::LogicalSize{480, 360};
  plan.background = kBlack;
  plan.webview.background = kBlack;
  plan.persist_state = true;
  configure_webview(app, plan, WindowKind::Child, label);
  watch_window(app, plan, label, url, false);
  if (auto created = app.windows().create(std::move(plan)); !created) {
    // The label's Watch stays registered; nothing else refers to it.
    log_warn(kLogWindows, "child window: {}", created.error());
    return;
  }
  // The listener is added only after a successful build, so a Destroyed event for this label
  // always finds its Watch to remove. app is captured by reference and must outlive the window.
  app.windows().on_window_event(label, [&app](const platform::WindowEvent& event) { on_child_window_event(app, event); });
}

void on_child_window_event(platform::App& app, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::Destroyed) return;
  windows_book(app)->watches.remove(event.label);
}

platform::Result<bool> window_is_visible(platform::App& app, const std::string& label) {
  return app.windows().is_visible(label);
}

}  // namespace orv::app
