#include "voice/placement.h"

#include <algorithm>
#include <cmath>

#include "orv/log.h"
#include "shell/app_windows.h"
#include "shell/background_tasks.h"
#include "shell/log_targets.h"
#include "shell/monitor_area.h"
#include "voice/controller.h"
#include "voice/panel.h"

namespace orv::app::voice {

namespace {

OverlayMonitor overlay_monitor_of(const platform::Monitor& m) {
  MonitorArea a = area_of(m);
  return {m.name.value_or(std::string(kUnnamedMonitorKey)), a.x, a.y, a.width, a.height};
}

platform::PhysicalPosition physical_point(double x, double y) {
  auto clamp = [](double v) {
    return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
  };
  return {clamp(x), clamp(y)};
}

// Main thread: the panel's outer position and scale factor.
struct PanelFrame {
  platform::PhysicalPosition position;
  double scale_factor = 1;
};
platform::Result<PanelFrame> panel_frame(platform::App& app) {
  const std::string& label = voice_label();
  auto& windows = app.windows();
  if (!windows.exists(label)) return platform::fail("no voice window");
  auto position = windows.outer_position(label);
  if (!position) return platform::fail(position.error());
  auto scale = windows.scale_factor(label);
  if (!scale) return platform::fail(scale.error());
  return PanelFrame{*position, *scale};
}

}  // namespace

std::optional<OverlayMonitor> overlay_monitor_area(platform::App& app, std::optional<platform::PhysicalPosition> anchor) {
  if (anchor) {
    // No fallback: a point on no monitor places nothing.
    auto holding = app.screens().monitor_from_point(*anchor);
    if (!holding || !*holding) return std::nullopt;
    return overlay_monitor_of(**holding);
  }
  auto monitor = monitor_under_cursor(app);
  if (!monitor) return std::nullopt;
  return overlay_monitor_of(*monitor);
}

platform::LogicalPosition overlay_position(const OverlayMonitor& m, const std::optional<Point>& saved, VoiceSize card) {
  constexpr double kMargin = kOverlayScreenMargin;
  if (!saved) {
    return {std::max(m.x + kMargin, m.x + m.width - kPanelWidth - kMargin),
            std::max(m.y + kMargin, m.y + m.height - kPanelHeight - kMargin)};
  }
  // The card's offset inside the panel; the bounds keep the card, not the panel, inside.
  double dx = std::max(std::floor((kPanelWidth - card.width) / 2), 0.0);
  double dy = std::max(kPanelHeight - card.height, 0.0);
  double low_x = m.x + kMargin - dx;
  double high_x = m.x + m.width - kMargin - kPanelWidth + dx;
  double low_y = m.y + kMargin - dy;
  double high_y = m.y + m.height - kMargin - kPanelHeight;
  // On a monitor too small for both bounds, the low one wins. std::round rounds halves away from 0.
  double x = std::min(std::max(saved->x, low_x), std::max(high_x, low_x));
  double y = std::min(std::max(saved->y, low_y), std::max(high_y, low_y));
  return {std::round(x), std::round(y)};
}

void on_overlay_window_event(platform::App& app, const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::Moved: {
      std::uint64_t generation = app.state<Shell>()->overlay_move_generation.fetch_add(1) + 1;
      spawn_position_save(app, generation);
      break;
    }
    case platform::WindowEventKind::Destroyed:
      handle_voice_command(app, VoiceCommand::OverlayClosed{});
      break;
    case platform::WindowEventKind::ScaleFactorChanged: {
      const std::string& label = voice_label();
      if (app.windows().exists(label)) (void)app.windows().set_inner_size(label, {kPanelWidth, kPanelHeight});
      break;
    }
    default:
      break;
  }
}

void spawn_position_save(platform::App& app, std::uint64_t generation) {
  auto shell = app.state<Shell>();
  // A timer per move, not a sleeping thread: a drag moves the panel many times a second.
  auto timer = background_tasks(app)->spawn_after(kPositionSaveDelay, [&app, shell, generation](std::stop_token) {
    // Only the last of a burst of moves is saved.
    if (shell->overlay_move_generation.load() != generation) return;
    // One trip to the main thread for the window's frame and the monitor under the card.
    auto found = platform::run_query(app.main_thread(), [&]() -> platform::Result<std::pair<OverlayMonitor, Point>> {
      auto frame = panel_frame(app);
      if (!frame) return platform::fail(frame.error());
      double s = frame->scale_factor;
      Point p{frame->position.x / s, frame->position.y / s};
      double card_height = shell->voice_size().height;
      auto anchor = physical_point((p.x + kPanelWidth / 2) * s, (p.y + kPanelHeight - card_height / 2) * s);
      auto monitor = overlay_monitor_area(app, anchor);
      if (!monitor) return platform::fail("no monitor under the card");
      return std::make_pair(std::move(*monitor), p);
    });
    if (!found) return;
    const auto& [monitor, p] = *found;
    shell->settings->change(
        [&](Settings& s) { remember_voice_position(s, monitor.key, Point{std::round(p.x), std::round(p.y)}); });
    save_settings(*shell->settings);
  });
  if (!timer) log_warn(kLogVoice, "voice overlay: {}", "the panel's place couldn't be saved");
}

}  // namespace orv::app::voice
