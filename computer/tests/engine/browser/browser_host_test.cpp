// The real host: DevTools answers (a look-alike DevTools server on 127.0.0.1), ports, the
// process table read from /proc, and launching and ending a program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/browser/browser_host.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "real_browser.h"
#include "test_paths.h"

namespace orv::computer::engine {
namespace {

using orv::test::FakeService;
using orv::test::ScriptedAnswer;

// Each case pairs a /json/version body with the product expected from it, or nullopt where the
// whole answer must be refused. The empty string stands for a readable answer with no Browser
// field.
TEST(DevtoolsAnswers, VersionRules) {
  struct Case {
    const char* body;
    std::optional<std::string> browser;  // of a readable answer
  };
  // The rules these cases fix are as follows. Extra keys and nested values are skipped. A
  // two-element array reads as product, then debugger URL, while a one-element array is refused. A
  // duplicated key, a non-string Browser, text after the JSON and non-JSON each refuse the whole
  // body.
  const std::vector<Case> cases = {
      {R"({"Browser":"Chrome/1","webSocketDebuggerUrl":"ws://x","Other":[1,{}]})", "Chrome/1"},
      {R"({"webSocketDebuggerUrl":"ws://x"})", ""},
      {R"(["HeadlessChrome/2","ws://x"])", "HeadlessChrome/2"},
      {R"({"Browser":1})", std::nullopt},
      {R"({"Browser":"a","Browser":"b"})", std::nullopt},
      {R"({"Browser":"Chrome/1"} x)", std::nullopt},
      {R"(["Chrome/1"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_devtools_version(c.body);
    EXPECT_EQ(v.has_value(), c.browser.has_value()) << c.body;
    if (v && c.browser) {
      EXPECT_EQ(v->browser, *c.browser) << c.body;
    }
  }
  // The product check is case-sensitive and is not a loose prefix test: "Edge/120" is refused even
  // though it begins with the accepted "Edg".
  EXPECT_TRUE(is_accepted_browser("HeadlessChrome/156.0"));
  EXPECT_TRUE(is_accepted_browser("Edg/120"));
  EXPECT_TRUE(is_accepted_browser("Chromium/1"));
  EXPECT_FALSE(is_accepted_browser("Edge/120"));
  EXPECT_FALSE(is_accepted_browser("chrome/120"));
  EXPECT_FALSE(is_accepted_browser("Firefox/1"));
}

TEST(DevtoolsAnswers, BrowserIdOfTheDebuggerUrl) {
  const std::string id64(64, 'a');
  EXPECT_EQ(browser_id_from_debugger_url("ws://127.0.0.1:24000/devtools/browser/ab-12-CD", 24000), "ab-12-CD");
  EXPECT_EQ(browser_id_from_debugger_url("ws://127.0.0.1:24000/devtools/browser/" + id64, 24000), id64);
  for (std::string url : std::vector<std::string>{"ws://localhost:24000/devtools/browser/ab", "ws://127.0.0.1:24001/devtools/browser/ab",
                          "ws://127.0.0.1:24000/devtools/page/ab", "ws://127.0.0.1:24000/devtools/browser/",
                          "ws://127.0.0.1:24000/devtools/browser/a_b",
                          "ws://127.0.0.1:24000/devtools/browser/" + id64 + "a"})
    EXPECT_FALSE(browser_id_from_debugger_url(url, 24000)) << url;
}

// A tab is closable only as a page with a nonempty id free of hyphens and a URL that is exactly
// about:blank or one of the new-tab pages; a fragment already disqualifies it. Targets parse from
// objects or three-element arrays, and one malformed target fails the whole list.
TEST(DevtoolsAnswers, BlankTabsToClose) {
  EXPECT_TRUE(is_closable_blank_tab({"ABC123", "page", "chrome://newtab/"}));
  EXPECT_TRUE(is_closable_blank_tab({"ABC123", "page", "chrome://new-tab-page/"}));
  EXPECT_TRUE(is_closable_blank_tab({"ABC123", "page", "chrome://new-tab-page-third-party/"}));
  EXPECT_TRUE(is_closable_blank_tab({"ABC123", "page", "about:blank"}));
  EXPECT_FALSE(is_closable_blank_tab({"ABC123", "page", "about:blank#x"}));
  EXPECT_FALSE(is_closable_blank_tab({"ABC-123", "page", "about:blank"}));
  EXPECT_FALSE(is_closable_blank_tab({"", "page", "about:blank"}));
  EXPECT_FALSE(is_closable_blank_tab({"ABC123", "iframe", "about:blank"}));
  EXPECT_EQ(parse_devtools_targets(R"([{"id":"A","type":"page","url":"u","x":1},["B","page","v"]])")->size(), 2u);
  EXPECT_FALSE(parse_devtools_targets(R"([{"id":"A"},{"id":2}])"));
}

// A DevTools look-alike whose answers the test sets.
class LookAlike : public testing::Test {
 protected:
  // Sets the reply that every later request to the path receives until it is replaced.
  void answer(const std::string& path, int status, const std::string& body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = body;
    service.set_default(path, a);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(service.port()); }
  // Points the debugger URL back at this look-alike's own port, so the port check on the id
  // passes.
  std::string ws(const std::string& id) const { return fmt::format("ws://127.0.0.1:{}/devtools/browser/{}", port(), id); }

  FakeService service;
  SystemBrowserHost host;
};

// The status code is not consulted: a 500 answer with a readable body still yields both product
// and id.
TEST_F(LookAlike, VersionAndIdFromOneAnswerWhateverItsStatus) {
  answer("/json/version", 500, fmt::format(R"({{"Browser":"HeadlessChrome/156","webSocketDebuggerUrl":"{}"}})", ws("id-1")));
  auto v = host.browser_version(port(), {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->product, "HeadlessChrome/156");
  EXPECT_EQ(v->browser_id, "id-1");
  EXPECT_EQ(host.browser_ws_id(port(), {}).id, "id-1");
  // With no debugger URL, the version is still returned but carries no id.
  answer("/json/version", 200, R"({"Browser":"Chrome/156"})");
  v = host.browser_version(port(), {});
  ASSERT_TRUE(v) << "a version without a debugger URL";
  EXPECT_FALSE(v->browser_id);
  EXPECT_FALSE(host.browser_ws_id(port(), {}).id);
  EXPECT_TRUE(host.browser_ws_id(port(), {}).answered) << "an answer without an id is an answer";
  // A refused product fails browser_version, yet browser_ws_id still reads the id from the same
  // body.
  answer("/json/version", 200, fmt::format(R"({{"Browser":"Firefox/1","webSocketDebuggerUrl":"{}"}})", ws("id-1")));
  EXPECT_FALSE(host.browser_version(port(), {}));
  EXPECT_EQ(host.browser_ws_id(port(), {}).id, "id-1") << "the id does not look at the product";
  // The padding pushes the body past kMaxDevtoolsBody, so the id look counts as answered while
  // finding no id.
  answer("/json/version", 200, std::string(kMaxDevtoolsBody + 10, ' ') + "{}");
  BrowserIdLook endless = host.browser_ws_id(port(), {});
  EXPECT_FALSE(endless.id) << "an endless answer is unreadable";
  EXPECT_TRUE(endless.answered) << "and an answer of something else";
}

// The scripted answer holds for 30 seconds, so the 15-second bound can only hold if the host's own
// request timeout cut the wait short.
TEST_F(LookAlike, SlowOrMissingAnswersAreNoAnswer) {
  ScriptedAnswer slow;
  slow.body = R"({"Browser":"Chrome/1"})";
  slow.hold = std::chrono::seconds(30);
  service.set_default("/json/version", slow);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(host.browser_version(port(), {}));
  // Well short of the answer's hold: the request's time ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  // No answer in time says nothing of which browser is there; nothing listening is an answer.
  BrowserIdLook slow_look = host.browser_ws_id(port(), {});
  // A timed-out look is "not answered", unlike a refused connection further down.
  EXPECT_FALSE(slow_look.answered);
  EXPECT_FALSE(slow_look.id);
  // The service's port is released when it leaves the scope, so nothing of this test listens there
  // afterwards.
  std::uint16_t closed = 0;
  {
    FakeService gone;
    closed = static_cast<std::uint16_t>(gone.port());
  }
  EXPECT_FALSE(host.browser_version(closed, {}));
  BrowserIdLook gone_look = host.browser_ws_id(closed, {});
  // A refused connection counts as an answer: it tells that no browser is on the port.
  EXPECT_TRUE(gone_look.answered);
  EXPECT_FALSE(gone_look.id);
}

// Of the four targets, only A1 qualifies. B2 is not blank, C-3 has a hyphen in its id, and D4 is
// not a page.
TEST_F(LookAlike, BlankTabsAreClosedAndWaitedFor) {
  answer("/json/list", 200,
         R"([{"id":"A1","type":"page","url":"chrome://newtab/"},{"id":"B2","type":"page","url":"http://x/"},)"
         R"({"id":"C-3","type":"page","url":"about:blank"},{"id":"D4","type":"other","url":"about:blank"}])");
  answer("/json/close/A1", 200, "Target is closing");
  host.close_blank_tabs(port(), {});
  EXPECT_EQ(service.count("/json/close/A1"), 1u);
  EXPECT_EQ(service.count("/json/close/B2") + service.count("/json/close/C-3") + service.count("/json/close/D4"), 0u);
  // The look-alike keeps listing A1: the wait ends at its limit.
  EXPECT_GE(service.count("/json/list"), 2u);
}

// Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then reads
// back.
TEST(ProcessTable, TheListenerIsTheProcessHoldingTheSocket) {
  SystemBrowserHost host;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto port = ntohs(addr.sin_port);
  // A bound socket that is not listening has no listener yet still makes the port count as taken.
  EXPECT_FALSE(host.listener_pid(port, {})) << "bound, not listening";
  EXPECT_FALSE(host.port_is_free(port)) << "bound";
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(host.listener_pid(port, {}), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(host.listener_pid(port, {}), static_cast<std::uint32_t>(::getpid())) << "again, from what it remembered";
  EXPECT_EQ(host.process_uid(::getpid()), ::geteuid());
  ::close(fd);
  // Once the socket is closed, the port has no listener and is free again.
  EXPECT_FALSE(host.listener_pid(port, {}));
  EXPECT_TRUE(host.port_is_free(port));
  EXPECT_FALSE(host.listener_pid(1, {}));
}

TEST(ProcessTable, CommandLinesAndArgumentsOfAProgramItLaunched) {
  SystemBrowserHost host;
  auto sleeper = orv::test::fixture_path("sleeper");
  // The profile argument contains a blank on purpose, to show how the arguments are joined and how
  // they are read back.
  ASSERT_FALSE(host.launch(sleeper, {"--user-data-dir=/x y/profile", "--remote-debugging-port=24999"}));
  std::optional<std::uint32_t> pid;
  // The line is polled because the child may not yet appear in the process table when launch
  // returns.
  ASSERT_TRUE(orv::test::eventually([&] {
    for (const auto& line : host.process_command_lines({}))
      if (line == sleeper.string() + " --user-data-dir=/x y/profile --remote-debugging-port=24999") return true;
    return false;
  })) << "ps-like lines: the arguments joined by blanks";
  // Find its pid through /proc to read its arguments.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // The executable is compared with the canonical path, since process_args is expected to report
    // the resolved program.
    auto args = host.process_args(static_cast<std::uint32_t>(std::atoi(e.path().filename().c_str())), {});
    if (args && args->executable == std::filesystem::canonical(sleeper).string() &&
        args->args == std::vector<std::string>{"--user-data-dir=/x y/profile", "--remote-debugging-port=24999"})
      pid = static_cast<std::uint32_t>(std::atoi(e.path().filename().c_str()));
  }
  ASSERT_TRUE(pid);
  // A process whose session id equals its own pid leads a new session.
  EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid)) << "detached in a session of its own";
  host.end_launched(std::chrono::seconds(2));
  EXPECT_FALSE(orv::test::process_alive(static_cast<int>(*pid))) << "ended and collected, no zombie";
  // A program that cannot be run makes launch return the failure text instead of nullopt.
  EXPECT_EQ(host.launch("/no/such/browser", {}), std::string(kLaunchFailedText));
}

// The end of the last launched browser is known once it has ended, and only that browser's.
TEST(ProcessTable, TheLastLaunchedBrowsersEnd) {
  SystemBrowserHost host;
  EXPECT_FALSE(host.launched_exit_status()) << "nothing launched";
  // The shell exits at once with code 3, which gives a known status to wait for.
  ASSERT_FALSE(host.launch("/bin/sh", {"-c", "exit 3"}));
  std::optional<int> status;
  ASSERT_TRUE(orv::test::eventually([&] { return (status = host.launched_exit_status()).has_value(); }));
  // The value is a raw wait status, so it is decoded with WIFEXITED and WEXITSTATUS.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << *status;

  // The new launch replaces the tracked process, so the earlier status is no longer reported while
  // the sleeper runs.
  ASSERT_FALSE(host.launch(orv::test::fixture_path("sleeper"), {}));
  EXPECT_FALSE(host.launched_exit_status()) << "the new one runs: the old one's end is no answer";
  EXPECT_EQ(host.launch("/no/such/browser", {}), std::string(kLaunchFailedText));
  EXPECT_FALSE(host.launched_exit_status()) << "a failed launch started nothing";
  // Ending the launched program leaves no status behind to report.
  host.end_launched(std::chrono::seconds(2));
  EXPECT_FALSE(host.launched_exit_status());
}

}  // namespace
}  // namespace orv::computer::engine
