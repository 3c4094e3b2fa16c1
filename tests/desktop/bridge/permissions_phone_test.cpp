// The web app's permission requests and its switch for calls from the phone, against the whole
// application (fake service, headless backend), and without a relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge/commands.h"
#include "bridge/computer_switch.h"
#include "bridge/status_json.h"
#include "bridge_fixture.h"
#include "running_app.h"
#include "shell/settings.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;
using orv::test::reply;
using platform::PrivacyPane;
using test::Caller;
using test::RunningApp;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PermissionTest : ::testing::Test {
  PermissionTest() { r.service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":100})")); }
  platform::headless::PageCall call(const std::string& command, Json args) {
    return r.app->call(Caller("main"), command, std::move(args));
  }
  Json answer_of(const platform::headless::PageCall& c) {
    auto answer = c.wait(20s);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->body : "no answer");
    return answer && answer->ok ? Json::parse(answer->body) : Json();
  }
  platform::DialogId wait_dialog() {
    EXPECT_TRUE(orv::test::eventually([&] { return !r.app->open_dialogs().empty(); }));
    auto open = r.app->open_dialogs();
    return open.empty() ? 0 : open.back().id;
  }
  Settings saved() { return parse_settings(read_file(r.shell->settings->path())).value_or(Settings{}); }

  RunningApp r;
};

TEST_F(PermissionTest, AMissingPermissionIsAskedForAndItsPaneOpened) {
  r.start();
  r.app->set_permissions(false, false);

  // Accessibility: the system's prompt and the pane, no question; the status comes back.
  Json status = answer_of(call("computer_request_permission", {{"kind", "accessibility"}}));
  EXPECT_TRUE(status.contains("permissions")) << status.dump();
  EXPECT_EQ(r.app->permission_requests(PrivacyPane::Accessibility), 1);
  EXPECT_EQ(r.app->opened_urls(),
            std::vector<std::string>{r.app->privacy().settings_pane_url(PrivacyPane::Accessibility)});
  EXPECT_TRUE(r.app->open_dialogs().empty());

  // Screen Recording: the answer comes at once, before the restart question is answered.
  answer_of(call("computer_request_permission", {{"kind", "screenRecording"}}));
  EXPECT_EQ(r.app->permission_requests(PrivacyPane::ScreenRecording), 1);
  EXPECT_EQ(r.app->opened_urls().back(), r.app->privacy().settings_pane_url(PrivacyPane::ScreenRecording));
  auto later = wait_dialog();
  auto dialog = r.app->open_dialogs().back().dialog;
  EXPECT_EQ(dialog.title, "Restart Orvanta?");
  EXPECT_EQ(dialog.message,
            "Once Screen Recording is on for Orvanta in System Settings, restart the app so macOS applies it.");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Restart now", "Later"}));
  EXPECT_EQ(dialog.parent, std::nullopt);
  ASSERT_TRUE(r.app->answer_dialog(later, 1));
  ASSERT_TRUE(orv::test::eventually([&] { return r.app->open_dialogs().empty(); }));
  EXPECT_EQ(r.app->restart_requests(), 0);

  // Asked again while still missing: the question again; "Restart now" stops control and restarts.
  answer_of(call("computer_request_permission", {{"kind", "screenRecording"}}));
  ASSERT_TRUE(r.app->answer_dialog(wait_dialog(), 0));
  EXPECT_TRUE(orv::test::eventually([&] { return r.app->restart_requests() == 1; }, 20s));
  r.main.join();
  EXPECT_EQ(r.code, platform::kRestartCode);
}

TEST_F(PermissionTest, AGrantedPermissionAsksNothingAndABadKindFails) {
  r.start();
  r.app->set_permissions(true, true);
  for (const char* kind : {"accessibility", "screenRecording"}) answer_of(call("computer_request_permission", {{"kind", kind}}));
  EXPECT_EQ(r.app->permission_requests(PrivacyPane::Accessibility), 0);
  EXPECT_EQ(r.app->permission_requests(PrivacyPane::ScreenRecording), 0);
  EXPECT_TRUE(r.app->opened_urls().empty());
  EXPECT_TRUE(r.app->open_dialogs().empty());

  auto bad = call("computer_request_permission", {{"kind", "camera"}}).wait(20s);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(r.app->permission_requests(PrivacyPane::Accessibility), 0);
}

TEST_F(PermissionTest, PhoneCallsAreAllowedOnlyAfterConsent) {
  r.start();
  r.sign_in();
  ASSERT_TRUE(r.app->subscribe("main", std::string(kStatusEvent)));
  auto settings_written = [&] { return std::filesystem::last_write_time(r.shell->settings->path()); };
  auto before = settings_written();

  // "Cancel": nothing saved, the status as it is.
  auto asked = call("computer_set_allow_phone_calls", {{"allow", true}});
  auto id = wait_dialog();
  auto dialog = r.app->open_dialogs().back().dialog;
  EXPECT_EQ(dialog.title, "Allow calls from your phone to use this computer?");
  EXPECT_EQ(dialog.message, std::string(kPhoneConsentMessage));
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Allow", "Cancel"}));
  EXPECT_EQ(dialog.parent, "main");
  ASSERT_TRUE(r.app->answer_dialog(id, 1));
  EXPECT_EQ(answer_of(asked)["allowPhoneCalls"], false);
  EXPECT_EQ(settings_written(), before);

  // "Allow": saved, the relay told, the web app told; the epoch unchanged.
  asked = call("computer_set_allow_phone_calls", {{"allow", true}});
  ASSERT_TRUE(r.app->answer_dialog(wait_dialog(), 0));
  EXPECT_EQ(answer_of(asked)["allowPhoneCalls"], true);
  EXPECT_TRUE(saved().allow_phone_calls);
  EXPECT_EQ(saved().phone_consent_epoch, 0u);
  EXPECT_TRUE(orv::test::eventually([&] {
    auto s = r.received("main", std::string(kStatusEvent));
    return !s.empty() && s.back()["allowPhoneCalls"] == true;
  }));
  // Allowed already: no question.
  EXPECT_EQ(answer_of(call("computer_set_allow_phone_calls", {{"allow", true}}))["allowPhoneCalls"], true);
  EXPECT_TRUE(r.app->open_dialogs().empty());

  // Withdrawn: the epoch moves by one, and not again while off; the relay reports it.
  int refreshes = r.tray_refreshes;
  EXPECT_EQ(answer_of(call("computer_set_allow_phone_calls", {{"allow", false}}))["allowPhoneCalls"], false);
  EXPECT_EQ(saved().phone_consent_epoch, 1u);
  EXPECT_GT(r.tray_refreshes, refreshes);
  EXPECT_EQ(answer_of(call("computer_set_allow_phone_calls", {{"allow", false}}))["allowPhoneCalls"], false);
  EXPECT_EQ(saved().phone_consent_epoch, 1u);
  // A poll already on its way may still carry the epoch before; a later one carries the new.
  EXPECT_TRUE(orv::test::eventually(
      [&] {
        auto polls = r.service.requests("/api/computer/poll");
        return !polls.empty() && Json::parse(polls.back().body)["state"]["phoneConsentEpoch"] == 1;
      },
      20s));

  // A question still open when consent is withdrawn goes, and its late "Allow" does nothing.
  asked = call("computer_set_allow_phone_calls", {{"allow", true}});
  id = wait_dialog();
  EXPECT_EQ(answer_of(call("computer_set_allow_phone_calls", {{"allow", false}}))["allowPhoneCalls"], false);
  EXPECT_EQ(answer_of(asked)["allowPhoneCalls"], false);
  EXPECT_TRUE(r.app->open_dialogs().empty());
  EXPECT_FALSE(r.app->answer_dialog(id, 0));
  EXPECT_FALSE(saved().allow_phone_calls);
}

// A permission request wakes a relay waiting between polls, so that it reads the permissions
// again at once rather than after its wait.
TEST_F(PermissionTest, ARequestWakesTheRelay) {
  r.start();
  r.sign_in();
  ASSERT_TRUE(r.idle_between_polls());
  struct Row {
    const char* kind;
    bool granted;
  };
  for (const auto& row : std::vector<Row>{{"accessibility", false}, {"screenRecording", true}}) {
    SCOPED_TRACE(row.kind);
    r.app->set_permissions(row.granted, row.granted);
    auto waiting = r.service.requests("/api/computer/poll");
    answer_of(call("computer_request_permission", {{"kind", row.kind}}));
    ASSERT_TRUE(r.service.wait_for("/api/computer/poll", waiting.size() + 1, 20s));
    EXPECT_LT(r.service.requests("/api/computer/poll")[waiting.size()].at - waiting.back().at, 25s);
  }
}

// Withdrawing calls from the phone stops the step a phone call is running: its result says
// why, and nothing of its command is left.
TEST_F(PermissionTest, WithdrawingPhoneCallsStopsTheStepAPhoneCallIsRunning) {
  r.start();
  r.sign_in();
  ASSERT_TRUE(set_computer_enabled(*r.app, r.shell, true, false, {}).value_or(computer::ComputerStatus{}).enabled);
  auto asked = call("computer_set_allow_phone_calls", {{"allow", true}});
  ASSERT_TRUE(r.app->answer_dialog(wait_dialog(), 0));
  ASSERT_EQ(answer_of(asked)["allowPhoneCalls"], true);
  pid_t leader = r.start_stubborn_step(Json{{"callOrigin", "phone"}});
  ASSERT_GT(leader, 0);

  EXPECT_EQ(answer_of(call("computer_set_allow_phone_calls", {{"allow", false}}))["allowPhoneCalls"], false);
  ASSERT_TRUE(r.service.wait_for("/api/computer/result", 1, 20s));
  EXPECT_EQ(Json::parse(r.service.requests("/api/computer/result")[0].body)["error"],
            "Calls from the phone are turned off on this computer.");
  EXPECT_TRUE(orv::test::eventually([&] { return test::process_group_gone(leader); }));
  EXPECT_EQ(r.app->ended(), std::nullopt);
}

TEST(PermissionNoRelay, AnswersNullAndStillAsksForThePermission) {
  test::BridgeParts b(true);
  b.app.set_permissions(false, false);
  auto phone = b.app.call(Caller("main").at(b.page()), "computer_set_allow_phone_calls", {{"allow", true}}).wait(20s);
  ASSERT_TRUE(phone && phone->ok);
  EXPECT_EQ(phone->body, "null");
  EXPECT_TRUE(b.app.open_dialogs().empty());
  auto permission = b.app.call(Caller("main").at(b.page()), "computer_request_permission", {{"kind", "accessibility"}}).wait(20s);
  ASSERT_TRUE(permission && permission->ok);
  EXPECT_EQ(permission->body, "null");
  EXPECT_EQ(b.app.permission_requests(PrivacyPane::Accessibility), 1);
}

}  // namespace
}  // namespace orv::app
