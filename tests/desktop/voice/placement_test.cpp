/*
 * Tests where the voice panel is placed and when its place is saved. overlay_position turns a
 * monitor, an optional saved point and the card's size into the panel's top-left corner, and
 * overlay_monitor_area and cursor_monitor_area choose the monitor. The Placed fixture checks that
 * moves are saved after a delay, keyed by monitor name, in the settings. The panel is 360 by 600
 * points with the visible card centred across it and sitting at its bottom. A saved point is
 * bounded so that the card, not the whole panel, stays 16 points inside the monitor.
 */
#include "voice/placement.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "shell/monitor_area.h"
#include "voice_fixture.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::VoiceApp;

TEST(OverlayPosition, SavedPointsAreKeptSoTheCardStaysInsideAndTheDefaultIsBottomRight) {
  // Each monitor is a name, an x and y, and a width and height in points.
  const OverlayMonitor m{"Built-in", 0, 0, 1440, 900};
  const OverlayMonitor offset{"Studio", 1440, -200, 2560, 1440};
  const OverlayMonitor tiny{"tiny", 0, 0, 100, 100};
  // dx = (360 - 208) / 2 = 76 and dy = 600 - 268 = 332.
  const VoiceSize initial{208, 268};  // dx 76, dy 332
  // (360 - 71) / 2 = 144.5, floored to 144. A card 600 high fills the panel, so dy is 0.
  const VoiceSize odd{71, 600};       // dx floor(144.5) = 144, dy 0
  struct Row {
    const char* name;
    OverlayMonitor monitor;
    std::optional<Point> saved;
    VoiceSize card;
    platform::LogicalPosition want;
  };
  // On the 1440 by 900 monitor the default is 1440 - 376 = 1064 and 900 - 616 = 284. A point far
  // to the left puts the card's left edge at 16, so the panel's x is 16 - 76 = -60. A point far to
  // the right puts the card's right edge at 1424, so x = 1424 - 208 - 76 = 1140. On the tiny
  // monitor the default falls below the monitor's corner and is raised to 16 for the panel itself,
  // while a saved point is bounded by the card, with the lower bound winning.
  const std::vector<Row> rows = {
      {"default", m, std::nullopt, initial, {1064, 284}},
      {"default on an offset monitor", offset, std::nullopt, initial, {1440 + 2560 - 376, -200 + 1440 - 616}},
      {"default on a monitor smaller than the panel", tiny, std::nullopt, initial, {16, 16}},
      {"saved inside", m, Point{500, 200}, initial, {500, 200}},
      {"saved rounded, halves away from zero", m, Point{500.5, 200.4}, initial, {501, 200}},
      {"saved far left and up: the card 16 inside", m, Point{-3000, -3000}, initial, {16 - 76, 16 - 332}},
      {"saved far right and down", m, Point{9000, 9000}, initial, {1440 - 16 - 360 + 76, 900 - 16 - 600}},
      {"saved left of its monitor", offset, Point{0, 0}, initial, {1440 + 16 - 76, 0}},
      {"a card with an odd width", m, Point{-3000, 9000}, odd, {16 - 144, 900 - 16 - 600}},
      {"too small a monitor: the low bound wins", tiny, Point{9000, 9000}, initial, {16 - 76, 16 - 332}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(overlay_position(row.monitor, row.saved, row.card), row.want);
  }
  // The initial card at the default place: its right edge 92 points and its bottom edge 16 points
  // from the monitor's edges.
  auto p = overlay_position(m, std::nullopt, initial);
  EXPECT_EQ(1440 - (p.x + 76 + 208), 92);
  EXPECT_EQ(900 - (p.y + 600), 16);
}

TEST(OverlayMonitors, UnderThePointerElseThePrimaryAndWithAnAnchorNoFallback) {
  VoiceApp v(false);
  auto monitors = test::two_monitors();
  // With its name removed, the second monitor is reported as "display".
  monitors[1].name.reset();
  // The second monitor, at index 1, is the one used as the fallback below.
  v.app->set_monitors(monitors, 1);
  struct Row {
    const char* name;
    std::optional<platform::PhysicalPosition> cursor;
    std::optional<platform::PhysicalPosition> anchor;
    std::optional<OverlayMonitor> want;
  };
  const OverlayMonitor builtin{"Built-in", 0, 0, 1440, 900};
  const OverlayMonitor unnamed{"display", 2880, 0, 2560, 1440};
  // Pointer and anchor positions are physical. The first monitor covers physical x up to 2879 and
  // y up to 1799, yet is reported as 1440 by 900. The second starts at physical x 2880 and is 1440
  // high, so an anchor at y 1500 lands on neither monitor. An anchor replaces the pointer and has
  // no fallback, and having no pointer gives nullopt.
  const std::vector<Row> rows = {
      {"pointer on the first", platform::PhysicalPosition{10, 10}, std::nullopt, builtin},
      {"pointer on the second, which has no name", platform::PhysicalPosition{3000, 10}, std::nullopt, unnamed},
      {"pointer off every monitor: the primary", platform::PhysicalPosition{-10, -10}, std::nullopt, unnamed},
      {"no pointer", std::nullopt, std::nullopt, std::nullopt},
      {"anchor on the first", platform::PhysicalPosition{3000, 10}, platform::PhysicalPosition{2879, 1799}, builtin},
      {"anchor off every monitor", platform::PhysicalPosition{10, 10}, platform::PhysicalPosition{2880, 1500}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v.app->set_cursor(row.cursor);
    EXPECT_EQ(overlay_monitor_area(*v.app, row.anchor), row.want);
  }
  v.app->set_cursor(platform::PhysicalPosition{3000, 10});
  EXPECT_EQ(cursor_monitor_area(*v.app), (MonitorArea{2880, 0, 2560, 1440, 1}));
  v.app->set_cursor(platform::PhysicalPosition{10, 10});
  EXPECT_EQ(cursor_monitor_area(*v.app), (MonitorArea{0, 0, 1440, 900, 2}));
  // When the point lookup fails, cursor_monitor_area falls back to the primary while
  // overlay_monitor_area with an anchor gives nullopt. Once the primary query fails too, nothing
  // is left.
  v.app->inject_failure("screens.monitor_from_point", "gone");
  EXPECT_EQ(cursor_monitor_area(*v.app), (MonitorArea{2880, 0, 2560, 1440, 1})) << "the primary";
  EXPECT_EQ(overlay_monitor_area(*v.app, platform::PhysicalPosition{10, 10}), std::nullopt);
  v.app->inject_failure("screens.primary_monitor", "gone");
  EXPECT_EQ(cursor_monitor_area(*v.app), std::nullopt);
}

// The panel shown on the first monitor from the tray, its own placement saved once.
struct Placed : ::testing::Test {
  // Each test begins after this first save has landed, so saved() already holds an entry for
  // Built-in.
  Placed() {
    v.command(VoiceCommand::Start{VoiceSource::Tray});
    v.page_ready();
    // The placement's own move is saved like any other, 300 ms later.
    EXPECT_TRUE(v.sleeps_begun(kPositionSaveDelay, 1));
    v.clock->advance(kPositionSaveDelay);
    EXPECT_TRUE(eventually([&] { return saved().contains("Built-in"); }));
  }
  // Reads the saved positions, keyed by monitor name, through the settings store.
  std::map<std::string, Point> saved() { return settings_snapshot(*v.shell->settings).voice_positions; }
  // Reads the settings file as raw text, to detect whether anything was written at all.
  std::string file() {
    std::ifstream in(v.shell->settings->path());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  VoiceApp v;
};

TEST_F(Placed, ManyMovesAreSavedOnce300MsAfterTheLast) {
  // The first save is the default bottom-right place on the built-in monitor.
  EXPECT_EQ(saved().at("Built-in"), (Point{1064, 284}));
  // A drag: twenty moves in a row, each starting its own save 300 ms later (on a timer).
  auto now = v.clock->steady_now();
  // The last move, with i = 20, goes to 2 * 120 by 2 * 70, which is the 240 by 140 expected below.
  for (int i = 1; i <= 20; ++i) v.app->move_window("voice", platform::PhysicalPosition{2 * (100 + i), 2 * (50 + i)});
  v.settle();
  auto deadlines = background_tasks(*v.app)->timer_deadlines();
  // The clock doesn't move during the drag, so all twenty timers share one deadline.
  EXPECT_EQ(std::count(deadlines.begin(), deadlines.end(), now + kPositionSaveDelay), 20) << deadlines.size();
  std::string before = file();
  // One millisecond before the deadline the file is unchanged, and the last millisecond lets the
  // save run.
  v.clock->advance(std::chrono::milliseconds(299));
  EXPECT_EQ(file(), before) << "299 ms after the last move nothing is written";
  v.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return saved().at("Built-in") == Point{240, 140}; }));
}

TEST_F(Placed, APlaceIsSavedForTheMonitorUnderTheCardAndRestoredFromThere) {
  // Dragged mostly onto the second monitor: the card's centre is there.
  v.app->move_window("voice", platform::PhysicalPosition{2880 - 100, 300});
  // Two sleeps have begun: the first save's and this move's.
  ASSERT_TRUE(v.sleeps_begun(kPositionSaveDelay, 2));
  v.clock->advance(kPositionSaveDelay);
  ASSERT_TRUE(eventually([&] { return saved().contains("Studio"); }));
  EXPECT_EQ(saved().at("Studio"), (Point{2780, 300}));
  // The next call from the pointer's monitor opens at the saved place, kept inside that monitor.
  v.command(VoiceCommand::End{});
  v.app->set_cursor(platform::PhysicalPosition{4000, 100});
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  // The saved x 2780 would put the card inside Studio's 16-point margin, so x is raised to 2880 +
  // 16 - 76 = 2820. The y of 300 fits and is kept.
  EXPECT_EQ(v.app->window("voice")->position, (platform::LogicalPosition{2880 + 16 - 76, 300}));
}

TEST_F(Placed, NothingIsSavedWhenThePanelIsGoneOrTheCardOnNoMonitor) {
  auto before = saved();
  // Hidden, the panel's tracker ends, so that the saves can be waited for.
  v.command(VoiceCommand::End{});
  ASSERT_TRUE(eventually([&] {
    // Advances in 16 ms steps so the tracker's sleeps keep ending until it stops.
    v.clock->advance(std::chrono::milliseconds(16));
    return !v.shell->cursor_tracker_running.load();
  }));
  // And the first call's ready watchdog, long satisfied, ends too.
  v.clock->advance(kOverlayReadyTimeout);
  ASSERT_TRUE(background_tasks(*v.app)->wait_idle());
  // A card far off every monitor has no monitor to be saved under.
  v.app->move_window("voice", platform::PhysicalPosition{-9000, -9000});
  ASSERT_TRUE(v.sleeps_begun(kPositionSaveDelay, 2));
  v.clock->advance(kPositionSaveDelay);
  ASSERT_TRUE(background_tasks(*v.app)->wait_idle());
  // This move is onto a monitor, but the window is closed before its save runs.
  v.app->move_window("voice", platform::PhysicalPosition{200, 200});
  v.app->close_window("voice");
  ASSERT_TRUE(v.sleeps_begun(kPositionSaveDelay, 3));
  v.clock->advance(kPositionSaveDelay);
  ASSERT_TRUE(background_tasks(*v.app)->wait_idle());
  // Neither save changed the stored positions.
  EXPECT_EQ(saved(), before);
}

TEST_F(Placed, AScaleChangeSetsThePanelBackTo360By600Points) {
  // Resized to 500 by 500 first, so the scale change must be what brings the panel back.
  v.on_main([&] { (void)v.app->windows().set_inner_size("voice", {500, 500}); });
  v.app->set_scale_factor("voice", 2.0);
  v.settle();
  EXPECT_EQ(v.app->window("voice")->size, (platform::LogicalSize{360, 600}));
}

}  // namespace
}  // namespace orv::app::voice
