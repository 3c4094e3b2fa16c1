#include "voice/card.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "voice_fixture.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::VoiceApp;

TEST(CardSize, ReportsAreRoundedAndKeptWithinTheCardsBounds) {
  struct Row {
    double width, height, want_width, want_height;
  };
  const std::vector<Row> rows = {
      {500, 10, 360, 72}, {71.5, 599.5, 72, 600}, {100.5, 100.4, 101, 100}, {-50, 1e300, 72, 600}, {208, 268, 208, 268},
  };
  for (const auto& r : rows) {
    auto size = clamp_card_size({r.width, r.height});
    ASSERT_TRUE(size) << r.width << " x " << r.height;
    EXPECT_EQ(size->width, r.want_width) << r.width;
    EXPECT_EQ(size->height, r.want_height) << r.height;
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (auto [w, h] : {std::pair{inf, 100.0}, {100.0, -inf}, {std::nan(""), 100.0}})
    EXPECT_EQ(clamp_card_size({w, h}).error(), "Not a size.");
}

TEST(CardHitTest, TheCardInsetBy8PointsWithRoundedCorners) {
  // The smallest card: 72 x 72, centred at the bottom: x 144..216, y 528..600; the hit area
  // 152..208 by 536..592 (56 x 56) with corners of radius 16.
  const VoiceSize smallest{72, 72};
  const VoiceSize initial{208, 268};
  struct Row {
    double x, y;
    VoiceSize card;
    bool over;
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Row> rows = {
      {180, 564, smallest, true},    // centre
      {152, 564, smallest, true},    // left inset edge, between the corners
      {151, 564, smallest, false},   // one point outside
      {180, 592, smallest, true},    // bottom inset edge
      {180, 593, smallest, false},
      {208, 564, smallest, true},    // right inset edge
      {208, 550, smallest, false},   // right inset edge, but beside the corner's arc
      {153, 537, smallest, false},   // inside the square, in the top-left corner's cut-off
      {168, 552, smallest, true},    // the corner's centre
      {156.7, 540.7, smallest, true},  // just inside the arc (distance ~15.98)
      {156.2, 540.2, smallest, false}, // just outside it (distance ~16.7)
      {180, 300, initial, false},    // above the card, inside the panel
      {84, 400, initial, true},      // the initial card's left inset edge (76 + 8), below the corner
      {83, 400, initial, false},
      {84, 340, initial, false},     // the same edge at the top, in the corner's cut-off
      {nan, 564, smallest, false},
      {180, std::numeric_limits<double>::infinity(), smallest, false},
  };
  for (const auto& r : rows) EXPECT_EQ(point_over_card(r.x, r.y, r.card), r.over) << r.x << ", " << r.y;
}

TEST(CardLayoutCommand, StoresTheSizeAndGivesTheBackdropItsFrameOnce) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  v.page_ready();
  auto ok = v.overlay_call("voice_overlay_layout", Json{{"width", 300}, {"height", 400}});
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(v.shell->voice_size().width, 300);
  EXPECT_EQ(v.shell->voice_size().height, 400);
  ASSERT_TRUE(v.overlay_call("voice_overlay_layout", Json{{"width", 500}, {"height", 10}}).ok);
  auto panel = v.app->panel("voice");
  ASSERT_TRUE(panel && panel->backdrop);
  EXPECT_EQ(panel->backdrop_frames,
            (std::vector<platform::LogicalRect>{{30, 200, 300, 400}, {0, 528, 360, 72}}));
  EXPECT_EQ(panel->backdrop->corner_radius, 24);
  EXPECT_TRUE(panel->backdrop->hud_material);
  EXPECT_EQ(panel->input_region, (platform::LogicalRect{0, 528, 360, 72}));
}

TEST(CardLayoutCommand, ArgumentsComeFirstThenTheCallerThenTheSize) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  struct Row {
    const char* name;
    std::string window;
    Json args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"missing height from the main window", "main", Json{{"width", 100}},
       "Command voice_overlay_layout needs the argument height"},
      {"a string width from the overlay", "voice", Json{{"width", "100"}, {"height", 100}},
       "Command voice_overlay_layout: the argument width must be a number"},
      {"the main window", "main", Json{{"width", 100}, {"height", 100}}, "Not allowed."},
      {"infinite", "voice", Json{{"width", std::numeric_limits<double>::infinity()}, {"height", 100}}, "Not a size."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = v.app->call(test::Caller(row.window), "voice_overlay_layout", row.args).wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error_text(), row.error);
    EXPECT_EQ(v.shell->voice_size().width, 208);
    EXPECT_EQ(v.shell->voice_size().height, 268);
  }
  // Without a window the size is still kept, for the next one.
  v.on_main([&] { close_overlay(*v.app); });
  v.settle();
  auto size = voice_overlay_layout(*v.app, *v.shell, CardLayout{100, 100});
  ASSERT_TRUE(size);
  v.settle();
  EXPECT_EQ(v.shell->voice_size().width, 100);
}

// The panel shown with the pointer away from the card; the tracker then follows the pointer.
TEST(CursorTracker, LetsTheMouseThroughExceptOverTheCard) {
  VoiceApp v;
  v.app->set_cursor(platform::PhysicalPosition{10, 10});
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  v.page_ready();
  ASSERT_TRUE(v.panel_visible());
  // Panel at (1064, 284), scale 1: the initial card's hit area is x 1148..1340, y 624..876.
  EXPECT_TRUE(v.app->window("voice")->ignore_cursor_events);
  EXPECT_TRUE(v.shell->cursor_tracker_running.load());
  auto crossings = [&] {
    auto requests = v.app->window("voice")->requests;
    return std::count(requests.begin(), requests.end(), "set_ignore_cursor_events");
  };
  // Ticks until the window takes the mouse exactly when the pointer is over the card.
  auto follows = [&](bool over) {
    return eventually([&] {
      v.clock->advance(kCursorPollInterval);
      return v.app->window("voice")->ignore_cursor_events == !over;
    });
  };
  auto first = crossings();
  v.app->set_cursor(platform::PhysicalPosition{1240, 750});
  ASSERT_TRUE(follows(true));
  v.app->set_cursor(platform::PhysicalPosition{1241, 751});
  ASSERT_TRUE(follows(true));
  v.app->set_cursor(platform::PhysicalPosition{1240, 500});
  ASSERT_TRUE(follows(false));
  // A request only on each crossing, whatever the ticks in between.
  for (int i = 0; i < 5; ++i) v.clock->advance(kCursorPollInterval);
  v.settle();
  EXPECT_GE(crossings() - first, 2);
  EXPECT_LE(crossings() - first, 3) << "the tracker's first tick may come after the show";
  auto sleeps = v.clock->sleeps();
  EXPECT_GE(std::count(sleeps.begin(), sleeps.end(), kCursorPollInterval), 2) << "the tracker waits 16 ms between ticks";

  // Hidden, the tracker stops within a tick; the next show starts a fresh one whose first tick sets
  // the state again.
  v.command(VoiceCommand::End{});
  ASSERT_TRUE(eventually([&] {
    v.clock->advance(kCursorPollInterval);
    return !v.shell->cursor_tracker_running.load();
  }));
  v.app->set_cursor(platform::PhysicalPosition{1240, 750});
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  EXPECT_TRUE(v.shell->cursor_tracker_running.load());
  EXPECT_FALSE(v.app->window("voice")->ignore_cursor_events) << "the show itself sets it from the pointer";
  v.app->set_cursor(platform::PhysicalPosition{10, 10});
  ASSERT_TRUE(follows(false));
}

// Hide and show in quick succession: whenever the panel is visible, a tracker runs for it.
TEST(CursorTracker, AShowRightAfterAHideIsNeverLeftWithoutATracker) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  v.page_ready();
  v.clock->set_auto_advance(true);
  // The tracker may have begun its sleep before the clock ran on its own: that sleep ends only
  // when the clock is moved.
  v.clock->advance(kCursorPollInterval);
  for (int i = 0; i < 100; ++i) {
    v.command(VoiceCommand::End{});
    v.command(VoiceCommand::Start{VoiceSource::Tray});
    ASSERT_TRUE(v.panel_visible());
    // The pointer moves onto the card: a running tracker lets the card take the mouse.
    v.app->set_cursor(platform::PhysicalPosition{1240, 750});
    ASSERT_TRUE(eventually([&] { return !v.app->window("voice")->ignore_cursor_events; })) << i;
    v.app->set_cursor(platform::PhysicalPosition{10, 10});
    ASSERT_TRUE(eventually([&] { return v.app->window("voice")->ignore_cursor_events; })) << i;
  }
  v.clock->set_auto_advance(false);
}

}  // namespace
}  // namespace orv::app::voice
