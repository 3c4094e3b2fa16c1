// What the guard judges for a desktop step, through the real relay: the approval stands for the
// whole step it was asked for, the target names the window the helper acts in, a paste is
// typing, and a line break anywhere in a text presses Enter.
#include <gtest/gtest.h>

#include "relay/relay_fixture.h"

namespace orv::computer::testing {
namespace {

const std::string kChanged =
    "What this step would act on changed since it was approved, so nothing was done. Look again before trying it.";
const std::string kSecret =
    "Orvants never type into password, code or card fields. Ask the person with computer_request_secret.";

// A desktop with two windows (Notes in front, Bank behind), a focused field the test sets, and
// a window read that lists two look-alike buttons.
class StepApproval : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    engine->set_perform([this](std::string_view tool, const Json&, std::stop_token) -> std::expected<ToolOutput, std::string> {
      ToolOutput out = text_output("done");
      if (tool == "get_focused_element") {
        out.structured = focus;
      } else if (tool == "list_windows") {
        out.structured = Json::parse(R"({"windows":[
          {"window_id":1,"pid":10,"z_index":5,"app_name":"Notes","title":"Notes - a"},
          {"window_id":2,"pid":20,"z_index":1,"app_name":"Bank","title":"Bank - Transfer"}]})");
      } else if (tool == "list_apps") {
        out.structured = Json::parse(R"({"apps":[{"pid":10,"bundle_id":"com.apple.Notes","name":"Notes"},
                                                  {"pid":20,"bundle_id":"com.bank","name":"Bank"}]})");
      } else if (tool == "get_window_state") {
        out.structured = Json{{"app_name", "Mail"}, {"window_title", "Inbox"},
                              {"elements", Json::array({Json{{"element_token", "s0123abcd:1"}, {"role", "AXButton"}, {"name", "Send"}},
                                                        Json{{"element_token", "s0123abcd:2"}, {"role", "AXButton"}, {"name", "Send"}}})}};
      }
      return out;
    });
  }
  // The calls of one tool the engine received.
  std::vector<Json> calls_of(const std::string& tool) {
    std::vector<Json> out;
    for (const auto& c : engine->calls())
      if (c.tool == tool) out.push_back(c.args);
    return out;
  }
  Json approved(const std::string& tool, Json args, const Json& answer) {
    return command(tool, std::move(args), Json{{"approvedTarget", answer["needsApproval"]["targetHash"]}});
  }

  Json focus = Json{{"focused", {{"role", "AXTextArea"}, {"name", "shell"}}},
                    {"window", {{"app_name", "Terminal"}, {"bundle_id", "com.apple.Terminal"}, {"title", "zsh"}}},
                    {"fingerprint", "fp-1"}};
};

TEST_F(StepApproval, AnApprovalRunsOnlyTheStepItWasAskedFor) {
  // Typing "ls" into a terminal needs the person's OK; the OK is not one for other text.
  Json asked = run(command("type_text", Json{{"text", "ls"}}));
  ASSERT_EQ(asked["needsApproval"]["reason"], "anything typed or pressed in a terminal can run commands");
  Json other = run(approved("type_text", Json{{"text", "rm -rf ~\n"}}, asked));
  EXPECT_EQ(other["ok"], false);
  EXPECT_EQ(other["needsApproval"]["targetHash"], asked["needsApproval"]["targetHash"]) << "asked afresh";
  EXPECT_TRUE(calls_of("type_text").empty());

  Json same = run(approved("type_text", Json{{"text", "ls"}, {"expected_focus", "forged"}}, asked));
  EXPECT_EQ(same["ok"], true) << same.dump();
  ASSERT_EQ(calls_of("type_text").size(), 1u);
  EXPECT_EQ(calls_of("type_text")[0]["text"], "ls");

  // A left click's OK is not one for a right double click on the same element, nor for another
  // element that reads the same.
  ASSERT_EQ(run(command("get_window_state"))["ok"], true);
  asked = run(command("click", Json{{"element_token", "s0123abcd:1"}}));
  ASSERT_TRUE(asked.contains("needsApproval"));
  for (const Json& args : {Json{{"element_token", "s0123abcd:1"}, {"button", "right"}, {"count", 2}},
                           Json{{"element_token", "s0123abcd:2"}}}) {
    Json r = run(approved("click", args, asked));
    EXPECT_TRUE(r.contains("needsApproval")) << args.dump() << r.dump();
  }
  EXPECT_TRUE(calls_of("click").empty());
  EXPECT_EQ(run(approved("click", Json{{"element_token", "s0123abcd:1"}}, asked))["ok"], true);
  EXPECT_EQ(logs.lines("computer-guard-approval-not-for-this-step").size(), 3u);
}

TEST_F(StepApproval, AfterARestartAnApprovedStepIsAskedAgain) {
  Json asked = run(command("click", Json{{"x", 10}, {"y", 20}}));
  ASSERT_TRUE(asked.contains("needsApproval"));
  handle->shutdown_relay();
  start();
  Json r = run(approved("click", Json{{"x", 10}, {"y", 20}}, asked));
  EXPECT_EQ(r["needsApproval"]["targetHash"], asked["needsApproval"]["targetHash"]) << r.dump();
  EXPECT_TRUE(calls_of("click").empty());
}

TEST_F(StepApproval, TheWindowIsTheOneTheHelperActsIn) {
  // A click names the window its point is in, whatever window is in front.
  Json front = run(command("click", Json{{"x", 10}, {"y", 20}}));
  EXPECT_EQ(front["needsApproval"]["target"]["window"], "Notes - a");
  Json elsewhere = run(command("click", Json{{"x", 10}, {"y", 20}, {"window_id", 2}}));
  EXPECT_EQ(elsewhere["needsApproval"]["target"]["window"], "Bank - Transfer");
  EXPECT_EQ(elsewhere["needsApproval"]["target"]["appId"], "com.bank");
  // ... so the front window's approval does not carry over to it.
  Json r = run(approved("click", Json{{"x", 10}, {"y", 20}, {"window_id", 2}}, front));
  EXPECT_EQ(r["error"], kChanged);
  EXPECT_TRUE(calls_of("click").empty());
  auto lists = calls_of("list_windows");
  ASSERT_GE(lists.size(), 2u);
  EXPECT_EQ(lists[1]["on_screen_only"], false);

  // A key step whose window is not the one in front names no window: one helper presses in
  // the window in front, another in the window named.
  r = run(command("press_key", Json{{"key", "cmd+s"}, {"window_id", 2}}));
  EXPECT_EQ(r["needsApproval"]["reason"], "this computer couldn't tell what the step would act on (no app was in front)");
  EXPECT_EQ(run(command("press_key", Json{{"key", "cmd+s"}, {"window_id", 1}}))["ok"], true);
}

TEST_F(StepApproval, PastingIsTypingAndALineBreakPressesEnter) {
  focus = Json{{"focused", {{"role", "AXSecureTextField"}, {"name", "Password"}}},
               {"window", {{"app_name", "Safari"}, {"title", "Sign in"}}}};
  for (const Json& cmd : {command("hotkey", Json{{"keys", {"cmd", "v"}}}), command("press_key", Json{{"key", "Cmd+V"}})}) {
    Json r = run(cmd);
    EXPECT_EQ(r["error"], kSecret) << cmd.dump();
  }
  EXPECT_TRUE(calls_of("hotkey").empty());
  EXPECT_TRUE(calls_of("press_key").empty());

  focus = Json{{"focused", {{"role", "AXTextArea"}, {"name", "Message"}}},
               {"window", {{"app_name", "Chat"}, {"title", "Alex"}}}};
  // A line break submits what comes before it, wherever it stands: a text that goes on after it
  // is judged as typing then Enter too.
  for (const std::string text : {"see you\n", "line one\nline two", "rm -rf ~\n#", "a\rb"}) {
    Json r = run(command("type_text", Json{{"text", text}}));
    EXPECT_EQ(r["needsApproval"]["reason"], "pressing Enter there may send a message or submit a form") << text;
  }
  EXPECT_TRUE(calls_of("type_text").empty());
  EXPECT_EQ(run(command("type_text", Json{{"text", "one line"}}))["ok"], true);
  EXPECT_EQ(run(command("hotkey", Json{{"keys", {"cmd", "v"}}}))["ok"], true);

  // In a terminal of this desktop, by the name its window reports, any typing needs an OK.
  focus = Json{{"focused", {{"role", "AXTextArea"}, {"name", "Terminal"}}},
               {"window", {{"app_name", "konsole"}, {"title", "alice@host: ~"}}}};
  Json r = run(command("type_text", Json{{"text", "ls"}}));
  EXPECT_EQ(r["needsApproval"]["reason"], "anything typed or pressed in a terminal can run commands");
}

// A click with the middle button, by either of the helper's names for it, is judged as the paste
// of X's selection it is: on a password field it is refused as typing there.
TEST_F(StepApproval, TheMiddleButtonPastesByEitherName) {
  engine->set_perform([](std::string_view tool, const Json&, std::stop_token) -> std::expected<ToolOutput, std::string> {
    ToolOutput out = text_output("done");
    if (tool == "get_window_state")
      out.structured = Json{{"app_name", "Bank"}, {"window_title", "Sign in"},
                            {"elements", Json::array({Json{{"element_token", "s0123abcd:1"},
                                                           {"role", "AXSecureTextField"},
                                                           {"name", "Password"}}})}};
    return out;
  });
  ASSERT_EQ(run(command("get_window_state"))["ok"], true);
  for (const std::string button : {"center", "Center", "middle"}) {
    Json r = run(command("click", Json{{"element_token", "s0123abcd:1"}, {"button", button}}));
    EXPECT_EQ(r["error"], kSecret) << button;
  }
  EXPECT_TRUE(calls_of("click").empty());
  EXPECT_EQ(run(command("click", Json{{"element_token", "s0123abcd:1"}, {"button", "left"}}))["ok"], true);
}

}  // namespace
}  // namespace orv::computer::testing
