/*
 * Checks type_text, which types into a named control through the helper's standard input, or
 * pastes through the clipboard when no control is named or the text is too long. A paste saves the
 * clipboard text, sets the new text, presses cmd+v, and then restores the saved text only if the
 * clipboard still holds what was pasted. The restore runs on its own timeout and outlives a
 * stopped step, while end_jobs bounds how long the engine waits for it. An expected-focus
 * fingerprint in StepOptions makes the step check the focused field first, and again before a
 * paste.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_fixture.h"
#include "engine/tree_text.h"
#include "fake_clock.h"

namespace orv::computer::engine {
namespace {

using namespace std::chrono_literals;

// One focused Notes window, w-7, whose focused field has the ref @e5. The token is minted for @e2,
// so typing by token and typing into the focused field use different refs.
class TypingTest : public DesktopTest {
 protected:
  TypingTest() {
    desktop({{"windows", Json::parse(R"([{"id": "w-7", "pid": 501, "app_name": "Notes", "title": "Shopping",
                                          "visible": true, "is_focused": true}])")},
             {"apps", Json::parse(R"([{"pid": 501, "name": "Notes", "bundle_id": "com.example.notes"}])")},
             {"focused", {{"w-7", Json::parse(R"([{"role": "textfield", "name": "Title", "ref_id": "@e5"}])")}}}});
    token = mint_token(engine, "@e2");
  }

  // The fake clipboard is the file clipboard.txt; when the file is missing the clipboard holds no
  // text, and this returns nullopt.
  std::optional<std::string> clipboard() const {
    auto path = s.dir() / "clipboard.txt";
    if (!std::filesystem::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The fingerprint the relay would have read for the focused field.
  std::string fingerprint() {
    ToolOutput focus = perform("get_focused_element");
    std::string fp = (*focus.structured)["fingerprint"];
    // Removing the run log keeps this call's list-windows, find and list-apps runs out of later
    // keys() checks.
    std::filesystem::remove(s.dir() / "runs.jsonl");
    return fp;
  }

  std::string token;
};

TEST_F(TypingTest, IntoANamedControlOnStandardInputOnly) {
  // 9500 characters is the longest text accepted for typing, and one more is refused.
  const std::string text(9500, 'x');
  ToolOutput out = perform("type_text", Json{{"element_token", token}, {"text", text}});
  EXPECT_EQ(out.text, "Typed.");
  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The text travels only on stdin; argv carries just the ref and the session.
  EXPECT_EQ(runs[0]["argv"], Json::parse(R"(["type","@e2","--stdin","--session","orvanta"])"));
  EXPECT_EQ(runs[0]["stdin"], text);

  ToolOutput long_text = perform("type_text", Json{{"element_token", token}, {"text", text + "y"}});
  EXPECT_TRUE(long_text.failed);
  EXPECT_EQ(long_text.text, "Text exceeds the desktop engine's private input limit.");
  // A numeric text is sent as its string form, and foreground delivery adds --headed before the
  // verb.
  perform("type_text", Json{{"element_token", token}, {"text", 42}, {"delivery_mode", "foreground"}});
  EXPECT_EQ(argvs("type").back(), Json::parse(R"(["--headed","type","@e2","--stdin","--session","orvanta"])"));
  EXPECT_EQ(s.runs("type").back()["stdin"], "42");
  // Two runs in total, because the over-limit text ran nothing.
  EXPECT_EQ(s.runs().size(), 2u);
}

TEST_F(TypingTest, AVaultFillNeverTouchesTheClipboard) {
  clipboard_text("the person's own text");
  const std::string secret = "correct horse battery staple";
  // The arguments the relay's vault fill sends, in both delivery modes, and the cases that fail.
  for (const char* mode : {"background", "foreground"}) {
    ToolOutput out = perform("type_text", Json{{"element_token", token}, {"pid", 501}, {"window_id", 7},
                                               {"delivery_mode", mode}, {"text", secret}});
    EXPECT_EQ(out.text, "Typed.");
  }
  // An unknown token and an over-limit text fail without falling back to pasting; only the failing
  // type reply adds a third run.
  EXPECT_TRUE(perform("type_text", Json{{"element_token", "s00000009:1"}, {"text", secret}}).failed);
  EXPECT_TRUE(perform("type_text", Json{{"element_token", token}, {"text", std::string(9501, 's')}}).failed);
  s.reply("type", failed_reply_of("TYPE", "The field didn't take it."));
  EXPECT_TRUE(perform("type_text", Json{{"element_token", token}, {"text", secret}}).failed);

  EXPECT_EQ(keys(), (std::vector<std::string>{"type", "type", "type"}));
  for (const auto& run : s.runs()) {
    EXPECT_EQ(run["stdin"], secret);
    // The secret may travel only on stdin, so no argv word may contain any part of it.
    EXPECT_EQ(run["argv"].dump().find("horse"), std::string::npos);
  }
  // The clipboard is unchanged because a fill aimed at a token never pastes.
  EXPECT_EQ(clipboard(), "the person's own text");
}

TEST_F(TypingTest, PastingSavesAndRestoresTheClipboard) {
  clipboard_text("before");
  const std::string text(9501, 'p');  // too long for typing; pasted
  // With no token and 9501 characters, the text is pasted, and list-apps resolves pid 501 to Notes
  // as the press target.
  ToolOutput out = perform("type_text", Json{{"text", text}, {"pid", 501}});
  EXPECT_EQ(out.text, "Typed.");
  EXPECT_EQ(keys(), (std::vector<std::string>{"list-apps", "clipboard-get", "clipboard-set", "press", "clipboard-get",
                                              "clipboard-set"}));
  auto sets = s.runs("clipboard-set");
  EXPECT_EQ(sets[0]["stdin"], text);
  EXPECT_EQ(sets[1]["stdin"], "before");
  EXPECT_EQ(argvs("press")[0], Json::parse(R"(["press","cmd+v","--force","--app","Notes"])"));
  EXPECT_EQ(clipboard(), "before");
  // The step's own runs have the runner's limit, the restore's its own.
  EXPECT_EQ(Json(argvs("clipboard-get")), Json::parse(R"([["clipboard-get","--timeout-ms","25000"],
                                                     ["clipboard-get","--timeout-ms","3000"]])"));
  EXPECT_EQ(Json(argvs("clipboard-set")), Json::parse(R"([["clipboard-set","--stdin","--timeout-ms","25000"],
                                                     ["clipboard-set","--stdin","--timeout-ms","3000"]])"));
}

// A clipboard holding empty text is restored with a clipboard-set of ""; only a clipboard with no
// text at all is restored with clipboard-clear.
TEST_F(TypingTest, AnEmptyTextIsPutBackAnEmptyClipboardIsCleared) {
  clipboard_text("");
  EXPECT_EQ(perform("type_text", Json{{"text", "hello"}}).text, "Typed.");
  EXPECT_EQ(clipboard(), "");
  EXPECT_EQ(s.runs("clipboard-set").back()["stdin"], "");
  EXPECT_TRUE(s.runs("clipboard-clear").empty());

  std::filesystem::remove(s.dir() / "clipboard.txt");
  EXPECT_EQ(perform("type_text", Json{{"text", "hello"}}).text, "Typed.");
  EXPECT_EQ(clipboard(), std::nullopt);
  EXPECT_EQ(s.runs("clipboard-clear").size(), 1u);
  // With no text on the clipboard, a later clipboard-get carries --format; the file it writes goes
  // under an orv-clip- folder that must be gone afterwards.
  EXPECT_EQ(argvs("clipboard-get")[3][0], "clipboard-get");
  EXPECT_EQ(argvs("clipboard-get")[3][1], "--format");
  EXPECT_TRUE(leftover_folders("orv-clip-").empty());
}

TEST_F(TypingTest, APictureOnTheClipboardIsNeverOverwritten) {
  // A clipboard.png file makes the fake clipboard hold a picture.
  s.write("clipboard.png", "picture bytes");
  ToolOutput out = perform("type_text", Json{{"text", "hello"}});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text,
            "Your clipboard holds something other than text, so typing there would overwrite it. Name the field with "
            "its elementToken.");
  EXPECT_TRUE(s.runs("clipboard-set").empty());
  EXPECT_TRUE(s.runs("press").empty());
  EXPECT_TRUE(std::filesystem::exists(s.dir() / "clipboard.png"));
  // The look went to a private folder, gone afterwards.
  std::string out_path = argvs("clipboard-get")[1][4];
  EXPECT_TRUE(out_path.ends_with("/clipboard.png"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out_path).parent_path()));
  EXPECT_TRUE(leftover_folders("orv-clip-").empty());

  // When the clipboard cannot be read at all, the step also refuses rather than overwrite it.
  s.reply("clipboard-get", failed_reply_of("CLIP", "No."));
  EXPECT_EQ(perform("type_text", Json{{"text", "hello"}}).text,
            "Couldn't read the clipboard before typing, so I didn't overwrite it. Name the field with its elementToken.");
}

TEST_F(TypingTest, AStepStoppedAfterTheClipboardWasReplacedStillRestoresIt) {
  clipboard_text("mine");
  // The press hangs for 20 s, so only the stop can end the step.
  s.reply("press", {{"sleep_ms", 20000}});
  std::stop_source stop;
  std::jthread stopper([&] {
    // The stop is requested as soon as a press run is recorded, which is after the clipboard was
    // replaced; 500 tries of 10 ms bound the wait.
    for (int i = 0; i < 500 && s.runs("press").empty(); ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  ToolOutput out = perform("type_text", Json{{"text", "pasted"}}, stop.get_token());
  // Well under the 20 s press, because the stop kills the press process rather than waiting for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, "The operation was aborted.");
  EXPECT_TRUE(process_gone(s.runs("press")[0]["pid"].get<int>()));
  // The restore runs on its own, without the step's token.
  for (int i = 0; i < 500 && clipboard() != "mine"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clipboard(), "mine");
}

// The end of the engine's work lets a restore under way finish while there is time, and stops
// one that would outlast it, so that no thread of the engine is left.
TEST_F(TypingTest, TheEndOfTheEnginesWorkWaitsForARestoreOnlyWhileThereIsTime) {
  // When hangs is false, the restore's read returns the pasted text and the restore completes.
  // When hangs is true, that read sleeps for 20 s and has to be stopped.
  for (bool hangs : {false, true}) {
    SCOPED_TRACE(hangs);
    AgentDesktopEngine typing(orv::test::fixture_path("fake_agent_desktop"), std::nullopt);
    (void)typing.start({});
    clipboard_text("mine");
    std::filesystem::remove(s.dir() / "runs.jsonl");
    Json restore_get = hangs ? Json{{"sleep_ms", 20000}} : ok_reply(Json{{"text", "pasted"}});
    // The first get saves "mine"; the second is the restore checking whether the clipboard still
    // holds the pasted text.
    s.reply("clipboard-get", Json::array({ok_reply(Json{{"text", "mine"}}), restore_get}));
    s.reply("press", {{"sleep_ms", 20000}});
    std::stop_source stop;
    std::jthread stopper([&] {
      for (int i = 0; i < 3000 && s.runs("press").empty(); ++i) std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    EXPECT_TRUE(typing.perform("type_text", Json{{"text", "pasted"}}, {}, stop.get_token())->failed);
    // Two recorded gets mean the restore has started before end_jobs is called.
    ASSERT_TRUE(orv::test::eventually([&] { return s.runs("clipboard-get").size() == 2; }, 30s));

    auto t0 = std::chrono::steady_clock::now();
    // The deadline is two seconds away, and 0 is expected in both passes: the restore either
    // finished or was stopped.
    EXPECT_EQ(typing.end_jobs(t0 + 2s), 0u) << "nothing is left running";
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 10s);  // not the 20 s a hung press would hold it
    if (hangs) {
      // The hung restore is given time until kRestoreStopMargin before the deadline; then its
      // clipboard-get process is killed and the pasted text stays.
      EXPECT_GE(took, 2s - kRestoreStopMargin) << "the restore was given the time there was";
      EXPECT_TRUE(process_gone(s.runs("clipboard-get")[1]["pid"].get<int>()));
      EXPECT_EQ(clipboard(), "pasted");
    } else {
      EXPECT_EQ(clipboard(), "mine");
    }
    // Reply files persist across passes, so they are removed before the next pass sets its own.
    std::filesystem::remove(s.dir() / "reply.clipboard-get.json");
    std::filesystem::remove(s.dir() / "reply.press.json");
  }
}

TEST_F(TypingTest, ARestoreLeavesAClipboardSomeoneElseChanged) {
  // The restore's read finds text other than what was pasted, so the clipboard is left alone.
  s.reply("clipboard-get", Json::array({ok_reply(Json{{"text", "mine"}}), ok_reply(Json{{"text", "someone else"}})}));
  EXPECT_EQ(perform("type_text", Json{{"text", "pasted"}}).text, "Typed.");
  EXPECT_EQ(s.runs("clipboard-set").size(), 1u);  // only the paste itself
}

TEST_F(TypingTest, TheCheckedFocusedField) {
  std::string fp = fingerprint();
  // Same field with a reference: typed straight into it.
  EXPECT_EQ(perform("type_text", Json{{"text", "hi"}}, {}, StepOptions{fp}).text, "Typed.");
  EXPECT_EQ(keys(), (std::vector<std::string>{"list-windows", "find", "list-apps", "type"}));
  EXPECT_EQ(argvs("type")[0], Json::parse(R"(["type","@e5","--stdin","--session","orvanta"])"));

  // In the foreground: pasted into the field's window, with the focus checked again first.
  std::filesystem::remove(s.dir() / "runs.jsonl");
  clipboard_text("mine");
  EXPECT_EQ(perform("type_text", Json{{"text", "hi"}, {"delivery_mode", "foreground"}}, {}, StepOptions{fp}).text,
            "Typed.");
  // The focus check runs twice, once before the clipboard is touched and again right before the
  // press, which targets w-7 by id.
  EXPECT_EQ(keys(), (std::vector<std::string>{"list-windows", "find", "list-apps", "clipboard-get", "clipboard-set",
                                              "list-windows", "find", "list-apps", "press", "clipboard-get",
                                              "clipboard-set"}));
  EXPECT_EQ(argvs("press")[0], Json::parse(R"(["press","cmd+v","--force","--window-id","w-7"])"));

  // Another field has focus now: nothing happens at all.
  std::filesystem::remove(s.dir() / "runs.jsonl");
  // A fingerprint that differs by one trailing space is enough to refuse, so only the check runs.
  ToolOutput changed = perform("type_text", Json{{"text", "hi"}}, {}, StepOptions{fp + " "});
  EXPECT_TRUE(changed.failed);
  EXPECT_EQ(changed.text,
            "What this step would act on changed since it was approved, so nothing was done. Look again before trying "
            "it.");
  EXPECT_EQ(keys(), (std::vector<std::string>{"list-windows", "find", "list-apps"}));

  // The focus moves between the clipboard write and the paste: no paste, the clipboard put back.
  std::filesystem::remove(s.dir() / "runs.jsonl");
  // The first find reply has no ref_id, so the fingerprint lacks one and the step must paste; the
  // second reply reports a different focused control.
  s.reply("find", Json::array({ok_reply(Json{{"matches", Json::parse(R"([{"role":"textfield","name":"Title"}])")}}),
                               ok_reply(Json{{"matches", Json::parse(R"([{"role":"button","name":"Send"}])")}})}));
  fp = fingerprint();  // the first reply, without a reference: the step pastes
  changed = perform("type_text", Json{{"text", "hi"}}, {}, StepOptions{fp});
  EXPECT_EQ(changed.text,
            "What this step would act on changed since it was approved, so nothing was done. Look again before trying "
            "it.");
  // No press ran, and the restore put the saved text back.
  EXPECT_TRUE(s.runs("press").empty());
  EXPECT_EQ(clipboard(), "mine");

  // An expected focus among the arguments is none: only the relay's option counts.
  std::filesystem::remove(s.dir() / "runs.jsonl");
  // expected_focus passed as a tool argument is ignored: no find runs and the text is pasted as
  // usual.
  EXPECT_EQ(perform("type_text", Json{{"text", "hi"}, {"expected_focus", fp}}).text, "Typed.");
  EXPECT_TRUE(s.runs("find").empty());
  EXPECT_EQ(s.runs("press").size(), 1u);
}

}  // namespace
}  // namespace orv::computer::engine
