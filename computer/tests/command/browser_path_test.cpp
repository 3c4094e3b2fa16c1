// browser_page steps through the command path, with a scripted browser engine.
#include <gtest/gtest.h>

#include "engine/browser/page_scripts.h"
#include "orv/base64.h"
#include "records/browser_target.h"
#include "relay/relay_fixture.h"

namespace orv::computer::testing {
namespace {

using test::StandInBrowser;

constexpr std::string_view kChanged =
    "What this step would act on changed since it was approved, so nothing was done. Look again before trying it.";

class BrowserPath : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    // Answers by the first word: "snapshot" gives the current snapshot, every "get" gives "email"
    // whatever the attribute, "eval" gives focused, and anything else fails.
    browser->devtools = [this](const std::vector<std::string>& args) -> std::expected<Json, std::string> {
      if (args[0] == "snapshot") return snapshot;
      if (args[0] == "get") return Json{{"value", args[3] == "type" ? "email" : "email"}};
      if (args[0] == "eval") return focused;
      return std::unexpected(std::string("unexpected call"));
    };
    RelayOptions options;
    options.browser_engine = browser;
    start(config(), options);
  }
  Json act(Json args) {
    args["op"] = "act";
    return run(command("browser_page", std::move(args)));
  }

  std::shared_ptr<StandInBrowser> browser = std::make_shared<StandInBrowser>();
  // e2 and e3 share the name Send, so a lookup by that name finds two; tests that need one Send
  // erase e3 first.
  Json snapshot = Json{{"origin", "https://mail.example"},
                       {"refs",
                        {{"e1", {{"role", "textbox"}, {"name", "Email"}}},
                         {"e2", {{"role", "button"}, {"name", "Send"}}},
                         {"e3", {{"role", "button"}, {"name", "Send"}}},
                         {"e4", {{"role", "link"}, {"name", "Help"}}}}}};
  // A null result stands for no focused field.
  Json focused = Json{{"result", nullptr}};
};

TEST_F(BrowserPath, ReadRunsWithoutTargetGuardOrPreCheck) {
  Json r = run(command("browser_page", Json{{"op", "read"}, {"view", "snapshot"}}));
  EXPECT_EQ(r["result"]["text"], "page done");
  // A read makes no devtools calls, not even the snapshot.
  EXPECT_TRUE(browser->devtools_calls().empty());
  EXPECT_EQ(service.count("/api/computer/check"), 0u);
  EXPECT_EQ(engine->calls().size(), 0u) << "the desktop engine is not involved";
}

TEST_F(BrowserPath, FillByNameIsResolvedToItsRefAndGuarded) {
  Json r = act(Json{{"action", "fill"}, {"target", "Email"}, {"text", "me@example.com"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  auto steps = browser->step_calls();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].args["target"], "@e1");
  EXPECT_TRUE(steps[0].had_target);
  auto calls = browser->devtools_calls();
  // The snapshot first, then the type and autocomplete attributes of the resolved @e1.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"get", "attr", "@e1", "type"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"get", "attr", "@e1", "autocomplete"}));
  EXPECT_EQ(service.count("/api/computer/check"), 1u);
}

TEST_F(BrowserPath, ConsequentialClickNeedsApprovalWithTheBrowserDocument) {
  Json r = act(Json{{"action", "click"}, {"target", "@e4"}});
  // A help link is acted on at once; after e3 is erased, "Send" resolves to e2 alone and asks for
  // approval.
  EXPECT_EQ(r["ok"], true) << "a help link needs no OK: " << r.dump();
  snapshot["refs"].erase("e3");
  r = act(Json{{"action", "click"}, {"target", "Send"}});
  ASSERT_EQ(r["ok"], false);
  Json target = r["needsApproval"]["target"];
  EXPECT_EQ(target["surface"], "browser");
  EXPECT_EQ(target["name"], "Send");
  EXPECT_EQ(target["url"], "https://mail.example/");
  EXPECT_EQ(target["browserDocument"],
            to_compact(Json::array({"ws://127.0.0.1:9222/devtools/browser/b-1", browser->identities[0].value()})));
}

TEST_F(BrowserPath, NameMatchingSeveralControlsFails) {
  Json r = act(Json{{"action", "click"}, {"target", "Send"}});
  // Two refs named Send: the step fails before the engine is asked to act.
  EXPECT_EQ(r["error"], "Several controls match that name.");
  EXPECT_TRUE(browser->step_calls().empty());
}

TEST_F(BrowserPath, UnknownRefStaysUnknownAndTheTargetIsLeftAsItCame) {
  Json r = act(Json{{"action", "click"}, {"target", "@e99"}});
  // An unknown element: the guard asks the person.
  ASSERT_EQ(r["ok"], false);
  EXPECT_EQ(r["needsApproval"]["target"]["elementKnown"], false);
  EXPECT_EQ(r["needsApproval"]["reason"], "this computer couldn't tell what the step would act on");
}

TEST_F(BrowserPath, PageThatChangedBetweenReadsIsNotActedOn) {
  // The two reads of the page identity differ, so the step is refused with kChanged.
  browser->identities = {Json{{"url", "a"}}, Json{{"url", "b"}}};
  Json r = act(Json{{"action", "fill"}, {"target", "@e1"}, {"text", "x"}});
  EXPECT_EQ(r["error"], kChanged);
  EXPECT_TRUE(browser->step_calls().empty());
}

TEST_F(BrowserPath, PressReadsTheFocusedFieldOnlyForKeysThatTypeOrSubmit) {
  Json r = act(Json{{"action", "press"}, {"text", "Escape"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  // Escape neither types nor submits, so the focused field isn't read.
  EXPECT_EQ(browser->devtools_calls().size(), 1u) << "only the snapshot";
  focused = Json{{"result", {{"role", "textbox"}, {"name", "Message"}, {"type", ""}, {"autocomplete", ""}}}};
  r = act(Json{{"action", "press"}, {"text", "Enter"}});
  auto calls = browser->devtools_calls();
  // Counting both presses: each one's snapshot, then the eval of the focused field for Enter.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2][0], "eval");
  EXPECT_EQ(calls[2][1], "-b");
  EXPECT_EQ(calls[2][2], base64_encode(engine::kFocusedFieldScript)) << "eval -b takes the script in Base64";
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["needsApproval"]["reason"], "pressing Enter there may send a message or submit a form");
}

TEST_F(BrowserPath, TypedLineBreaksPastesAndApprovalsAreJudgedAsOnTheDesktop) {
  // A line break among the typed keys presses Enter in the field, wherever it stands.
  Json r = act(Json{{"action", "type"}, {"target", "@e1"}, {"text", "hi\n"}});
  EXPECT_EQ(r["needsApproval"]["reason"], "pressing Enter there may send a message or submit a form");
  r = act(Json{{"action", "type"}, {"target", "@e1"}, {"text", "hi\nthere"}});
  EXPECT_EQ(r["needsApproval"]["reason"], "pressing Enter there may send a message or submit a form");
  EXPECT_EQ(act(Json{{"action", "type"}, {"target", "@e1"}, {"text", "hi"}})["ok"], true);

  // A paste into a password field is typing into it.
  focused = Json{{"result", {{"role", "textbox"}, {"name", "Password"}, {"type", "password"}, {"autocomplete", ""}}}};
  r = act(Json{{"action", "press"}, {"text", "Meta+v"}});
  // A paste into a password field is refused outright rather than sent for approval.
  EXPECT_EQ(r["error"], "Orvants never type into password, code or card fields. Ask the person with computer_request_secret.");

  // An approval is for the step it was asked for, not for the same button named another way.
  snapshot["refs"].erase("e3");
  Json asked = act(Json{{"action", "click"}, {"target", "Send"}});
  ASSERT_TRUE(asked.contains("needsApproval"));
  Json args = {{"op", "act"}, {"action", "click"}, {"target", "@e2"}};
  // The approval was hashed for the target "Send"; the same button given as @e2 hashes differently
  // and asks again.
  r = run(command("browser_page", args, Json{{"approvedTarget", asked["needsApproval"]["targetHash"]}}));
  EXPECT_EQ(r["needsApproval"]["targetHash"], asked["needsApproval"]["targetHash"]) << r.dump();
  args["target"] = "Send";
  r = run(command("browser_page", args, Json{{"approvedTarget", asked["needsApproval"]["targetHash"]}}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  // The approved click with target "Send" runs; the Enter-bearing types and the refused paste
  // never reached the engine.
  EXPECT_EQ(browser->step_calls().size(), 2u) << "the plain type and the approved click";
}

TEST_F(BrowserPath, TimedOutOrInterruptedActionIsAnUncertainFailure) {
  for (std::string_view text : {kBrowserStepTimeoutText, kBrowserChangedDuringCallText, kBrowserNoAnswerAfterCallText}) {
    // Each of the three engine texts is tried in turn, for an act and then a read.
    browser->step = [text](const Json&, const ResolvedBrowserTarget*) { return timed_out_output(std::string(text)); };
    Json r = act(Json{{"action", "scroll"}, {"direction", "down"}});
    EXPECT_EQ(r["error"], text);
    EXPECT_EQ(r["uncertain"], true) << text;
    r = run(command("browser_page", Json{{"op", "read"}}));
    EXPECT_EQ(r["error"], text);
    // The same text on a read is a plain failure, not marked uncertain.
    EXPECT_FALSE(r.contains("uncertain")) << "a read changed nothing: " << text;
  }
}

TEST_F(BrowserPath, ArgumentErrorsOfTheEngineFailTheStep) {
  // An argument error of the engine comes back as the step's error unchanged.
  browser->command_error = "browser_page act needs a target.";
  Json r = act(Json{{"action", "click"}});
  EXPECT_EQ(r["error"], "browser_page act needs a target.");
}

}  // namespace
}  // namespace orv::computer::testing
