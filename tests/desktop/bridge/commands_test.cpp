// The command handler: which calls it takes, how it reads arguments, its caller checks and the
// answers of the computer commands.
#include <gtest/gtest.h>

#include "bridge/status_json.h"
#include "bridge_fixture.h"
#include "running_app.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;

using test::BridgeParts;
using test::Caller;

struct Row {
  std::string name;
  Caller caller;
  std::string command;
  Json args;
  std::string error;  // empty: the call succeeds
};

void check_rows(platform::headless::HeadlessApp& app, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = app.call(row.caller, row.command, row.args).wait(std::chrono::seconds(20));
    ASSERT_TRUE(answer);
    if (row.error.empty()) {
      EXPECT_TRUE(answer->ok) << answer->body;
    } else {
      EXPECT_EQ(answer->error_text(), row.error);
    }
  }
}

// The handler alone, behind a gate that admits everything.
TEST(Commands, ArgumentsAreReadBeforeTheCallerIsChecked) {
  BridgeParts b;
  const std::string app_page = b.page();
  const std::string session_args_id = "Command computer_session: the argument requestId must be a whole number from 0 to 18446744073709551615";
  std::vector<Row> rows = {
      {"unreadable URL", Caller("main").at(std::nullopt), "computer_status", Json::object(), "Not allowed."},
      {"the offline page", Caller("main").at(platform::local_page_url("offline.html")), "computer_status",
       Json::object(), "Not allowed."},
      {"another origin", Caller("main").at("https://elsewhere.example/dashboard"), "computer_status", Json::object(),
       "Not allowed."},
      {"another port", Caller("main").at("http://127.0.0.1:1/dashboard"), "computer_set_enabled",
       Json{{"enabled", true}}, "Not allowed."},
      {"the status without a relay", Caller("main").at(app_page), "computer_status", Json::object(), ""},
      {"a session answer from quick ask", Caller("quick-ask").at(app_page), "computer_session",
       Json{{"requestId", 1}, {"token", "a.b.c"}}, "Not allowed."},
      {"a session answer from a child window", Caller("child-2").at(app_page), "computer_session",
       Json{{"requestId", 1}, {"token", "a.b.c"}}, "Not allowed."},
      {"a session answer from the main window, through another web view", Caller("main").webview("popup-3").at(app_page),
       "computer_session", Json{{"requestId", 1}, {"token", "a.b.c"}}, "Not allowed."},
      {"no token, from a caller that would fail its check", Caller("quick-ask").at(app_page), "computer_session",
       Json{{"requestId", 1}}, "Command computer_session needs the argument token"},
      {"no request id", Caller("main").at(app_page), "computer_session", Json{{"token", "a.b.c"}},
       "Command computer_session needs the argument requestId"},
      {"request id -1", Caller("main").at(app_page), "computer_session", Json{{"requestId", -1}, {"token", "a.b.c"}},
       session_args_id},
      {"request id 1.5", Caller("main").at(app_page), "computer_session", Json{{"requestId", 1.5}, {"token", "a.b.c"}},
       session_args_id},
      {"request id as text", Caller("child-1").at("https://elsewhere.example/"), "computer_session",
       Json{{"requestId", "1"}, {"token", "a.b.c"}}, session_args_id},
      {"a token that isn't text", Caller("main").at(app_page), "computer_session",
       Json{{"requestId", 1}, {"token", 5}}, "Command computer_session: the argument token must be a string"},
      {"the largest request id", Caller("main").at(app_page), "computer_session",
       Json{{"requestId", 18446744073709551615ULL}, {"token", "a.b.c"}}, ""},
      {"switching without a value", Caller("main").at(app_page), "computer_set_enabled", Json::object(),
       "Command computer_set_enabled needs the argument enabled"},
      {"switching with text", Caller("main").at("https://elsewhere.example/"), "computer_set_enabled",
       Json{{"enabled", "yes"}}, "Command computer_set_enabled: the argument enabled must be true or false"},
      {"a name in other letters", Caller("main").at(app_page), "Computer_status", Json::object(),
       "Command Computer_status is not known"},
      {"a name with a trailing blank", Caller("main").at(app_page), "computer_status ", Json::object(),
       "Command computer_status  is not known"},
      {"a permission kind of another name", Caller("main").at("https://elsewhere.example/"),
       "computer_request_permission", Json{{"kind", "camera"}},
       "Command computer_request_permission: the argument kind must be \"accessibility\" or \"screenRecording\""},
      {"a permission asked by another origin", Caller("main").at("https://elsewhere.example/"),
       "computer_request_permission", Json{{"kind", "accessibility"}}, "Not allowed."},
      {"phone calls switched with text", Caller("quick-ask").at(app_page), "computer_set_allow_phone_calls",
       Json{{"allow", "yes"}}, "Command computer_set_allow_phone_calls: the argument allow must be true or false"},
      {"phone calls switched from another origin", Caller("main").at("https://elsewhere.example/"),
       "computer_set_allow_phone_calls", Json{{"allow", false}}, "Not allowed."},
      // A frame inside the app page: its arguments are read, then it is refused whatever it asks.
      {"status from a child frame", Caller("main").at(app_page).child_frame(), "computer_status", Json::object(),
       "Not allowed."},
      {"a session answer from a child frame", Caller("main").at(app_page).child_frame(), "computer_session",
       Json{{"requestId", 1}, {"token", "a.b.c"}}, "Not allowed."},
      {"switching with text from a child frame", Caller("main").at(app_page).child_frame(), "computer_set_enabled",
       Json{{"enabled", "yes"}}, "Command computer_set_enabled: the argument enabled must be true or false"},
      {"a name nobody takes, from a child frame", Caller("main").at(app_page).child_frame(), "computer_stat",
       Json::object(), "Not allowed."},
  };
  check_rows(b.app, rows);

  // Without a relay computer control is unavailable: the status and the switch answer null and
  // nobody is asked anything.
  EXPECT_EQ(b.app.call(Caller("main").at(app_page), "computer_status").wait()->body, "null");
  EXPECT_EQ(b.app.call(Caller("main").at(app_page), "computer_set_enabled", Json{{"enabled", true}}).wait()->body,
            "null");
  EXPECT_TRUE(b.app.open_dialogs().empty());
}

TEST(Commands, AnAnswerReachesOnlyTheDocumentThatAsked) {
  BridgeParts b;
  ASSERT_TRUE(create_main_window(b.app, b.page()));
  ASSERT_TRUE(b.w.settle());
  // A call of the page that has meanwhile moved on to another document gets no answer.
  auto asking = b.app.window("main")->document_id;
  b.app.set_page_url("main", b.page("/dashboard/settings"));
  auto call = b.app.call(Caller("main").document(asking), "computer_status");
  ASSERT_TRUE(b.w.settle());
  EXPECT_EQ(call.answer(), std::nullopt);
  EXPECT_TRUE(b.app.call(Caller("main"), "computer_status").wait()->ok);
}

// The whole application: the capabilities' gate in front of the handler.
TEST(Commands, ThroughTheGateTheWebAppReachesTheComputerCommands) {
  test::RunningApp r;
  r.start();
  const std::string app_page = r.page("/dashboard");
  std::vector<Row> rows = {
      {"status from the main window", Caller("main").at(app_page), "computer_status", Json::object(), ""},
      {"status from a child window", Caller("child-4").at(app_page), "computer_status", Json::object(), ""},
      {"status from another site", Caller("main").at("https://elsewhere.example/"), "computer_status",
       Json::object(), "Command computer_status not allowed by ACL"},
      {"status from the offline page", Caller("main").at(platform::local_page_url("offline.html")),
       "computer_status", Json::object(), "Command computer_status not allowed by ACL"},
      {"status from the voice overlay", Caller("voice").at(app_page), "computer_status", Json::object(),
       "Command computer_status not allowed by ACL"},
      {"a child frame", Caller("main").at(app_page).child_frame(), "computer_status", Json::object(),
       "Not allowed."},
      {"a child frame listening to an event", Caller("main").at(app_page).child_frame(), "plugin:event|listen",
       Json{{"event", "computer://status"}}, "Not allowed."},
      {"a child frame of another site", Caller("main").at("https://elsewhere.example/").child_frame(),
       "computer_status", Json::object(), "Command computer_status not allowed by ACL"},
      {"a session answer from quick ask", Caller("quick-ask").at(app_page), "computer_session",
       Json{{"requestId", 1}, {"token", "a.b.c"}}, "Not allowed."},
      {"the voice state from the main window", Caller("main").at(app_page), "voice_state", Json::object(), ""},
      {"the overlay's commands not from the main window", Caller("main").at(app_page), "voice_overlay_ready",
       Json::object(), "Command voice_overlay_ready not allowed by ACL"},
  };
  check_rows(*r.app, rows);

  // The answer is the relay's status, its members in sorted order.
  auto answer = r.call("main", "computer_status");
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->body.rfind(R"({"allowPhoneCalls":false,"controlHeld":false,"enabled":false,"engine":)", 0), 0u)
      << answer->body;
  EXPECT_EQ(Json::parse(answer->body), computer_status_to_value(r.shell->relay()->status_snapshot()));
}

TEST(Commands, RelaunchRestartsTheApplicationWithoutAnAnswer) {
  test::RunningApp r;
  r.start();
  auto call = r.app->call(Caller("main"), "computer_relaunch");
  r.main.join();
  EXPECT_EQ(r.code, platform::kRestartCode);
  EXPECT_EQ(call.answer(), std::nullopt);
}

}  // namespace
}  // namespace orv::app
