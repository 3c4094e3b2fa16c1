/*
 * Builds and drives the floating quick-ask window, with every call keyed by one shared label.
 * toggle_quick_ask either hides a visible window or gets it ready to show. An existing window is
 * steered back to the chat by return_to_chat, and a missing one is built by
 * create_quick_ask_window from quick_ask_plan, with its unfocus handler attached. Either way,
 * place_on_pointer_monitor then centres it with quick_ask_size and quick_ask_position before it is
 * shown and focused, so the hidden window is moved before it appears.
 */
#include "shell/quick_ask.h"

#include <algorithm>
#include <cmath>

#include "orv/log.h"
#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "shell/log_targets.h"
#include "shell/monitor_area.h"
#include "shell/offline_watch.h"
#include "shell/shell.h"
#include "shell/webview_config.h"

namespace orv::app {

namespace {

const std::string& quick_ask_label() {
  // A function-local static, so the string is built once and the reference each caller gets stays
  // valid for the whole run.
  static const std::string label(kQuickAskWindow);
  return label;
}

platform::WindowSpec quick_ask_plan(platform::App& app, const std::string& chat_url) {
  platform::WindowSpec plan;
  plan.label = quick_ask_label();
  plan.url = chat_url;
  plan.title = "Quick ask";
  plan.inner_size = kQuickAskSize;
  plan.resizable = true;
  // Shown once it has been placed.
  plan.visible = false;
  plan.decorations = false;
  plan.transparent = true;
  plan.always_on_top = true;
  plan.shadow = true;
  plan.effects = {platform::WindowEffect::HudWindow, platform::WindowEffect::Acrylic};
  plan.corner_radius = kQuickAskCornerRadius;
  plan.webview.transparent = true;
  configure_webview(app, plan, WindowKind::QuickAsk, quick_ask_label());
  watch_window(app, plan, quick_ask_label(), chat_url, false);
  return plan;
}

// A window that was shown before goes back to the chat only when it has left it: a chat the
// person had open stays open.
void return_to_chat(platform::App& app) {
  auto& windows = app.windows();
  Url chat_url = join_app_url(app.state<Shell>()->app_url, kChatPath);
  auto current = windows.url(quick_ask_label());
  std::optional<Url> page = current ? Url::parse(*current) : std::nullopt;
  // A current URL that can't be read or parsed counts as having left the chat; on the same origin,
  // any path that begins with the chat path counts as staying.
  if (page && same_origin(*page, chat_url) && page->path().starts_with(kChatPath)) return;
  (void)windows.navigate(quick_ask_label(), chat_url.href());
}

void place_on_pointer_monitor(platform::App& app) {
  auto area = cursor_monitor_area(app);
  // With no monitor area the window keeps its last position but is still shown.
  if (!area) return;
  auto& windows = app.windows();
  // The live size is read, so a window the person resized is centred at its new size.
  auto size = quick_ask_size(windows.outer_size(quick_ask_label()), windows.scale_factor(quick_ask_label()));
  auto position = quick_ask_position({area->x, area->y, area->width, area->height}, size);
  (void)windows.set_outer_position(quick_ask_label(), position);
}

}  // namespace

platform::Result<void> create_quick_ask_window(platform::App& app) {
  std::string chat_url = join_app_url(app.state<Shell>()->app_url, kChatPath).href();
  if (auto created = app.windows().create(quick_ask_plan(app, chat_url)); !created) return created;
  app.windows().on_window_event(quick_ask_label(),
                                [&app](const platform::WindowEvent& event) { on_quick_ask_window_event(app, event); });
  return {};
}

void toggle_quick_ask(platform::App& app) {
  auto& windows = app.windows();
  if (windows.exists(quick_ask_label())) {
    // A failed query counts as hidden.
    if (auto visible = window_is_visible(app, quick_ask_label()); visible && *visible) {
      (void)windows.hide(quick_ask_label());
      return;
    }
    return_to_chat(app);
  } else if (auto created = create_quick_ask_window(app); !created) {
    log_error(kLogWindows, "quick ask: {}", created.error());
    return;
  }
  place_on_pointer_monitor(app);
  (void)windows.show(quick_ask_label());
  (void)windows.set_focus(quick_ask_label());
}

void on_quick_ask_shortcut(platform::App& app, platform::ShortcutState state) {
  // Holding the keys down and letting go toggles once.
  if (state == platform::ShortcutState::Pressed) toggle_quick_ask(app);
}

void on_quick_ask_window_event(platform::App& app, const platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::Unfocused) (void)app.windows().hide(event.label);
}

platform::LogicalSize quick_ask_size(const platform::Result<platform::PhysicalSize>& outer,
                                     const platform::Result<double>& scale_factor) {
  if (!outer || !scale_factor) return kQuickAskSize;
  // Example: an outer size of 1360 by 1040 physical pixels at scale factor 2 gives 680 by 520
  // logical points.
  return {outer->width / *scale_factor, outer->height / *scale_factor};
}

platform::LogicalPosition quick_ask_position(const platform::LogicalRect& area, platform::LogicalSize window) {
  // Cut to the area; where the comparison is undefined (NaN) the window's extent stays.
  auto fit = [](double extent, double room) { return room < extent ? room : extent; };
  double width = fit(window.width, area.width);
  double height = fit(window.height, area.height);
  // Example: a 1920 by 1080 area at the origin and a 680 by 520 window give (620, 280); an area
  // only 600 wide cuts the width to 600, so x is the area's own x.
  return {std::round(area.x + (area.width - width) / 2), std::round(area.y + (area.height - height) / 2)};
}

}  // namespace orv::app
