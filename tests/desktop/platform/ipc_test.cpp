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

}  // namespace
}  // namespace orv::platform
