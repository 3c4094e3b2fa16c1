// The host operations the relay calls besides the status: the clipboard question, the web app's
// session token and the main web view's cookies.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bridge_fixture.h"
#include "log_capture.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;

using computer::ClipboardAnswer;
using test::BridgeParts;
using test::Caller;

// A host call running on a thread of its own, as the relay's would.
template <class T>
struct Pending {
  template <class F>
  explicit Pending(F f) : thread([this, f](std::stop_token stop) {
    auto r = f(stop);
    std::lock_guard lock(mu);
    result = std::move(r);
  }) {}
  bool done() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
  T get() {
    EXPECT_TRUE(orv::test::eventually([&] { return done(); }, std::chrono::seconds(20)));
    std::lock_guard lock(mu);
    return result.value_or(T{});
  }
  std::mutex mu;
  std::optional<T> result;
  std::jthread thread;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct HostTest : ::testing::Test {
  BridgeParts b{true};
  platform::headless::HeadlessApp& app = b.app;
  void open_main() {
    b.w.on_main([&] { ASSERT_TRUE(create_main_window(app, b.page())); });
    ASSERT_TRUE(b.w.settle());
  }
  platform::DialogId wait_dialog(std::size_t n = 1) {
    EXPECT_TRUE(orv::test::eventually([&] { return app.open_dialogs().size() >= n; }));
    auto open = app.open_dialogs();
    return open.size() >= n ? open[n - 1].id : 0;
  }
  bool clipboard_always() { return settings_snapshot(*b.shell->settings).clipboard_always; }
};

TEST_F(HostTest, TheClipboardQuestionAnswersWithThePersonsChoice) {
  open_main();
  struct Row {
    std::string name;
    std::optional<std::size_t> button;  // none: the dialog is closed by its cancel key
    ClipboardAnswer answer;
  };
  for (const auto& row : {Row{"allow once", 0, ClipboardAnswer::AllowOnce},
                          Row{"don't allow", 2, ClipboardAnswer::Deny},
                          Row{"closed", std::nullopt, ClipboardAnswer::Deny},
                          Row{"always allow", 1, ClipboardAnswer::AlwaysAllow}}) {
    SCOPED_TRACE(row.name);
    std::string saved_before = read_file(b.shell->settings->path());
    Pending<std::optional<ClipboardAnswer>> asked([&](std::stop_token stop) { return b.host->ask_clipboard_read(stop); });
    auto id = wait_dialog();
    auto dialog = app.open_dialogs().front().dialog;
    EXPECT_EQ(dialog.title, "Let your Orvanta read your clipboard?");
    EXPECT_EQ(dialog.message,
              "The clipboard can hold passwords or codes copied from anywhere. You can withdraw \"Always allow\" by "
              "turning computer control off and on again.");
    EXPECT_EQ(dialog.kind, platform::DialogKind::Info);
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Allow once", "Always allow", "Don't allow"}));
    EXPECT_EQ(dialog.parent, "main");
    ASSERT_TRUE(row.button ? app.answer_dialog(id, *row.button) : app.close_dialog(id));
    EXPECT_EQ(asked.get(), row.answer);
    bool always = row.answer == ClipboardAnswer::AlwaysAllow;
    EXPECT_EQ(clipboard_always(), always);
    if (!always) {
      EXPECT_EQ(read_file(b.shell->settings->path()), saved_before);
    }
  }
  // "Always allow" was saved: the next question is answered at once, without a dialog.
  EXPECT_TRUE(parse_settings(read_file(b.shell->settings->path()))->clipboard_always);
  EXPECT_EQ(b.host->ask_clipboard_read({}), ClipboardAnswer::AlwaysAllow);
  EXPECT_TRUE(app.open_dialogs().empty());
}

TEST_F(HostTest, TheClipboardDialogStandsAloneWithoutAVisibleMainWindow) {
  for (bool with_main : {false, true}) {
    SCOPED_TRACE(with_main ? "hidden main window" : "no main window");
    if (with_main) {
      open_main();
      ASSERT_TRUE(app.windows().hide("main"));
      ASSERT_TRUE(app.pump_until_idle());
    }
    Pending<std::optional<ClipboardAnswer>> asked([&](std::stop_token stop) { return b.host->ask_clipboard_read(stop); });
    auto id = wait_dialog();
    EXPECT_EQ(app.open_dialogs().front().dialog.parent, std::nullopt);
    ASSERT_TRUE(app.answer_dialog(id, 0));
    EXPECT_EQ(asked.get(), ClipboardAnswer::AllowOnce);
  }
}

// The dialog goes with the window it is attached to (which only its page can close while the
// dialog holds it): a closed dialog, whose answer is a refusal.
TEST_F(HostTest, AQuestionWhoseWindowClosesIsARefusal) {
  open_main();
  Pending<std::optional<ClipboardAnswer>> asked([&](std::stop_token stop) { return b.host->ask_clipboard_read(stop); });
  wait_dialog();
  ASSERT_EQ(app.open_dialogs().front().dialog.parent, "main");
  b.w.on_main([&] { app.close_window("main"); });
  ASSERT_TRUE(app.window("main"));
  b.w.on_main([&] { (void)app.windows().close("main"); });
  EXPECT_EQ(asked.get(), ClipboardAnswer::Deny);
  EXPECT_TRUE(app.open_dialogs().empty());
  EXPECT_FALSE(clipboard_always());
}

TEST_F(HostTest, AStoppedStepOrADialogThatCantBeShownIsARefusal) {
  open_main();
  {
    Pending<std::optional<ClipboardAnswer>> asked([&](std::stop_token stop) { return b.host->ask_clipboard_read(stop); });
    auto id = wait_dialog();
    asked.thread.request_stop();
    EXPECT_EQ(asked.get(), ClipboardAnswer::Deny);
    // The dialog stays; its later "Always allow" goes nowhere.
    ASSERT_EQ(app.open_dialogs().size(), 1u);
    ASSERT_TRUE(app.answer_dialog(id, 1));
    ASSERT_TRUE(b.w.settle());
    EXPECT_FALSE(clipboard_always());
  }
  app.inject_failure("dialogs.show", "no display");
  EXPECT_EQ(b.host->ask_clipboard_read({}), ClipboardAnswer::Deny);
}

TEST_F(HostTest, TheWebAppInTheMainWindowHandsOverItsSessionToken) {
  orv::test::LogCapture logs;
  // Without a main window nothing is asked.
  EXPECT_EQ(b.host->request_session_token({}), std::nullopt);
  EXPECT_TRUE(app.emitted().empty());

  open_main();
  ASSERT_TRUE(app.subscribe("main", std::string(kSessionRequestEvent)));
  Pending<std::optional<std::string>> first([&](std::stop_token stop) { return b.host->request_session_token(stop); });
  ASSERT_TRUE(b.w.clock->wait_for_sleep(1));
  Pending<std::optional<std::string>> second([&](std::stop_token stop) { return b.host->request_session_token(stop); });
  ASSERT_TRUE(b.w.clock->wait_for_sleep(2));
  EXPECT_EQ(b.w.clock->sleeps(), (std::vector<std::chrono::milliseconds>{8000ms, 8000ms}));
  ASSERT_TRUE(app.pump_until_idle());
  std::vector<std::string> ids;
  for (const auto& e : app.received("main")) ids.push_back(e.payload);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));

  // Each answer completes its own request; a second answer for an id completes nothing.
  auto answer = [&](int id, const std::string& token) {
    return app.call(Caller("main"), "computer_session", Json{{"requestId", id}, {"token", token}}).wait();
  };
  EXPECT_EQ(answer(2, "two.two.two")->body, "null");
  EXPECT_EQ(second.get(), "two.two.two");
  EXPECT_EQ(answer(1, "one.one.one")->body, "null");
  EXPECT_EQ(answer(1, "again.again.again")->body, "null");
  EXPECT_EQ(first.get(), "one.one.one");
  // Tokens never reach the log.
  for (const auto& record : logs.records()) EXPECT_EQ(record.text.find(".two."), std::string::npos) << record.text;
}

TEST_F(HostTest, ASessionRequestNobodyAnswersEndsAfterEightSeconds) {
  open_main();
  Pending<std::optional<std::string>> asked([&](std::stop_token stop) { return b.host->request_session_token(stop); });
  ASSERT_TRUE(b.w.clock->wait_for_sleep(1));
  // A token of the wrong form is ignored: the request keeps waiting.
  auto answer = [&](const std::string& token) {
    return app.call(Caller("main"), "computer_session", Json{{"requestId", 1}, {"token", token}}).wait();
  };
  EXPECT_EQ(answer("a.b")->body, "null");
  EXPECT_EQ(answer(std::string(8193, 'a'))->body, "null");
  b.w.clock->advance(7999ms);
  EXPECT_FALSE(asked.done());
  b.w.clock->advance(1ms);
  EXPECT_EQ(asked.get(), std::nullopt);
  // Its entry went with it: a late answer completes nothing.
  EXPECT_EQ(answer("late.but.fine")->body, "null");
  EXPECT_FALSE(b.shell->pending_sessions.complete(1, "late.but.fine"));
  // A request the relay stops ends at once.
  Pending<std::optional<std::string>> stopped([&](std::stop_token stop) { return b.host->request_session_token(stop); });
  ASSERT_TRUE(b.w.clock->wait_for_sleep(2));
  stopped.thread.request_stop();
  EXPECT_EQ(stopped.get(), std::nullopt);
}

TEST_F(HostTest, CookiesOfTheMainWebViewForTheAppUrl) {
  app.set_cookies(b.service.url(), {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(b.host->session_cookies({}), std::nullopt);  // no main window
  open_main();
  EXPECT_EQ(b.host->session_cookies({}), "a=1; b=2");
  app.inject_failure("windows.cookies_for_url", "the cookie store is gone");
  EXPECT_EQ(b.host->session_cookies({}), std::nullopt);
}

// The web view that never answers: the main thread doesn't run (the test drives it itself).
TEST(HostCookies, AReadThatDoesntAnswerIsGivenUpAfterTenSecondsAndSharedMeanwhile) {
  BridgeParts b;
  auto& app = b.app;
  orv::test::LogCapture logs;
  app.set_cookies(b.service.url(), {{"session", "s1"}});
  ASSERT_TRUE(create_main_window(app, b.page()));
  ASSERT_TRUE(b.w.settle());

  Pending<std::optional<std::string>> first([&](std::stop_token stop) { return b.host->session_cookies(stop); });
  ASSERT_TRUE(b.w.clock->wait_for_sleep(1));
  EXPECT_EQ(b.w.clock->sleeps().back(), 10000ms);
  b.w.clock->advance(10000ms);
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(logs.lines("session cookies: ").size(), 1u);

  // A second call while that read is still stuck waits for the same read, and has its answer as
  // soon as the web view gives it.
  Pending<std::optional<std::string>> second([&](std::stop_token stop) { return b.host->session_cookies(stop); });
  ASSERT_TRUE(b.w.clock->wait_for_sleep(2));
  ASSERT_TRUE(orv::test::eventually([&] {
    (void)app.pump_until_idle();
    return second.done();
  }));
  EXPECT_EQ(second.get(), "session=s1");
}

}  // namespace
}  // namespace orv::app
