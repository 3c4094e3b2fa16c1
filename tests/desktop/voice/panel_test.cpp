/*
 * Tests the voice overlay's panel with the VoiceApp fixture. It checks the window plan and native
 * panel settings made on the first start, and how a show waits for the page's ready command. It
 * also checks where the panel goes for a tray call and for a web-app call, and how a failed panel
 * conversion, monitor query or window creation is handled. The two helpers are show_ready_panel,
 * which starts a call and reports the page ready, and count, which tallies the named requests a
 * fake window recorded.
 */
#include "voice/panel.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "voice/placement.h"
#include "voice_fixture.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::VoiceApp;

// A call started from the source with the page ready, so that the panel shows at once.
void show_ready_panel(VoiceApp& v, VoiceSource source) {
  v.command(VoiceCommand::Start{source});
  v.page_ready();
  // A failure here returns from this helper only; the calling test carries on.
  ASSERT_TRUE(v.panel_visible());
}

// Used to check that a step did not repeat a request, such as a show or a move.
std::size_t count(const std::vector<std::string>& requests, const std::string& what) {
  return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), what));
}

TEST(VoicePanel, TheWindowIsAHiddenTransparentFloatingPanelOnTheOverlayPage) {
  VoiceApp v;
  // A tray start creates the window without showing it, so the plan below is the one it was built
  // from.
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  auto w = v.app->window("voice");
  ASSERT_TRUE(w);
  const auto& plan = w->plan;
  EXPECT_EQ(plan.url, v.url("/overlay/voice"));
  EXPECT_EQ(plan.title, "Orvanta voice");
  EXPECT_EQ(plan.inner_size, (platform::LogicalSize{360, 600}));
  // The panel starts hidden and unfocused, with no frame, shadow or resizing, and it doesn't save
  // its own window state.
  EXPECT_FALSE(plan.resizable || plan.minimizable || plan.maximizable || plan.visible || plan.focused ||
               plan.decorations || plan.shadow || plan.persist_state);
  EXPECT_TRUE(plan.closable && plan.transparent && plan.always_on_top && plan.visible_on_all_workspaces);
  EXPECT_EQ(plan.background, (platform::Rgba{0, 0, 0, 0}));
  EXPECT_TRUE(plan.webview.transparent && plan.webview.accept_first_mouse);
  EXPECT_EQ(plan.webview.background, (platform::Rgba{0, 0, 0, 0}));
  EXPECT_TRUE(plan.webview.on_navigation && plan.webview.on_response && plan.webview.on_page_load &&
              plan.webview.on_media_permission);
  // Created letting the mouse pass through the transparent panel.
  EXPECT_TRUE(w->ignore_cursor_events);

  auto panel = v.app->panel("voice");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->class_name, "VoicePanel");
  EXPECT_EQ(panel->level, 1000);
  EXPECT_EQ(panel->style_mask, 0u);
  EXPECT_EQ(panel->collection_behavior, 337u);
  EXPECT_EQ(panel->hides_on_deactivate, false);
  EXPECT_EQ(panel->has_shadow, false);
  // Nothing has been shown yet, so the panel hasn't been ordered to the front.
  EXPECT_EQ(panel->ordered_front, 0);
}

TEST(VoicePanel, AShowWaitsForThePageAndTheReadyCommandShowsItOnce) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::App});
  // An App start leaves the panel state at 0 until the page is ready.
  EXPECT_EQ(v.shell->voice_panel_state(), 0) << "the web app's source waits";
  EXPECT_FALSE(v.panel_visible());
  v.page_ready();
  EXPECT_TRUE(v.panel_visible());
  // The ready command moves the state to 3 and shows the panel.
  EXPECT_EQ(v.shell->voice_panel_state(), 3);
  // A second ready shows nothing more.
  (void)v.overlay_call("voice_overlay_ready");
  // ordered_front stays at 1, so the repeated ready didn't bring the panel forward again.
  EXPECT_EQ(v.app->panel("voice")->ordered_front, 1);
}

TEST(VoicePanel, AHideWhileASourceWaitsClearsItSoALaterReadyShowsNothing) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  // Ending before the page is ready clears the pending show.
  v.command(VoiceCommand::End{});
  EXPECT_EQ(v.shell->voice_panel_state(), 3);
  // The ready that follows finds nothing to show, so the panel stays hidden and is never ordered
  // to the front.
  v.page_ready();
  EXPECT_FALSE(v.panel_visible());
  EXPECT_EQ(v.app->panel("voice")->ordered_front, 0);
}

TEST(VoicePanel, AShowWithoutASourceThatWaitsIsShownAsTheWebApps) {
  VoiceApp v;
  // show_overlay with no source leaves the same panel state as an App start.
  v.on_main([&] { show_overlay(*v.app, std::nullopt); });
  EXPECT_EQ(v.shell->voice_panel_state(), 0);
}

TEST(VoicePanel, ASecondShowWhileVisibleNeitherMovesNorShowsAgain) {
  VoiceApp v;
  show_ready_panel(v, VoiceSource::Tray);
  // The request log before and after a second tray start shows no new cursor-events request. There
  // is no second ordering to the front, and the default {1064, 284} is unchanged.
  auto before = v.app->window("voice")->requests;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  auto after = v.app->window("voice")->requests;
  EXPECT_EQ(count(after, "set_ignore_cursor_events"), count(before, "set_ignore_cursor_events"));
  EXPECT_EQ(v.app->panel("voice")->ordered_front, 1);
  EXPECT_EQ(v.app->window("voice")->position, (platform::LogicalPosition{1064, 284}));
}

TEST(VoicePanel, TheTraysCallOpensUnderThePointerAndTheWebAppsBesideTheMainWindow) {
  // The pointer on the second monitor: the tray's call opens there, at its bottom-right corner.
  {
    VoiceApp v;
    // Physical x 3000 lies on the second monitor, which begins at physical x 2880.
    v.app->set_cursor(platform::PhysicalPosition{3000, 100});
    show_ready_panel(v, VoiceSource::Tray);
    // The panel goes to the bottom-right of the 2560 by 1440 monitor at logical x 2880: 2880 +
    // 2560 - 376 = 5064 and 1440 - 616 = 824. Here 376 and 616 are the 360 by 600 panel plus 16.
    EXPECT_EQ(v.app->window("voice")->position, (platform::LogicalPosition{2880 + 2560 - 376, 1440 - 616}));
  }
  // The main window on the first monitor: the web app's call opens there, wherever the pointer.
  {
    VoiceApp v;
    v.app->set_cursor(platform::PhysicalPosition{3000, 100});
    show_ready_panel(v, VoiceSource::App);
    // The same bottom-right rule on the 1440 by 900 monitor gives 1064 by 284, because the App
    // source places the panel by the main window, not by the pointer.
    EXPECT_EQ(v.app->window("voice")->position, (platform::LogicalPosition{1440 - 376, 900 - 616}));
  }
}

TEST(VoicePanel, TheWebAppsCallWithTheMainWindowOnNoMonitorStaysWhereItWasAndStillShows) {
  VoiceApp v;
  // A main window far off every monitor leaves no monitor to place the panel by.
  v.on_main([&] { (void)v.app->windows().set_outer_position("main", {-5000, -5000}); });
  show_ready_panel(v, VoiceSource::App);
  // No position is set and no move is requested, yet show_ready_panel has already checked that the
  // panel is visible.
  EXPECT_FALSE(v.app->window("voice")->position.has_value());
  EXPECT_EQ(count(v.app->window("voice")->requests, "set_outer_position"), 0u);
}

TEST(VoicePanel, AFailedMonitorQueryLeavesThePanelWhereItIsAndStillShowsIt) {
  VoiceApp v;
  // The pointer query fails, so the tray source has no monitor to place the panel on.
  v.app->inject_failure("screens.cursor_position", "no pointer");
  show_ready_panel(v, VoiceSource::Tray);
  EXPECT_FALSE(v.app->window("voice")->position.has_value());
  // Unknown pointer: the panel lets the mouse through.
  EXPECT_TRUE(v.app->window("voice")->ignore_cursor_events);
}

TEST(VoicePanel, APanelThatCantBeMadeWorksAsAPlainWindowAndSaysSoOncePerCreation) {
  orv::test::LogCapture logs;
  VoiceApp v;
  // Conversion to a native panel fails, so no panel record exists and the window is shown as an
  // ordinary one.
  v.app->inject_failure("panels.convert", "no panel class");
  show_ready_panel(v, VoiceSource::Tray);
  EXPECT_FALSE(v.app->panel("voice"));
  EXPECT_EQ(count(v.app->window("voice")->requests, "show"), 1u);
  // End then Start reuses the window, so the conversion failure is logged once, not once per show.
  v.command(VoiceCommand::End{});
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  EXPECT_TRUE(v.panel_visible());
  EXPECT_EQ(logs.lines("voice panel: no panel class"), std::vector<std::string>{"voice panel: no panel class"});
  // Closing it destroys the plain window.
  v.on_main([&] { close_overlay(*v.app); });
  // Lets the close finish on the fake app before the window is checked.
  v.settle();
  EXPECT_FALSE(v.app->window("voice"));
}

TEST(VoicePanel, AWindowThatCantBeBuiltIsLoggedAndTheWatchdogEndsTheCall) {
  orv::test::LogCapture logs;
  VoiceApp v;
  v.app->inject_failure("windows.create:voice", "out of windows");
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  EXPECT_FALSE(v.app->window("voice"));
  // The creation failure is logged with the overlay prefix.
  EXPECT_EQ(logs.lines("voice overlay: "), std::vector<std::string>{"voice overlay: out of windows"});
  // Waits until the ready watchdog is sleeping, so that the clock advance below reaches it.
  ASSERT_TRUE(v.clock->wait_for_sleep(1));
  // With no window, no ready ever arrives. After kOverlayReadyTimeout the watchdog ends the call
  // and the phase returns to idle.
  v.clock->advance(kOverlayReadyTimeout);
  ASSERT_TRUE(eventually([&] { return voice_snapshot(*v.shell).phase == VoicePhase::Idle; }));
}

}  // namespace
}  // namespace orv::app::voice
