#include "platform/ipc.h"

#include <gtest/gtest.h>

#include "platform/headless/headless_app.h"

namespace orv::platform {
namespace {

using headless::Caller;
using headless::HeadlessApp;

struct IpcFixture : ::testing::Test {
  IpcFixture() {
    WindowSpec plan;
    plan.label = "main";
    plan.url = "https://app.example/dashboard";
    EXPECT_TRUE(app.windows().create(plan));
    // Admits everything but "secret" and calls from the window "popup-1".
    app.ipc().set_authority([](const IpcAdmission& a) -> std::optional<std::string> {
      if (a.command == "secret" || a.window_label == "popup-1")
        return fmt::format(fmt::runtime(kAclRefusalFormat), a.command);
      return std::nullopt;
    });
    app.ipc().set_invoke_handler([this](IpcRequest& request, const ResponderPtr& responder) {
      if (request.command != "echo") return false;
      seen = request;
      // The handler refuses a child frame itself, after reading its arguments.
      if (!request.caller.top_frame) {
        responder->reject(kChildFrameText);
        return true;
      }
      responder->resolve(request.args);
      responder->reject("too late");  // only the first answer counts
      return true;
    });
  }
  HeadlessApp app;
  std::optional<IpcRequest> seen;
};

TEST_F(IpcFixture, TheAuthorityComesBeforeEveryOtherAnswer) {
  struct Row {
    Caller as;
    std::string command;
    bool ok;
    std::string body_or_error;
  };
  std::vector<Row> rows = {
      {{"main"}, "echo", true, R"({"a":1})"},
      {{"main"}, "secret", false, "Command secret not allowed by ACL"},
      {{"popup-1"}, "nothing", false, "Command nothing not allowed by ACL"},
      {{"main"}, "nothing", false, "Command nothing is not known"},
      {{"main"}, std::string(kStartDraggingCommand), true, "null"},
      // A child frame: the authority first; then only the handler may answer it, and anything
      // else it asks for (a framework command, a command nobody takes) is refused at the gate.
      {Caller("main").child_frame(), "secret", false, "Command secret not allowed by ACL"},
      {Caller("main").child_frame(), "echo", false, "Not allowed."},
      {Caller("main").child_frame(), "nothing", false, "Not allowed."},
      {Caller("main").child_frame(), std::string(kStartDraggingCommand), false, "Not allowed."},
      {Caller("main").child_frame(), std::string(kListenCommand), false, "Not allowed."},
      {Caller("main").child_frame(), std::string(kUnlistenCommand), false, "Not allowed."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto answer = app.call(row.as, row.command, Json{{"a", 1}}).answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, row.ok);
    EXPECT_EQ(row.ok ? answer->body : answer->error_text(), row.body_or_error);
  }
}

TEST_F(IpcFixture, TheHandlerSeesTheCallerAsTheBackendKnowsIt) {
  auto document = app.window("main")->document_id;
  ASSERT_TRUE(app.call(Caller("main").webview("main-view"), "echo").answer());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->caller.window_label, "main");
  EXPECT_EQ(seen->caller.webview_label, "main-view");
  EXPECT_EQ(seen->caller.url, "https://app.example/dashboard");
  EXPECT_TRUE(seen->caller.top_frame);
  EXPECT_EQ(seen->caller.document_id, document);
  // A page whose URL can't be read is called with none.
  ASSERT_TRUE(app.call(Caller("main").at(std::nullopt), "echo").answer());
  EXPECT_EQ(seen->caller.url, std::nullopt);
  // A child frame's call reaches the handler marked as one.
  ASSERT_TRUE(app.call(Caller("main").child_frame(), "echo").answer());
  EXPECT_FALSE(seen->caller.top_frame);
}

TEST(IpcGate, WithoutAnAuthorityNothingIsAdmitted) {
  HeadlessApp app;
  app.ipc().set_invoke_handler([](IpcRequest&, const ResponderPtr& r) {
    r->resolve(Json(nullptr));
    return true;
  });
  auto answer = app.call(Caller("main"), "computer_status").answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error_text(), "Command computer_status not allowed by ACL");
}

TEST(IpcArgs, ReadEachKindAndNameTheCommandAndTheKey) {
  IpcRequest request;
  request.command = "computer_session";
  request.args = Json{{"requestId", 5}, {"neg", -1}, {"half", 1.5}, {"text", "1"}, {"big", 18446744073709551615ull},
                          {"flag", true}, {"obj", Json::object()}};
  IpcArgs args(request);
  EXPECT_EQ(args.whole_number("requestId"), 5u);
  EXPECT_EQ(args.whole_number("big"), 18446744073709551615ull);
  EXPECT_EQ(args.whole_number("neg").error(),
            "Command computer_session: the argument neg must be a whole number from 0 to 18446744073709551615");
  EXPECT_FALSE(args.whole_number("half"));
  EXPECT_FALSE(args.whole_number("text"));
  EXPECT_EQ(args.string("token").error(), "Command computer_session needs the argument token");
  EXPECT_EQ(args.boolean("text").error(), "Command computer_session: the argument text must be true or false");
  EXPECT_EQ(args.boolean("flag"), true);
  EXPECT_EQ(args.number("half"), 1.5);
  EXPECT_TRUE(args.object("obj"));
  EXPECT_FALSE(args.object("flag"));
  EXPECT_EQ(missing_state_error("computer_status", "Shell"), "Command computer_status: the application state Shell is not ready");
}

// A page may listen to so many events, with names so long, and no more: past that it gets the
// framework's invalid-argument answer and its list stays as it was.
TEST_F(IpcFixture, APageListensToAtMost256EventsWithNamesOfAtMost1KiB) {
  auto listen = [&](const std::string& event) { return app.call(Caller("main"), std::string(kListenCommand), Json{{"event", event}}).answer(); };
  std::string longest(kMaxEventNameBytes, 'e');
  struct Row {
    std::string event;
    std::string error;  // empty: taken
  };
  std::vector<Row> rows = {
      {longest, ""},
      {longest + "e", "Command plugin:event|listen: the argument event must be at most 1024 bytes long"},
      {std::string(3 * 1024 * 1024, 'x'), "Command plugin:event|listen: the argument event must be at most 1024 bytes long"},
  };
  for (const auto& row : rows) {
    auto answer = listen(row.event);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, row.error.empty()) << row.event.size();
    EXPECT_EQ(answer->error_text(), row.error) << row.event.size();
  }
  // 255 more different events make 256; the next new one is refused, one already there is not.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(listen("event-" + std::to_string(i))->ok) << i;
  auto refused = listen("one-more");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error_text(),
            "Command plugin:event|listen: the argument event must be one of the 256 events the page listens to already");
  EXPECT_TRUE(listen("event-7")->ok);
  EXPECT_TRUE(listen(longest)->ok);
  // Emitting reaches the old events, not the refused one.
  ASSERT_TRUE(app.ipc().emit_to("main", "one-more", "1"));
  ASSERT_TRUE(app.ipc().emit_to("main", "event-7", "2"));
  EXPECT_EQ(app.received("main"), (std::vector<headless::EmittedEvent>{{"main", "event-7", "2"}}));
  // Leaving one makes room for another; a new document starts with none.
  ASSERT_TRUE(app.call(Caller("main"), std::string(kUnlistenCommand), Json{{"event", "event-7"}}).answer()->ok);
  EXPECT_TRUE(listen("one-more")->ok);
  EXPECT_FALSE(listen("and-another")->ok);
  ASSERT_TRUE(app.load_page("main", "https://app.example/other"));
  EXPECT_TRUE(listen("and-another")->ok);
}

// JSON.stringify writes a string cut inside a character (an emoji's first half) as a lone
// surrogate escape; the call still reads, with U+FFFD in its place. Pairs stay what they are.
TEST(PageCalls, LoneSurrogatesReadAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, written as the pair D83D DE00
  struct Row {
    std::string text;   // the string's JSON text, quotes included
    std::string value;  // what it reads as (UTF-8)
  };
  std::vector<Row> rows = {
      {R"("cut \ud83d")", "cut " + fffd},
      {R"("\ude00 tail")", fffd + " tail"},
      {R"("\uD83D\uDE00")", smile},
      {R"("\ud83d\ud83d\ude00")", fffd + smile},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then text
      {R"("\\\ud83d")", "\\" + fffd},
      {R"("a\u00e9\ud83d")", "a\xC3\xA9" + fffd},
      {R"("ends \udbff")", "ends " + fffd},
  };
  for (const auto& row : rows) {
    std::string call = R"({"cmd":"voice_overlay_publish","args":{"snapshot":{"caption":{"text":)" + row.text + "}}}}";
    auto parsed = parse_page_call(call);
    ASSERT_TRUE(parsed) << row.text << ": " << parsed.error();
    EXPECT_EQ((*parsed)["args"]["snapshot"]["caption"]["text"], row.value) << row.text;
    // A surrogate anywhere, in a key or the command's name too.
    auto in_key = parse_page_call(R"({"cmd":"x","args":{)" + row.text + ":1}}");
    ASSERT_TRUE(in_key) << row.text;
    EXPECT_TRUE((*in_key)["args"].contains(row.value)) << row.text;
  }
  // What is not JSON stays refused; a broken escape is no surrogate.
  for (std::string bad : {R"({"cmd":"x","args":{"a":"\ud83"}})", R"({"cmd":"x",)", R"({"cmd":"\ud83d)", R"("\)"})
    EXPECT_FALSE(parse_page_call(bad)) << bad;
}

}  // namespace
}  // namespace orv::platform
