// Turning computer control on and off from the web app, with the disclosure dialog, against the
// fake service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge/computer_switch.h"
#include "bridge/status_json.h"
#include "running_app.h"
#include "shell/settings.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;

using test::Caller;
using test::RunningApp;
using orv::test::reply;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SwitchTest : ::testing::Test {
  SwitchTest() {
    // Polls follow each other quickly, so that a queued command is taken at once.
    r.service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":100})"));
  }
  // Settings as a person's earlier runs left them, before the application starts.
  void presave(const std::function<void(Settings&)>& edit) {
    std::filesystem::create_directories(r.root.path() / "config");
    auto store = SettingsStore::load(r.root.path() / "config");
    store->change(edit);
    store->save();
  }
  void start() {
    r.start();
    ASSERT_TRUE(r.app->subscribe("main", std::string(kStatusEvent)));
  }
  Settings saved() { return parse_settings(read_file(settings_path())).value_or(Settings{}); }
  std::filesystem::path settings_path() { return r.shell->settings->path(); }
  std::vector<Json> statuses() { return r.received("main", std::string(kStatusEvent)); }
  // Asks to switch as the main window's page; the call's answer comes later.
  platform::headless::PageCall set_enabled(bool enabled) {
    return r.app->call(Caller("main"), "computer_set_enabled", Json{{"enabled", enabled}});
  }
  platform::DialogId wait_dialog() {
    EXPECT_TRUE(orv::test::eventually([&] { return !r.app->open_dialogs().empty(); }));
    auto open = r.app->open_dialogs();
    return open.empty() ? 0 : open.back().id;
  }
  Json answer_of(const platform::headless::PageCall& call) {
    auto answer = call.wait(std::chrono::seconds(20));
    EXPECT_TRUE(answer && answer->ok);
    return answer && answer->ok ? Json::parse(answer->body) : Json();
  }

  RunningApp r;
};

TEST_F(SwitchTest, TurningOnAsksFirstAndAllowSwitchesItOn) {
  start();
  auto call = set_enabled(true);
  auto id = wait_dialog();
  auto dialog = r.app->open_dialogs().front().dialog;
  EXPECT_EQ(dialog.title, "Let your Orvanta see and use this computer?");
  EXPECT_EQ(dialog.message,
            "While the app is open, your Orvanta can take screenshots, click, type, open apps or links, and run "
            "terminal commands as you (with access to your files). It asks first in chat before anything that sends "
            "money, buys, signs, or permanently deletes. Turn it off any time from the menu bar or tray icon; that "
            "stops any command it is running.");
  EXPECT_EQ(dialog.kind, platform::DialogKind::Info);
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Allow", "Cancel"}));
  EXPECT_EQ(dialog.parent, "main");
  // Until the person answers, nothing has changed.
  EXPECT_EQ(call.answer(), std::nullopt);
  EXPECT_FALSE(saved().computer_enabled);

  ASSERT_TRUE(r.app->answer_dialog(id, 0));
  Json status = answer_of(call);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_TRUE(saved().computer_enabled);
  EXPECT_TRUE(r.shell->relay()->status_snapshot().enabled);
  ASSERT_TRUE(orv::test::eventually([&] { return !statuses().empty() && statuses().back()["enabled"] == true; }));
  EXPECT_GE(r.tray_refreshes, 1);

  // On while on: no dialog, the setting written again.
  std::filesystem::remove(settings_path());
  EXPECT_EQ(answer_of(set_enabled(true))["enabled"], true);
  EXPECT_TRUE(r.app->open_dialogs().empty());
  EXPECT_TRUE(saved().computer_enabled);
}

TEST_F(SwitchTest, CancelClosingOrNoDialogLeavesEverythingAsItWas) {
  start();
  std::string before = read_file(settings_path());
  for (std::string how : {"cancel", "close", "no dialog"}) {
    SCOPED_TRACE(how);
    std::size_t events = statuses().size();
    int refreshes = r.tray_refreshes;
    if (how == "no dialog") r.app->inject_failure("dialogs.show", "no display");
    auto call = set_enabled(true);
    if (how != "no dialog") {
      auto id = wait_dialog();
      ASSERT_TRUE(how == "cancel" ? r.app->answer_dialog(id, 1) : r.app->close_dialog(id));
    }
    EXPECT_EQ(answer_of(call)["enabled"], false);
    EXPECT_EQ(read_file(settings_path()), before);
    EXPECT_FALSE(r.shell->relay()->status_snapshot().enabled);
    ASSERT_TRUE(r.app->pump_until_idle());
    EXPECT_EQ(statuses().size(), events);
    EXPECT_EQ(r.tray_refreshes, refreshes);
  }
}

TEST_F(SwitchTest, TurningOffWithdrawsTheConsentsAndStopsTheRunningStep) {
  presave([](Settings& s) { s.phone_consent_epoch = 41; });
  start();
  r.sign_in();
  auto on = set_enabled(true);
  ASSERT_TRUE(r.app->answer_dialog(wait_dialog(), 0));
  ASSERT_EQ(answer_of(on)["enabled"], true);
  r.shell->settings->change([](Settings& s) { s.clipboard_always = true; });

  // A terminal command that runs until it is stopped.
  auto started = r.root.path() / "step-started";
  r.service.queue("/api/computer/poll",
                  reply(200, Json{{"command", r.service_command("run_command", Json{{"command", "touch '" + started.string() +
                                                                                        "' && sleep 30"}})}}
                                 .dump()));
  ASSERT_TRUE(orv::test::eventually([&] { return std::filesystem::exists(started); }, std::chrono::seconds(20)));
  std::size_t polls_before = r.service.count("/api/computer/poll");

  Json status = answer_of(set_enabled(false));
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["engine"], Json::parse(R"({"status":"off"})"));
  Settings now = saved();
  EXPECT_FALSE(now.computer_enabled);
  EXPECT_FALSE(now.clipboard_always);
  EXPECT_EQ(now.phone_consent_epoch, 42u);
  // The step was stopped and its result posted; the relay goes on polling, off, with the new epoch.
  ASSERT_TRUE(r.service.wait_for("/api/computer/result", 1, std::chrono::seconds(20)));
  Json result = Json::parse(r.service.requests("/api/computer/result").front().body);
  EXPECT_EQ(result["ok"], false) << result.dump();
  ASSERT_TRUE(r.service.wait_for("/api/computer/poll", polls_before + 1, std::chrono::seconds(20)));
  Json poll = Json::parse(r.service.requests("/api/computer/poll").back().body);
  EXPECT_EQ(poll["state"]["phoneConsentEpoch"], 42) << poll.dump();
  EXPECT_EQ(poll["state"]["enabled"], false) << poll.dump();
  ASSERT_TRUE(orv::test::eventually([&] { return statuses().back()["enabled"] == false; }));

  // Off while off does it all again: the epoch advances once more.
  EXPECT_EQ(answer_of(set_enabled(false))["enabled"], false);
  EXPECT_EQ(saved().phone_consent_epoch, 43u);
}

TEST_F(SwitchTest, TheEpochStaysAtItsLargestValue) {
  presave([](Settings& s) { s.phone_consent_epoch = 18446744073709551615ULL; });
  start();
  EXPECT_EQ(answer_of(set_enabled(false))["enabled"], false);
  EXPECT_EQ(saved().phone_consent_epoch, 18446744073709551615ULL);
}

TEST_F(SwitchTest, TurningOffDismissesAnOpenDisclosureAndALateAllowChangesNothing) {
  start();
  // The tray's stop while the web app's dialog is open: the dialog goes, control stays off.
  auto on = set_enabled(true);
  wait_dialog();
  spawn_stop_computer(*r.app);
  EXPECT_EQ(answer_of(on)["enabled"], false);
  EXPECT_TRUE(r.app->open_dialogs().empty());
  ASSERT_TRUE(orv::test::eventually([&] { return saved().phone_consent_epoch == 1; }));

  // An "Allow" already on its way when a turning off begins: held back until the off has counted.
  auto late = set_enabled(true);
  auto id = wait_dialog();
  {
    auto applying = r.shell->control_switch.apply_lock();
    ASSERT_TRUE(r.app->answer_dialog(id, 0));
    auto off = set_enabled(false);
    ASSERT_TRUE(orv::test::eventually([&] { return r.shell->control_switch.turn_offs() == 2; }));
    applying.unlock();
    EXPECT_EQ(answer_of(off)["enabled"], false);
  }
  EXPECT_EQ(answer_of(late)["enabled"], false);
  EXPECT_FALSE(saved().computer_enabled);
  EXPECT_FALSE(r.shell->relay()->status_snapshot().enabled);
}

TEST_F(SwitchTest, WholePathThePageTurnsControlOnAndTheAgentActs) {
  start();
  r.sign_in();
  auto on = set_enabled(true);
  ASSERT_TRUE(r.app->answer_dialog(wait_dialog(), 0));
  ASSERT_EQ(answer_of(on)["enabled"], true);

  r.service.queue("/api/computer/poll",
                  reply(200, Json{{"command", r.service_command("run_command", Json{{"command", "echo hello"}})}}.dump()));
  ASSERT_TRUE(r.service.wait_for("/api/computer/result", 1, std::chrono::seconds(20)));
  Json result = Json::parse(r.service.requests("/api/computer/result").front().body);
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_NE(result["result"]["text"].get<std::string>().find("hello"), std::string::npos) << result.dump();

  // The page saw each change in order: signed in, on, then the agent's action.
  ASSERT_TRUE(orv::test::eventually([&] { return statuses().back().contains("lastAction"); }));
  auto seen = statuses();
  auto first = [&](const std::function<bool(const Json&)>& pred) {
    return std::find_if(seen.begin(), seen.end(), pred) - seen.begin();
  };
  auto connected = first([](const Json& s) { return s["link"] == "connected"; });
  auto enabled = first([](const Json& s) { return s["enabled"] == true; });
  auto acted = first([](const Json& s) { return s.contains("lastAction"); });
  EXPECT_LT(connected, enabled);
  EXPECT_LT(enabled, acted);
  EXPECT_LT(acted, static_cast<std::ptrdiff_t>(seen.size()));
  EXPECT_EQ(seen[acted]["lastAction"]["tool"], "run_command");
  // Each event is the status as it was then, in declaration order.
  for (const auto& e : r.app->received("main")) {
    if (e.event == kStatusEvent) {
      EXPECT_EQ(e.payload.rfind(R"({"enabled":)", 0), 0u);
    }
  }
  EXPECT_EQ(*r.shell->last_status(), r.shell->relay()->status_snapshot());
}

}  // namespace
}  // namespace orv::app
