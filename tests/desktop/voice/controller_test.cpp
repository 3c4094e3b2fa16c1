#include "voice/controller.h"

#include <gtest/gtest.h>

#include "voice/card.h"
#include "voice/overlay_commands.h"
#include "voice/panel.h"
#include "voice_fixture.h"

namespace orv::app::voice {
namespace {

using orv::test::eventually;
using test::VoiceApp;

constexpr const char* kIdleJson = R"({"phase":"idle","muted":false,"agentSpeaking":false})";

std::vector<std::string> commands_sent(const VoiceApp& v) {
  std::vector<std::string> out;
  for (const auto& e : v.app->emitted())
    if (e.event == "voice-overlay://command") out.push_back(e.payload);
  return out;
}

TEST(VoiceController, AStartFromTheTrayWaitsForThePageThenShowsThePanel) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  // The window exists, hidden, and the tray's source waits for the page.
  auto window = v.app->window("voice");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(window->url, v.url("/overlay/voice"));
  EXPECT_EQ(v.shell->voice_panel_state(), 1);
  EXPECT_EQ(v.states(), std::vector<std::string>{R"({"phase":"opening","muted":false,"agentSpeaking":false,"source":"tray"})"});
  EXPECT_EQ(v.tray_refreshes.load(), 1);
  EXPECT_TRUE(commands_sent(v).empty());
  // The watchdog waits exactly 20 s.
  EXPECT_EQ(v.clock->wait_for_sleep(1), kOverlayReadyTimeout);

  v.page_ready();
  EXPECT_EQ(commands_sent(v), std::vector<std::string>{R"("start")"});
  EXPECT_EQ(v.page_commands(), std::vector<std::string>{R"("start")"});
  EXPECT_EQ(v.shell->voice.state().start_sends, 1);
  EXPECT_TRUE(v.panel_visible());
  EXPECT_EQ(v.shell->voice_panel_state(), 3);
  EXPECT_EQ(v.app->panel("voice")->ordered_front, 1);
  EXPECT_EQ(v.states().size(), 1u) << "ready changes nothing the web app sees";

  // The page lays its card out; the panel follows.
  ASSERT_TRUE(v.overlay_call("voice_overlay_layout", Json{{"width", 300}, {"height", 200}}).ok);
  EXPECT_EQ(v.app->panel("voice")->backdrop_frames, (std::vector<platform::LogicalRect>{{30, 400, 300, 200}}));

  // The page comes up, and the call ends from the tray: "end", reset at once, panel hidden; the
  // page's idle afterwards changes nothing the web app sees.
  v.publish(R"({"phase":"live","muted":false,"agentSpeaking":true})");
  v.command(VoiceCommand::End{});
  EXPECT_EQ(commands_sent(v).back(), R"("end")");
  EXPECT_FALSE(v.panel_visible());
  EXPECT_TRUE(v.app->window("voice")->ignore_cursor_events);
  EXPECT_EQ(v.states().back(), kIdleJson);
  auto emitted = v.states().size();
  auto refreshes = v.tray_refreshes.load();
  v.publish(R"({"phase":"idle"})");
  EXPECT_FALSE(v.shell->voice.state().ending);
  EXPECT_EQ(v.states().size(), emitted);
  EXPECT_EQ(v.tray_refreshes.load(), refreshes);
}

TEST(VoiceController, APageThatNeverReportsReadyIsClosedAfterTwentySeconds) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  ASSERT_EQ(v.clock->wait_for_sleep(1), kOverlayReadyTimeout);
  v.clock->advance(kOverlayReadyTimeout - std::chrono::milliseconds(1));
  v.settle();
  EXPECT_TRUE(v.app->window("voice"));
  v.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return !v.app->window("voice").has_value(); }));
  ASSERT_TRUE(eventually([&] { return v.states().size() >= 2; }));
  v.settle();
  EXPECT_EQ(v.states().back(), kIdleJson);
  EXPECT_EQ(voice_snapshot(*v.shell), VoiceSnapshot{});
}

TEST(VoiceController, TheWatchdogAlsoClosesAStartThatBecamePendingAgain) {
  VoiceApp v;
  auto first = v.clock->steady_now();
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  ASSERT_TRUE(v.clock->wait_for_sleep(1));
  // End while pending: nothing goes to the page.
  v.command(VoiceCommand::End{});
  EXPECT_TRUE(commands_sent(v).empty());
  v.clock->advance(std::chrono::seconds(10));
  v.command(VoiceCommand::Start{VoiceSource::App});
  // Each start that waits has a watchdog of its own, 20 s after it.
  EXPECT_EQ(background_tasks(*v.app)->timer_deadlines(),
            (std::vector<std::chrono::steady_clock::time_point>{first + kOverlayReadyTimeout,
                                                                 first + std::chrono::seconds(10) + kOverlayReadyTimeout}));
  // The first watchdog wakes 10 s into the second start and closes it.
  v.clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return !v.app->window("voice").has_value(); }));
  v.settle();
  EXPECT_EQ(voice_snapshot(*v.shell).phase, VoicePhase::Idle);
}

TEST(VoiceController, AWatchdogThatFindsNothingPendingLeavesTheOverlayAlone) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  ASSERT_TRUE(v.clock->wait_for_sleep(1));
  v.command(VoiceCommand::End{});
  v.clock->advance(kOverlayReadyTimeout);
  ASSERT_TRUE(background_tasks(*v.app)->wait_idle());
  v.settle();
  EXPECT_TRUE(v.app->window("voice")) << "the hidden overlay stays for the next call";
}

TEST(VoiceController, APublishThatChangesNothingIsNotSentOnButAClosingAlwaysIs) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  v.page_ready();
  v.publish(R"({"phase":"connecting"})");
  auto emitted = v.states().size();
  auto refreshes = v.tray_refreshes.load();
  v.publish(R"({"phase":"connecting","muted":"true"})");
  EXPECT_EQ(v.states().size(), emitted);
  EXPECT_EQ(v.tray_refreshes.load(), refreshes);

  // Mute toggles only while live; a toggle otherwise does nothing at all.
  v.command(VoiceCommand::ToggleMute{});
  EXPECT_EQ(commands_sent(v), std::vector<std::string>{R"("start")"});
  v.publish(R"({"phase":"live"})");
  v.command(VoiceCommand::ToggleMute{});
  EXPECT_EQ(commands_sent(v).back(), R"("toggle-mute")");

  v.command(VoiceCommand::End{});
  v.command(VoiceCommand::OverlayClosed{});
  emitted = v.states().size();
  v.command(VoiceCommand::OverlayClosed{});
  EXPECT_EQ(v.states().size(), emitted + 1);
  EXPECT_EQ(v.states().back(), kIdleJson);
}

TEST(VoiceController, APageThatFallsBackToIdleWhileOpeningGetsStartOnceMoreThenIsGivenUp) {
  VoiceApp v;
  v.command(VoiceCommand::Start{VoiceSource::Tray});
  v.page_ready();
  ASSERT_TRUE(v.panel_visible());
  v.publish(R"({"phase":"idle"})");
  EXPECT_EQ(commands_sent(v), (std::vector<std::string>{R"("start")", R"("start")"}));
  EXPECT_EQ(voice_snapshot(*v.shell).phase, VoicePhase::Opening);
  v.publish(R"({"phase":"idle"})");
  EXPECT_EQ(voice_snapshot(*v.shell), VoiceSnapshot{});
  EXPECT_FALSE(v.panel_visible());
}

TEST(VoiceController, TheTalkShortcutStartsAndEndsOnAPressAndIgnoresTheRelease) {
  VoiceApp v;
  v.on_main([&] { on_talk_shortcut(*v.app, platform::ShortcutState::Released); });
  v.settle();
  EXPECT_EQ(voice_snapshot(*v.shell), VoiceSnapshot{});
  v.on_main([&] { on_talk_shortcut(*v.app, platform::ShortcutState::Pressed); });
  v.settle();
  EXPECT_EQ(voice_snapshot(*v.shell).phase, VoicePhase::Opening);
  EXPECT_EQ(voice_snapshot(*v.shell).source, VoiceSource::Tray);
  v.on_main([&] { on_talk_shortcut(*v.app, platform::ShortcutState::Pressed); });
  v.settle();
  EXPECT_EQ(voice_snapshot(*v.shell).phase, VoicePhase::Idle);
}

// A live call ended from each place a call can end from.
TEST(VoiceController, ACallEndsFromEveryPlace) {
  struct Way {
    const char* name;
    std::function<void(VoiceApp&)> end;
    bool window_gone;
  };
  const std::vector<Way> ways = {
      {"tray item", [](VoiceApp& v) { v.command(VoiceCommand::End{}); }, false},
      {"talk shortcut",
       [](VoiceApp& v) {
         v.on_main([&] { on_talk_shortcut(*v.app, platform::ShortcutState::Pressed); });
         v.settle();
       },
       false},
      {"web app", [](VoiceApp& v) { EXPECT_TRUE(v.main_call("voice_request", Json{{"request", "end"}}).ok); }, false},
      {"the page", [](VoiceApp& v) { v.publish(R"({"phase":"idle"})"); }, false},
      {"window closed", [](VoiceApp& v) { v.app->close_window("voice"); v.settle(); }, true},
      {"page leaves the overlay", [](VoiceApp& v) {
         EXPECT_FALSE(v.app->load_page("voice", v.url("/dashboard/settings")));
         v.settle();
       }, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    VoiceApp v;
    v.command(VoiceCommand::Start{VoiceSource::Tray});
    v.page_ready();
    v.publish(R"({"phase":"live"})");
    ASSERT_TRUE(v.panel_visible());
    way.end(v);
    EXPECT_EQ(voice_snapshot(*v.shell), VoiceSnapshot{});
    EXPECT_EQ(v.sent_states().back(), kIdleJson);
    EXPECT_FALSE(v.panel_visible());
    EXPECT_EQ(!v.app->window("voice").has_value(), way.window_gone);
  }
}

TEST(VoiceController, EveryChangeRefreshesTheTrayWithNoLockHeld) {
  VoiceApp v;
  std::vector<VoiceSnapshot> seen;
  std::mutex seen_mu;
  v.shell->set_tray_refresh([&] {
    // Reading the call from the tray would wait for ever if the "voice" lock were still held.
    auto s = voice_snapshot(*v.shell);
    std::lock_guard lock(seen_mu);
    seen.push_back(s);
  });
  v.command(VoiceCommand::Start{VoiceSource::App});
  v.command(VoiceCommand::ToggleMute{});
  v.command(VoiceCommand::End{});
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].phase, VoicePhase::Opening);
  EXPECT_EQ(seen[1], VoiceSnapshot{});
}

// Commands from a worker thread (as IPC tasks and the relay's threads send them) race with panel
// work on the main thread (shows, placement, click-through), the tracker, watchdogs and saves, all
// at once on a clock whose every wait passes at once. The tray hook waits for the main thread as
// the real tray does and reads the call: a lock held across it would stop this.
TEST(VoiceLocks, CommandsFromAWorkerAndPanelWorkOnTheMainThreadNeverWaitOnEachOther) {
  VoiceApp v;
  v.shell->set_tray_refresh([&v] {
    (void)voice_snapshot(*v.shell);
    (void)platform::run_query(v.app->main_thread(), [&]() -> platform::Result<bool> {
      (void)voice_snapshot(*v.shell);
      return v.app->windows().exists("voice");
    });
  });
  v.clock->set_auto_advance(true);
  v.app->subscribe("main", "voice://state");

  std::atomic<bool> done{false};
  std::jthread work([&] {
    std::jthread worker([&] {
      for (int i = 0; i < 150; ++i) {
        handle_voice_command(*v.app, VoiceCommand::Start{VoiceSource::App});
        handle_voice_command(*v.app, VoiceCommand::OverlayReady{});
        handle_voice_command(*v.app, VoiceCommand::Publish{OverlaySnapshot{OverlayPhase::Live, i % 2 == 0, true, std::nullopt, std::nullopt}});
        handle_voice_command(*v.app, VoiceCommand::ToggleMute{});
        (void)v.shell->set_voice_size(VoiceSize{100.0 + i, 200.0 + i});
        handle_voice_command(*v.app, VoiceCommand::End{});
        if (i % 10 == 0) handle_voice_command(*v.app, VoiceCommand::OverlayClosed{});
      }
    });
    for (int i = 0; i < 150; ++i) {
      v.app->set_cursor(platform::PhysicalPosition{i * 20, 1700 - i});
      v.on_main([&] {
        handle_voice_command(*v.app, VoiceCommand::Start{VoiceSource::Tray});
        show_overlay(*v.app, VoiceSource::Tray);
        (void)cursor_over_card(*v.app, *v.shell);
        if (i % 7 == 0) close_overlay(*v.app);
      });
      if (i % 5 == 0 && v.app->window("voice")) v.app->move_window("voice", platform::PhysicalPosition{i, i});
    }
    worker.join();
    done = true;
  });
  // Bounded: a deadlock fails here instead of hanging the run.
  if (!eventually([&] { return done.load(); }, std::chrono::seconds(90))) {
    ADD_FAILURE() << "commands and panel work waited on each other";
    std::abort();
  }
  v.command(VoiceCommand::End{});
  v.clock->set_auto_advance(false);
  EXPECT_EQ(voice_snapshot(*v.shell), VoiceSnapshot{});
  EXPECT_FALSE(v.panel_visible());
}

}  // namespace
}  // namespace orv::app::voice
