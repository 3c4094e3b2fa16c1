#include "voice/card.h"

#include <algorithm>
#include <cmath>

#include "shell/app_windows.h"
#include "shell/background_tasks.h"
#include "voice/panel.h"

namespace orv::app::voice {

namespace {

// The card's rectangle inside the panel, origin top-left.
platform::LogicalRect card_rect(VoiceSize card) {
  return {(kPanelWidth - card.width) / 2, kPanelHeight - card.height, card.width, card.height};
}

}  // namespace

platform::Result<CardLayout> read_card_layout(const platform::IpcArgs& args) {
  auto width = args.number("width");
  if (!width) return std::unexpected(width.error());
  auto height = args.number("height");
  if (!height) return std::unexpected(height.error());
  return CardLayout{*width, *height};
}

platform::Result<VoiceSize> clamp_card_size(CardLayout layout) {
  if (!std::isfinite(layout.width) || !std::isfinite(layout.height)) return platform::fail(std::string(kNotASizeText));
  return VoiceSize{std::clamp(std::round(layout.width), kCardMin, kCardMaxWidth),
                   std::clamp(std::round(layout.height), kCardMin, kCardMaxHeight)};
}

platform::Result<std::string> voice_overlay_layout(platform::App& app, Shell& shell, CardLayout layout) {
  auto size = clamp_card_size(layout);
  if (!size) return std::unexpected(size.error());
  shell.set_voice_size(*size);
  (void)app.main_thread().post([&app] { style_overlay_backdrop(app); });
  return std::string("null");
}

void style_overlay_backdrop(platform::App& app) {
  if (!app.windows().exists(voice_label())) return;
  VoiceSize card = app.state<Shell>()->voice_size();
  platform::Backdrop backdrop{card_rect(card), kBackdropRadius, true};
  // A panel that couldn't be made (a plain window) has neither; the tracker still lets the mouse
  // through outside the card.
  (void)app.panels().set_backdrop(voice_label(), backdrop);
  (void)app.panels().set_input_region(voice_label(), backdrop.frame);
}

bool point_over_card(double x, double y, VoiceSize card) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  double left = (kPanelWidth - card.width) / 2 + kCardInset;
  double right = (kPanelWidth + card.width) / 2 - kCardInset;
  double top = kPanelHeight - card.height + kCardInset;
  double bottom = kPanelHeight - kCardInset;
  if (x < left || y < top || x > right || y > bottom) return false;
  if (left >= right || top >= bottom) return false;
  double r = std::min({kCardCornerMax, (right - left) / 2, (bottom - top) / 2});
  double ex = std::max({left + r - x, x - (right - r), 0.0});
  double ey = std::max({top + r - y, y - (bottom - r), 0.0});
  return ex * ex + ey * ey <= r * r;
}

std::optional<bool> cursor_over_card(platform::App& app, const Shell& shell) {
  auto cursor = app.screens().cursor_position();
  if (!cursor) return std::nullopt;
  auto position = app.windows().outer_position(voice_label());
  if (!position) return std::nullopt;
  auto scale = app.windows().scale_factor(voice_label());
  if (!scale) return std::nullopt;
  double x = (cursor->x - position->x) / *scale;
  double y = (cursor->y - position->y) / *scale;
  return point_over_card(x, y, shell.voice_size());
}

bool track_cursor_tick(platform::App& app, const Shell& shell, std::optional<bool>& last) {
  auto& windows = app.windows();
  if (!windows.exists(voice_label())) return false;
  auto visible = windows.is_visible(voice_label());
  if (!visible || !*visible) return false;
  bool over = cursor_over_card(app, shell).value_or(false);
  if (last != over) {
    last = over;
    (void)windows.set_ignore_cursor_events(voice_label(), !over);
  }
  return true;
}

void spawn_cursor_tracker(platform::App& app) {
  auto shell = app.state<Shell>();
  if (shell->cursor_tracker_running.exchange(true)) return;
  auto clock = app.clock();
  // It polls for as long as the panel shows: long work, on a thread of its own.
  auto spawned = background_tasks(app)->spawn_long([&app, shell, clock](std::stop_token stop) {
    auto& main = app.main_thread();
    std::optional<bool> last;
    while (clock->sleep_for(kCursorPollInterval, stop)) {
      // The whole tick is one trip to the main thread.
      auto tracking = platform::run_query(main, [&]() -> platform::Result<bool> { return track_cursor_tick(app, *shell, last); });
      if (tracking.value_or(false)) continue;
      shell->cursor_tracker_running.store(false);
      // A show that came between this tick and the store found the flag still set and started no
      // tracker; this one goes on for it, unless another has started since.
      auto visible = platform::run_query(main, [&]() -> platform::Result<bool> {
        return app.windows().exists(voice_label()) && window_is_visible(app, voice_label()).value_or(false);
      });
      if (!visible.value_or(false) || shell->cursor_tracker_running.exchange(true)) return;
      last.reset();
    }
    shell->cursor_tracker_running.store(false);
  });
  if (!spawned) shell->cursor_tracker_running.store(false);
}

}  // namespace orv::app::voice
