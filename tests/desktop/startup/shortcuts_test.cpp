/*
 * Tests the global shortcuts against a running application. At start both combinations are
 * registered, with no warning and no notification. Pressing quick ask toggles its window, and talk
 * starts a voice call and ends it on the next press. When another application already holds one
 * combination, the other is still registered and one warning is logged, but only quick ask's
 * failure produces a notification. The helpers sort the registered list and filter the log records
 * and notifications, so each check looks only at what it concerns.
 */
#include "startup/shortcuts.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "../bridge/running_app.h"
#include "log_capture.h"
#include "voice/controller.h"

namespace orv::app {
namespace {

using platform::ShortcutState;
using platform::headless::Notification;

const std::string kQuickAsk = "Alt+Space";
const std::string kTalk = "CommandOrControl+Shift+Space";

// Sorted so the comparison does not depend on registration order; "Alt+Space" sorts before
// "CommandOrControl+Shift+Space" ('A' < 'C'), which is why expected lists put kQuickAsk first.
std::vector<std::string> registered(test::RunningApp& r) {
  auto list = r.app->registered_shortcuts();
  std::sort(list.begin(), list.end());
  return list;
}

// The "shortcut: " substring matches both the quick ask and the talk warning texts, so one filter
// serves every row.
std::vector<LogRecord> shortcut_warnings(orv::test::LogCapture& logs) {
  std::vector<LogRecord> out;
  for (const auto& record : logs.records())
    if (record.text.find("shortcut: ") != std::string::npos) out.push_back(record);
  return out;
}

// Only quick ask's title is matched, since a taken talk combination shows no notification.
std::vector<Notification> shortcut_notes(test::RunningApp& r) {
  std::vector<Notification> out;
  for (const auto& n : r.app->shown_notifications())
    if (n.title == "Quick ask shortcut unavailable") out.push_back(n);
  return out;
}

TEST(Shortcuts, BothAreRegisteredAtStartAndQuickAsksTogglesTheWindow) {
  orv::test::LogCapture logs;
  test::RunningApp r;
  r.start();
  // The setup hook registers the shortcuts right after the main window.
  ASSERT_TRUE(orv::test::eventually([&] { return registered(r).size() == 2; }));
  EXPECT_EQ(registered(r), (std::vector<std::string>{kQuickAsk, kTalk}));
  EXPECT_TRUE(shortcut_warnings(logs).empty());
  EXPECT_TRUE(shortcut_notes(r).empty());

  ASSERT_TRUE(r.app->press_shortcut(kQuickAsk, ShortcutState::Pressed));
  ASSERT_TRUE(r.app->press_shortcut(kQuickAsk, ShortcutState::Released));
  ASSERT_TRUE(r.app->pump_until_idle());
  auto quick_ask = r.app->window("quick-ask");
  ASSERT_TRUE(quick_ask);
  EXPECT_TRUE(quick_ask->visible);
  EXPECT_EQ(quick_ask->url, r.page("/dashboard/task-engine/chat"));
  // A press alone hides the window, so the toggle acts on Pressed and the earlier Released left it
  // open.
  ASSERT_TRUE(r.app->press_shortcut(kQuickAsk, ShortcutState::Pressed));
  ASSERT_TRUE(r.app->pump_until_idle());
  EXPECT_FALSE(r.app->window("quick-ask")->visible);

  // Talk starts a call, its overlay opening at the voice page, and ends it on the next press.
  ASSERT_TRUE(r.app->press_shortcut(kTalk, ShortcutState::Pressed));
  ASSERT_TRUE(r.app->press_shortcut(kTalk, ShortcutState::Released));
  ASSERT_TRUE(r.app->pump_until_idle());
  EXPECT_EQ(voice::voice_snapshot(*r.shell).phase, voice::VoicePhase::Opening);
  ASSERT_TRUE(r.app->window("voice"));
  EXPECT_EQ(r.app->window("voice")->url, r.page("/overlay/voice"));
  ASSERT_TRUE(r.app->press_shortcut(kTalk, ShortcutState::Pressed));
  ASSERT_TRUE(r.app->pump_until_idle());
  EXPECT_EQ(voice::voice_snapshot(*r.shell).phase, voice::VoicePhase::Idle);
}

TEST(Shortcuts, ACombinationAnotherApplicationHoldsIsLoggedAndOnlyQuickAsksIsTold) {
  struct Row {
    std::string taken;
    std::string still_registered;
    std::string warning;
    std::vector<Notification> notes;
  };
  const std::vector<Row> rows = {
      {kQuickAsk, kTalk, "quick ask shortcut: Alt+Space is already registered by another application",
       {{"Quick ask shortcut unavailable",
         "Alt+Space is used by another app. Open Quick ask from the tray icon instead."}}},
      {kTalk, kQuickAsk, "talk shortcut: CommandOrControl+Shift+Space is already registered by another application",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.taken);
    orv::test::LogCapture logs;
    test::RunningApp r;
    // Taken before start, so the registration in the setup hook already finds the combination
    // held.
    r.app->take_shortcut(row.taken);
    r.start();
    // The quick ask notification follows its warning; talk is registered after both.
    ASSERT_TRUE(orv::test::eventually([&] {
      // For the talk row the expected note count is zero, so this wait rests on the warning and
      // the remaining registration alone.
      return !shortcut_warnings(logs).empty() && !registered(r).empty() && shortcut_notes(r).size() == row.notes.size();
    }));
    // The application starts all the same, with the other shortcut.
    EXPECT_EQ(registered(r), (std::vector<std::string>{row.still_registered}));
    auto warnings = shortcut_warnings(logs);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, row.warning);
    EXPECT_EQ(warnings[0].target, "orvanta_desktop_lib");
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    EXPECT_EQ(shortcut_notes(r), row.notes);
  }
}

}  // namespace
}  // namespace orv::app
