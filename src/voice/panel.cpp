/*
 * Creates, places and shows the voice panel in answer to the controller's messages.
 * apply_panel_action turns each PanelMessage into a show, a hide or nothing, and then, on the
 * ready command, runs any show that was waiting. show_overlay creates the window on first use;
 * until the page is ready, it only records the asking source in Shell::voice_panel_state. Once the
 * page is ready, it places the panel on a monitor at that monitor's saved point, makes it
 * click-through except over the card, brings it up and starts the cursor tracker. Hiding clears
 * that waiting source so that a later ready command can't show a panel that was meant to stay
 * hidden.
 */
#include "voice/panel.h"

#include <memory>

#include "orv/log.h"
#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "shell/log_targets.h"
#include "shell/shell.h"
#include "voice/card.h"
#include "voice/guards.h"
#include "voice/placement.h"

namespace orv::app::voice {

namespace {

// An absent source is stored as App, so a show that waits for the page places like the web app's.
std::uint8_t source_byte(std::optional<VoiceSource> source) {
  return static_cast<std::uint8_t>(source.value_or(VoiceSource::App));
}

std::optional<VoiceSource> source_of(std::uint8_t byte) {
  // A byte above WakeWord's value, such as kNoWaitingSource, reads as no source.
  if (byte > static_cast<std::uint8_t>(VoiceSource::WakeWord)) return std::nullopt;
  return static_cast<VoiceSource>(byte);
}

// Builds the window, makes it a panel (or logs why it stays a plain window) and listens to it.
bool create_voice_window(platform::App& app) {
  // On failure nothing else runs, and show_overlay returns without recording a waiting source.
  if (auto created = app.windows().create(voice_window_plan(app)); !created) {
    log_error(kLogVoice, "voice overlay: {}", created.error());
    return false;
  }
  auto& panels = app.panels();
  platform::PanelClass panel_class{std::string(kVoicePanelClass), false, false, true};
  // A failed conversion only logs; the window stays a plain one, and show_overlay then uses
  // windows.show instead of order_front.
  if (auto converted = panels.convert(voice_label(), panel_class); !converted) {
    log_warn(kLogVoice, "voice panel: {}", converted.error());
  } else {
    (void)panels.set_level(voice_label(), kPanelLevel);
    (void)panels.set_style_mask(voice_label(), kPanelStyleMask);
    (void)panels.set_collection_behavior(voice_label(), kPanelCollectionBehavior);
    (void)panels.set_hides_on_deactivate(voice_label(), false);
    (void)panels.set_has_shadow(voice_label(), false);
  }
  (void)app.windows().set_ignore_cursor_events(voice_label(), true);
  // The listener holds `app` by reference, so the App must outlive the window.
  app.windows().on_window_event(voice_label(), [&app](const platform::WindowEvent& event) {
    on_overlay_window_event(app, event);
  });
  return true;
}

// The centre of the main window in physical pixels, when it can be read.
std::optional<platform::PhysicalPosition> main_window_centre(platform::App& app) {
  std::string main(kMainWindow);
  auto& windows = app.windows();
  if (!windows.exists(main)) return std::nullopt;
  auto position = windows.outer_position(main);
  auto size = windows.outer_size(main);
  if (!position || !size) return std::nullopt;
  // The sum is taken in 64 bits before narrowing. For example, x 100 and width 1201 give 100 + 600
  // = 700.
  return platform::PhysicalPosition{static_cast<std::int32_t>(position->x + static_cast<std::int64_t>(size->width / 2)),
                                    static_cast<std::int32_t>(position->y + static_cast<std::int64_t>(size->height / 2))};
}

}  // namespace

const std::string& voice_label() {
  // A function-local static, so the returned reference stays valid for the program's life.
  static const std::string label(kVoiceWindow);
  return label;
}

platform::WindowSpec voice_window_plan(platform::App& app) {
  auto shell = app.state<Shell>();
  constexpr platform::Rgba kClear{0, 0, 0, 0};
  platform::WindowSpec plan;
  plan.label = voice_label();
  plan.url = join_app_url(shell->app_url, kOverlayPath).href();
  plan.title = std::string(kOverlayTitle);
  plan.inner_size = platform::LogicalSize{kPanelWidth, kPanelHeight};
  plan.resizable = false;
  plan.minimizable = false;
  plan.maximizable = false;
  plan.closable = true;
  plan.visible = false;
  plan.focused = false;
  plan.decorations = false;
  plan.transparent = true;
  plan.background = kClear;
  plan.always_on_top = true;
  plan.visible_on_all_workspaces = true;
  plan.shadow = false;
  // Its place is the overlay's own (placement.h), never the saved window state's.
  plan.persist_state = false;
  plan.webview.transparent = true;
  plan.webview.background = kClear;
  plan.webview.accept_first_mouse = true;
  Url app_url = shell->app_url;
  plan.webview.on_navigation = [app_url](const platform::NavigationRequest& request) {
    return guard_overlay_navigation(app_url, request);
  };
  plan.webview.on_response = [app_url](const std::string& url, bool top_frame) {
    return guard_overlay_response(app_url, url, top_frame);
  };
  // One OverlayLoad is made with this hook, and every copy of the hook shares it, so it keeps
  // state across the window's page loads.
  plan.webview.on_page_load = [&app, app_url, load = std::make_shared<OverlayLoad>()](platform::PageLoad event,
                                                                                     const std::string& url) {
    on_overlay_page_load(app, app_url, *load, event, url);
  };
  plan.webview.on_media_permission = [&app, app_url](bool camera) { return overlay_media_permission(app, app_url, camera); };
  return plan;
}

void apply_panel_action(platform::App& app, const PanelMessage& message) {
  auto shell = app.state<Shell>();
  switch (message.action) {
    case PanelAction::Show:
      show_overlay(app, message.source);
      break;
    case PanelAction::Hide:
      (void)shell->swap_voice_panel_state(kNoWaitingSource);
      if (app.windows().exists(voice_label())) {
        (void)app.windows().set_ignore_cursor_events(voice_label(), true);
        (void)app.windows().hide(voice_label());
      }
      break;
    case PanelAction::None:
      break;
  }
  // This runs after the action, so a Show recorded above in the same message can be taken and
  // shown here.
  if (message.ready_command) {
    std::uint8_t waiting = shell->swap_voice_panel_state(kNoWaitingSource);
    // The swap both reads and clears the waiting source, so each recorded show runs at most once.
    if (waiting != kNoWaitingSource) show_overlay(app, source_of(waiting));
  }
}

void show_overlay(platform::App& app, std::optional<VoiceSource> source) {
  auto shell = app.state<Shell>();
  auto& windows = app.windows();
  if (!windows.exists(voice_label()) && !create_voice_window(app)) return;

  // Until the page is ready the panel stays hidden; the ready command shows it for this source.
  if (!shell->voice.overlay_ready()) {
    (void)shell->swap_voice_panel_state(source_byte(source));
    return;
  }
  // A visible panel is neither moved nor shown again.
  if (window_is_visible(app, voice_label()).value_or(false)) return;

  // The web app's call opens beside the main window; any other on the monitor under the pointer.
  std::optional<platform::PhysicalPosition> anchor;
  // An absent source is not equal to App here, so it places by the pointer.
  if (source == VoiceSource::App) anchor = main_window_centre(app);
  // When no monitor is found, the panel keeps its current position and is still shown.
  if (auto monitor = overlay_monitor_area(app, anchor)) {
    // Saved points are looked up only under the chosen monitor's key.
    auto saved = settings_snapshot(*shell->settings).voice_positions;
    auto it = saved.find(monitor->key);
    std::optional<Point> point = it == saved.end() ? std::nullopt : std::optional<Point>(it->second);
    (void)windows.set_outer_position(voice_label(), overlay_position(*monitor, point, shell->voice_size()));
  }
  // If the pointer can't be read, it counts as not over the card, and the panel lets clicks
  // through.
  bool over = cursor_over_card(app, *shell).value_or(false);
  (void)windows.set_ignore_cursor_events(voice_label(), !over);
  if (app.panels().is_panel(voice_label()))
    (void)app.panels().order_front(voice_label());
  else
    (void)windows.show(voice_label());
  // Started on each show that gets this far.
  spawn_cursor_tracker(app);
}

}  // namespace orv::app::voice
