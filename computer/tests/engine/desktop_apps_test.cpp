/*
 * Tests of the agent-desktop engine's launch_app, clipboard and list tools against the fake
 * agent-desktop program, which answers from the scenario folder `s`. Each test writes the desktop
 * scenario or per-command replies, performs a tool, and checks the text, the structured output and
 * the recorded argument lists of the helper runs. The launch tests cover which window the reply
 * names, app texts that look like options, and the launch's own time limit. The last tests cover
 * clipboard reads and writes, and helper runs that hang, are cancelled or reply with garbage.
 */
#include <gtest/gtest.h>

#include "desktop_fixture.h"

namespace orv::computer::engine {
namespace {

using namespace std::chrono_literals;
using orv::test::fixture_path;

// Two TextEdit windows under pid 77, one hidden and one visible, and a visible window for pid 88
// whose app name is a bundle id; the launches below choose among them.
Json app_windows() {
  return Json::parse(R"([
    {"id": "w-3", "pid": 77, "app_name": "TextEdit", "title": "Hidden", "visible": false},
    {"id": "w-4", "pid": 77, "app_name": "TextEdit", "title": "Untitled", "visible": true},
    {"id": "w-5", "pid": 88, "app_name": "com.example.notes", "title": "By id", "visible": true}
  ])");
}

TEST_F(DesktopTest, LaunchReportsThePidAndTheWindow) {
  // The launch map is keyed by the app text the helper is given; the empty key answers the launch
  // whose bundle_id is null.
  desktop({{"windows", app_windows()},
           {"launch", {{"com.example.notes", Json::parse(R"({"pid": 88, "window": {"id": "w-17", "title": "Notes"}})")},
                       {"textedit", Json::parse(R"({"app": "TextEdit"})")},
                       {"Calendar", Json::parse(R"({"pid": 90, "window": {"id": 0}})")},
                       {"", Json::parse(R"({})")}}}});
  // The bundle id wins over the name; the reply's window needs no listing.
  ToolOutput by_id = perform("launch_app", Json{{"bundle_id", "com.example.notes"}, {"name", "Notes"}});
  EXPECT_EQ(by_id.text, "Opened com.example.notes.");
  // The reply's window "w-17" is reported as window_id 17, the number after the "w-" prefix.
  EXPECT_EQ(by_id.structured, Json::parse(R"({"pid":88,"window_id":17,"title":"Notes"})"));
  // Only the launch itself ran, with --headed first and --activate last; no listing was needed
  // because the reply named a window.
  EXPECT_EQ(argvs(), (std::vector<Json>{Json::parse(R"(["--headed","launch","com.example.notes","--activate"])")}));

  // No pid in the reply: the visible window whose app matches, regardless of case.
  ToolOutput by_name = perform("launch_app", Json{{"name", "textedit"}});
  EXPECT_EQ(by_name.text, "Opened textedit.");
  // The reply has no pid, so the windows are listed: w-3 is skipped as hidden, and w-4 matches
  // "textedit" against "TextEdit" regardless of case, giving pid 77 and window 4.
  EXPECT_EQ(by_name.structured, Json::parse(R"({"pid":77,"window_id":4,"title":"Untitled"})"));

  // A window id of 0 is no window: listed, and matched by the reply's pid (none visible).
  ToolOutput calendar = perform("launch_app", Json{{"name", "Calendar"}});
  // No window has pid 90, so only the pid is reported.
  EXPECT_EQ(calendar.structured, Json::parse(R"({"pid":90})"));
  // Two listings so far, for the TextEdit and Calendar launches; the bundle-id launch needed none.
  EXPECT_EQ(argvs("list-windows").size(), 2u);

  // bundle_id null: the empty app text, the name unused.
  ToolOutput empty = perform("launch_app", Json{{"bundle_id", nullptr}, {"name", "TextEdit"}});
  EXPECT_EQ(empty.text, "Opened .");
  EXPECT_EQ(empty.structured, Json::object());

  // The listing fails: still opened, with the reason.
  s.reply("list-windows", failed_reply_of("BUSY", "The window server is busy."));
  ToolOutput unlisted = perform("launch_app", Json{{"name", "textedit"}});
  EXPECT_FALSE(unlisted.failed);
  // The launch still counts as done; the listing's message appears with its final period dropped.
  EXPECT_EQ(unlisted.text,
            "Opened textedit. Its window couldn't be listed just now (The window server is busy): ask for the windows "
            "again in a moment.");

  // "Nope" has no entry in the scenario's launch map, so the launch fails and its code is passed
  // on.
  ToolOutput unknown = perform("launch_app", Json{{"name", "Nope"}});
  EXPECT_TRUE(unknown.failed);
  EXPECT_EQ(unknown.text, "No app named Nope.");
  EXPECT_EQ(unknown.structured, Json::parse(R"({"code":"APP_NOT_FOUND"})"));
}

TEST_F(DesktopTest, AnAppThatLooksLikeAnOptionIsRefused) {
  // Each case gives a leading "-" to the app text that would be sent: a name alone, or a bundle id
  // that takes precedence over a harmless name.
  for (const Json& args : {Json{{"name", "-h"}}, Json{{"bundle_id", "--headed"}, {"name", "Notes"}},
                           Json{{"name", "--activate"}}}) {
    ToolOutput out = perform("launch_app", args);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, "An app name or bundle id can't begin with \"-\", so nothing was opened.");
  }
  // The refusal comes before any helper run, so none is recorded.
  EXPECT_TRUE(s.runs().empty());
}

// A separate engine whose RecordingRunner wraps a real CliRunner, so the timeout and cancel token
// of each request can be seen.
TEST(AgentDesktopLaunch, TheLaunchHasItsOwnTimeLimit) {
  orv::test::FakeScenario s;
  auto recorder = std::make_shared<RecordingRunner>(
      std::make_shared<CliRunner>(fixture_path("fake_agent_desktop"), std::nullopt));
  AgentDesktopEngine engine(fixture_path("fake_agent_desktop"), recorder);
  (void)engine.start({});
  (void)engine.perform("launch_app", Json{{"name", "Notes"}}, {});
  (void)engine.perform("list_apps", Json::object(), {});
  ASSERT_GE(recorder->requests.size(), 2u);
  // The launch gets 35 s and a cancel token; list_apps sets no timeout, leaving the runner's
  // default.
  EXPECT_EQ(recorder->requests[0].timeout, std::optional(35'000ms));
  EXPECT_TRUE(recorder->requests[0].cancel.has_value());
  EXPECT_EQ(recorder->requests[1].timeout, std::nullopt);  // the runner's 25 s
}

TEST_F(DesktopTest, ClipboardReadAndWrite) {
  clipboard_text("hello");
  ToolOutput read = perform("clipboard_read");
  EXPECT_EQ(read.text, "hello");
  EXPECT_EQ(read.structured, Json::parse(R"({"text":"hello"})"));
  // The helper is told the run's own limit, not left to its short default.
  EXPECT_EQ(argvs("clipboard-get").back(), Json::parse(R"(["clipboard-get","--timeout-ms","25000"])"));

  // Only a picture is left on the fake clipboard; the read still succeeds, with empty text.
  std::filesystem::remove(s.dir() / "clipboard.txt");
  s.write("clipboard.png", "picture");
  ToolOutput picture = perform("clipboard_read");
  EXPECT_FALSE(picture.failed);
  EXPECT_EQ(picture.text, "");
  EXPECT_EQ(picture.structured, Json::parse(R"({"text":""})"));

  struct Case {
    Json args;
    std::string written;
  };
  // Non-text values are written as their JSON text (42 gives "42", null gives "null"), a missing
  // text writes nothing, and newlines pass through unchanged on standard input.
  for (const Case& c : {Case{Json{{"text", 42}}, "42"}, Case{Json{{"text", nullptr}}, "null"},
                        Case{Json::object(), ""}, Case{Json{{"text", "line\nnext"}}, "line\nnext"}}) {
    EXPECT_EQ(perform("clipboard_write", c.args).text, "Copied.");
    EXPECT_EQ(s.runs("clipboard-set").back()["stdin"], c.written);
    EXPECT_EQ(argvs("clipboard-set").back(), Json::parse(R"(["clipboard-set","--stdin","--timeout-ms","25000"])"));
  }
  s.reply("clipboard-get", failed_reply_of("PASTEBOARD", "The clipboard is locked."));
  // A failed clipboard-get gives its message as the text, unchanged.
  EXPECT_EQ(perform("clipboard_read").text, "The clipboard is locked.");
}

TEST_F(DesktopTest, HangingCancelledAndGarbledHelperRuns) {
  // The helper sleeps 20 s, far past the 5 s allowed below, so only the cancellation can end the
  // run in time.
  s.reply("list-apps", {{"sleep_ms", 20000}});
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waits up to 500 × 10 ms for the helper run to be recorded, so the stop comes after the
    // helper has started; it stops anyway once that wait is over.
    for (int i = 0; i < 500 && s.runs("list-apps").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  ToolOutput cancelled = perform("list_apps", Json::object(), stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(cancelled.failed);
  EXPECT_EQ(cancelled.text, "The operation was aborted.");
  EXPECT_EQ(cancelled.structured, Json::parse(R"({"code":"NO_ANSWER"})"));
  // The cancelled helper must also be killed, not left running.
  EXPECT_TRUE(process_gone(s.runs("list-apps")[0]["pid"].get<int>()));

  // Unreadable standard output falls back to standard error, trimmed of the blanks around it.
  s.reply("list-displays", {{"stdout", "{\"ok\": tru"}, {"stderr", "  helper crashed \n"}});
  EXPECT_EQ(perform("get_screen_size").text, "helper crashed");
  // Valid JSON that is not an object, with empty standard error, gives the default no-answer text.
  s.reply("list-displays", {{"stdout", "[1,2,3]"}});
  EXPECT_EQ(perform("get_screen_size").text, "No answer from computer control.");
  // Without a helper path the variable is left out; the run keeps this process's folder.
  auto run = s.runs("list-displays")[0];
  EXPECT_FALSE(run["env"].contains("AGENT_DESKTOP_MACOS_HELPER_PATH"));
  EXPECT_EQ(run["cwd"], std::filesystem::current_path().string());
}

}  // namespace
}  // namespace orv::computer::engine
