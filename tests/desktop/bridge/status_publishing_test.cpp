// Status publishing: what a status change of the relay does to the pages, the tray, the person's
// notifications and the voice overlay.
#include <gtest/gtest.h>

#include "bridge/status_json.h"
#include "bridge_fixture.h"
#include "log_capture.h"
#include "shell/app_events.h"
#include "shell/background_tasks.h"
#include "shell/tray_followup.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;

using computer::ComputerStatus;
using computer::EngineState;
using test::BridgeParts;
using test::Notification;

// Sets only enabled, the engine state and the phone-call flag; link, paused and permissions keep
// ComputerStatus's defaults, so a change between two such statuses is only in these three.
ComputerStatus status(bool enabled, EngineState engine = EngineState::Off, bool phone_call = false) {
  ComputerStatus s;
  s.enabled = enabled;
  s.engine.status = engine;
  s.phone_call = phone_call;
  return s;
}

// A successful click at the given time; in the acting test below, the same time string sent twice
// counts as one action, not two.
ComputerStatus with_action(ComputerStatus s, const std::string& at) {
  s.last_action = computer::LastAction{"click", at, true};
  return s;
}

// The two notifications the rows expect: one when a phone call starts, one when control is on and
// the engine becomes ready.
const Notification kPhoneNote{std::string(kPhoneCallTitle), std::string(kPhoneCallBody)};
const Notification kReadyNote{"Your Orvanta can use this computer",
                              "Computer control is on. Stop it any time from the tray icon."};

// Only the app's own pages get statuses: main, quick-ask and child-1 get every one. voice,
// although on the service under /overlay/voice, child-8 on another site and child-9 on a local
// page get none, even though they subscribed.
TEST(StatusPublishing, EveryAppPageGetsEveryStatusInOrderAndNoOtherPageDoes) {
  BridgeParts b;
  auto& app = b.app;
  ASSERT_TRUE(create_main_window(app, b.page()));
  ASSERT_TRUE(b.w.create_quick_ask());
  create_child_window(app, b.page("/dashboard/tasks/1"), false);  // child-1
  b.plain_window("voice", b.page("/overlay/voice"));
  b.plain_window("child-8", "https://elsewhere.example/");
  b.plain_window("child-9", platform::local_page_url("offline.html"));
  ASSERT_TRUE(b.w.settle());
  for (const char* label : {"main", "quick-ask", "child-1", "voice", "child-8", "child-9"})
    ASSERT_TRUE(app.subscribe(label, std::string(kStatusEvent)));

  ComputerStatus first = status(false);
  ComputerStatus second = status(false);
  second.link = computer::LinkState::Connected;
  // Two statuses that differ only in the link; every app page gets both, in order, and last_status
  // keeps the second.
  b.host->status_changed(first);
  b.host->status_changed(second);
  ASSERT_TRUE(b.w.settle());
  std::vector<std::string> both = {status_event_json(first), status_event_json(second)};
  EXPECT_EQ(b.payloads("main", std::string(kStatusEvent)), both);
  EXPECT_EQ(b.payloads("quick-ask", std::string(kStatusEvent)), both);
  EXPECT_EQ(b.payloads("child-1", std::string(kStatusEvent)), both);
  for (const char* label : {"voice", "child-8", "child-9"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(b.payloads(label, std::string(kStatusEvent)).empty());
  }
  EXPECT_EQ(b.shell->last_status(), second);

  // A window opened later gets the statuses from its subscription on; a page that moved on
  // listens again once it has subscribed again.
  create_child_window(app, b.page("/dashboard/tasks/2"), false);  // child-2
  ASSERT_TRUE(app.load_page("main", b.page("/dashboard/settings/computer")));
  ASSERT_TRUE(b.w.settle());
  ASSERT_TRUE(app.subscribe("child-2", std::string(kStatusEvent)));
  ASSERT_TRUE(app.subscribe("main", std::string(kStatusEvent)));
  ComputerStatus third = status(false);
  third.paused = true;
  b.host->status_changed(third);
  ASSERT_TRUE(b.w.settle());
  EXPECT_EQ(b.payloads("child-2", std::string(kStatusEvent)), std::vector<std::string>{status_event_json(third)});
  // Two statuses from before the new page plus the third, as main subscribed again after loading.
  EXPECT_EQ(b.payloads("main", std::string(kStatusEvent)).size(), 3u);
  EXPECT_EQ(b.payloads("main", std::string(kStatusEvent)).back(), status_event_json(third));
  // Changes of the link or of paused alone touch neither the tray nor the person.
  EXPECT_EQ(b.tray_refreshes, 0);
  EXPECT_TRUE(app.shown_notifications().empty());
}

TEST(StatusPublishing, TheTrayAndTheNotificationsFollowTheTransitions) {
  struct Row {
    std::string name;
    std::vector<ComputerStatus> statuses;
    int tray_refreshes;
    std::vector<Notification> notes;
  };
  ComputerStatus phone_and_ready = status(true, EngineState::Ready, true);
  // Traced: "a phone call ends" refreshes the tray twice, at the call's start and at its end, but
  // notifies once, as only a start notifies. "control goes off" refreshes on the first status (on)
  // and again on off. "ready again after an error, while on" refreshes once yet shows the ready
  // note each time the engine returns to Ready. "turned on while the engine is ready already"
  // refreshes without a note. With both at once the call's note comes first.
  std::vector<Row> rows = {
      {"a first status with everything off", {status(false)}, 0, {}},
      {"a first status on and ready", {status(true, EngineState::Ready)}, 1, {kReadyNote}},
      {"a phone call starts", {status(false), status(false, EngineState::Off, true)}, 1, {kPhoneNote}},
      {"a phone call ends", {status(false, EngineState::Off, true), status(false)}, 2, {kPhoneNote}},
      {"control goes off", {status(true), status(false)}, 2, {}},
      {"ready again after an error, while on",
       {status(true, EngineState::Ready), status(true, EngineState::Error), status(true, EngineState::Ready)},
       1,
       {kReadyNote, kReadyNote}},
      {"turned on while the engine is ready already",
       {status(false, EngineState::Ready), status(true, EngineState::Ready)}, 1, {}},
      {"ready while off", {status(false, EngineState::Starting), status(false, EngineState::Ready)}, 0, {}},
      {"a call and readiness together: the call first", {status(false), phone_and_ready}, 1, {kPhoneNote, kReadyNote}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh parts for each row, so its first status is compared with no earlier one.
    BridgeParts b;
    for (const auto& s : row.statuses) b.host->status_changed(s);
    EXPECT_EQ(b.tray_refreshes, row.tray_refreshes);
    EXPECT_EQ(b.app.shown_notifications(), row.notes);
  }
}

TEST(StatusPublishing, AFailedNotificationIsLoggedAndTheRestGoesOn) {
  BridgeParts b;
  orv::test::LogCapture logs;
  ASSERT_TRUE(create_main_window(b.app, b.page()));
  ASSERT_TRUE(b.w.settle());
  ASSERT_TRUE(b.app.subscribe("main", std::string(kStatusEvent)));
  // The status has a call and readiness, so two notifications are tried and both fail. Each
  // failure is logged once under "notification: ", and the tray refresh and the page's event still
  // happen.
  b.app.inject_failure("notifications.show", "notifications are off");
  b.host->status_changed(status(true, EngineState::Ready, true));
  ASSERT_TRUE(b.w.settle());
  EXPECT_EQ(b.tray_refreshes, 1);
  EXPECT_EQ(b.payloads("main", std::string(kStatusEvent)).size(), 1u);
  EXPECT_EQ(logs.lines("notification: "),
            (std::vector<std::string>{"notification: notifications are off", "notification: notifications are off"}));
}

TEST(StatusPublishing, EachNewActionShowsTheAgentActingUntilItsFollowUpFindsItOld) {
  BridgeParts b;
  auto& app = b.app;
  b.plain_window("voice", b.page("/overlay/voice"));
  ASSERT_TRUE(b.app.subscribe("voice", std::string(kVoiceOverlayActingEvent)));
  auto acting = [&] { return b.payloads("voice", std::string(kVoiceOverlayActingEvent)); };

  ComputerStatus on = status(true);
  // The status has no action, so there is no acting signal and no follow-up yet.
  b.host->status_changed(on);  // control comes on: one refresh
  auto first = b.w.clock->steady_now();
  b.host->status_changed(with_action(on, "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(b.w.clock->wait_for_sleep(1));
  // The fake clock records one sleep of exactly kTrayFollowupDelay for the first action; the tray
  // is refreshed twice, for control on and for the action.
  EXPECT_EQ(b.w.clock->sleeps(), std::vector<std::chrono::milliseconds>{kTrayFollowupDelay});
  EXPECT_EQ(b.tray_refreshes, 2);
  EXPECT_EQ(acting(), std::vector<std::string>{"true"});
  EXPECT_TRUE(agent_acting(*b.shell, b.w.clock->steady_now()));
  // The same action again, or a status without one, changes nothing.
  b.host->status_changed(with_action(on, "2026-01-01T00:00:00.000Z"));
  b.host->status_changed(on);
  EXPECT_EQ(b.tray_refreshes, 2);

  // A second action 5 s later: the first follow-up finds it young and leaves the overlay alone.
  b.w.clock->advance(5000ms);
  b.host->status_changed(with_action(on, "2026-01-01T00:00:05.000Z"));
  // Each action has a follow-up of its own, 15.1 s after it: two timers, no sleeping thread.
  EXPECT_EQ(background_tasks(app)->timer_deadlines(),
            (std::vector<std::chrono::steady_clock::time_point>{first + kTrayFollowupDelay,
                                                                 first + 5000ms + kTrayFollowupDelay}));
  EXPECT_EQ(b.tray_refreshes, 3);
  // 5000 ms plus 10100 ms reaches the first action's follow-up at 15.1 s. It refreshes the tray
  // (4), but the second action is only 10.1 s old, so the overlay still has no "false".
  b.w.clock->advance(10100ms);
  ASSERT_TRUE(orv::test::eventually([&] { return b.tray_refreshes == 4; }));
  ASSERT_TRUE(app.pump_until_idle());
  EXPECT_EQ(acting(), (std::vector<std::string>{"true", "true"}));
  // The second follow-up ends the display.
  b.w.clock->advance(5000ms);
  ASSERT_TRUE(b.w.settle());
  EXPECT_EQ(b.tray_refreshes, 5);
  EXPECT_EQ(acting(), (std::vector<std::string>{"true", "true", "false"}));
  EXPECT_FALSE(agent_acting(*b.shell, b.w.clock->steady_now()));
}

// With no voice window the follow-up still runs after its delay, but no window, the app's own
// included, is sent the acting event.
TEST(StatusPublishing, WithoutAnOverlayTheActingSignalGoesNowhere) {
  BridgeParts b;
  b.host->status_changed(with_action(status(true), "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(b.w.clock->wait_for_sleep(1));
  b.w.clock->advance(kTrayFollowupDelay);
  ASSERT_TRUE(b.w.settle());
  for (const auto& e : b.app.emitted()) EXPECT_NE(e.event, kVoiceOverlayActingEvent);
}

}  // namespace
}  // namespace orv::app
