// What the helper makes of a program's answers and of the runs of the desktop: a window ping
// answered as Qt answers it, a control that wasn't found in time in a program that answers all
// along, and a ref from before the X server and the bus started over.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "x_display.h"
#include "x_session.h"
#include "x_windows.h"

namespace agent_desktop::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// A window that answers pings as a toolkit does (ping_window.cpp).
std::unique_ptr<TestWindow> open_ping_window(const XSession& session, const std::string& answer) {
  auto child = session.spawn(AGENT_DESKTOP_TEST_PING_WINDOW, {"--answer", answer});
  if (!child) return nullptr;
  auto window = std::make_unique<TestWindow>(std::move(child), 0);
  auto ready = window->wait_event("ready", kWait);
  if (!ready) return nullptr;
  window->set_xid((*ready)["window"].get<unsigned long>());
  return window;
}

// The helper's wait for a program to have read its input ends when the program answers a ping,
// whichever way it sends the answer to the root window; the window manager holds that window's
// redirection all along.
TEST(HelperX11, APingIsSeenAsAnsweredWhicheverWayItsProgramSendsTheAnswer) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto x = XDisplay::open(session.display().c_str());
  ASSERT_TRUE(x) << x.error().message;
  install_x_handlers(LostDisplayMode::Reply);
  Windows windows(**x);
  struct Case {
    const char* answer;
    bool answers;
  };
  const Case cases[] = {{"qt", true}, {"gtk", true}, {"never", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto window = open_ping_window(session, c.answer);
    ASSERT_TRUE(window);
    std::vector<std::chrono::steady_clock::duration> took;
    for (int round = 0; round < (c.answers ? 5 : 1); ++round) {
      const auto start = std::chrono::steady_clock::now();
      const auto ping = windows.ping(window->xid(), start + 3s);
      took.push_back(std::chrono::steady_clock::now() - start);
      EXPECT_EQ(ping, c.answers ? Windows::Ping::Answered : Windows::Ping::Unanswered);
    }
    // The program was asked every time.
    window->read(200ms);
    EXPECT_EQ(window->events("ping").size(), took.size());
    std::sort(took.begin(), took.end());
    const auto median = took[took.size() / 2];
    if (c.answers)
      EXPECT_LT(median, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(median).count() << " ms";
    else
      EXPECT_GE(median, 3s);
  }
}

// A control whose place changed, in a container of 6,000, looked for in a program that answers
// every question at once: a search that runs out of time says the control wasn't found in time,
// never that the program doesn't answer.
TEST(HelperX11, AMovedControlNotFoundInTimeIsNotAProgramThatDoesNotAnswer) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto big = session.open_window({"--title", "Big Window", "--controls", "6000"}, {}, 120s);
  ASSERT_TRUE(big);
  HelperRun found = session.run({"find", "--window-id", big->ref(), "--name", "Control 1000", "--session", "orvanta"});
  ASSERT_TRUE(found.ok()) << found.out.substr(0, 600);
  ASSERT_EQ(found.data()["matches"].size(), 1u) << found.out.substr(0, 600);
  const std::string last = found.data()["matches"][0]["ref_id"];
  // A line shows above the controls: the ref's place now leads elsewhere, and the search for it
  // goes through the window and its container one child at a time, two questions for each: over
  // two thousand questions, far more than the time the search is given here allows.
  ASSERT_EQ(::kill(big->child().pid(), SIGUSR2), 0);
  ASSERT_TRUE(big->wait_event("notice", kWait));
  big->forget();

  HelperRun click = session.run({"click", last, "--session", "orvanta"}, std::nullopt,
                                {{"AGENT_DESKTOP_TEST_REF_SEARCH_MS", "100"}});
  EXPECT_EQ(click.error_code(), "TIMEOUT") << click.out;
  const Json error = click.envelope.value("error", Json::object());
  EXPECT_NE(error.value("message", "").find("The control " + last + " wasn't found in time"), std::string::npos)
      << click.out;
  EXPECT_NE(error.value("suggestion", "").find("Read the window again"), std::string::npos) << click.out;
  // The program answers as before, and nothing was clicked.
  HelperRun answers =
      session.run({"snapshot", "--window-id", big->ref(), "--max-nodes", "1", "--timeout-ms", "5000"});
  EXPECT_TRUE(answers.ok()) << answers.out.substr(0, 300);
  big->read(500ms);
  EXPECT_TRUE(big->events("clicked").empty());
}

// A ref is bound to the runs of the X server and of the accessibility bus it was read in: once
// they have started over (the person logged out and in again), the same window id, bus name and
// path may well name a control of a new window, and the old ref acts on nothing.
TEST(HelperX11, ARefFromBeforeTheDesktopStartedOverIsOfAClosedWindow) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window();
  ASSERT_TRUE(window);
  const unsigned long old_xid = window->xid();
  const std::vector<std::string> read = {"snapshot", "--window-id", "", "--session", "orvanta"};
  auto snapshot = [&](const TestWindow& w) {
    auto args = read;
    args[2] = w.ref();
    return session.run(args);
  };
  HelperRun before = snapshot(*window);
  ASSERT_TRUE(before.ok()) << before.out.substr(0, 600);
  const std::string button = ref_named(before.data()["tree"], "AXButton", "Press me");
  ASSERT_FALSE(button.empty());

  window.reset();
  ASSERT_TRUE(session.restart()) << session.failure();
  auto again = session.open_window();
  ASSERT_TRUE(again);
  // The same program started the same way mostly gets the same window id from the new server,
  // and its button the same bus name and path on the new bus (which a loaded machine may change).
  if (again->xid() != old_xid) std::cerr << "the new window has another id: " << again->ref() << "\n";

  HelperRun closed = session.run({"click", button, "--session", "orvanta"});
  EXPECT_EQ(closed.error_code(), "UNKNOWN_REF") << closed.out;
  EXPECT_NE(closed.envelope["error"].value("message", "").find("was in a window that has closed"), std::string::npos)
      << closed.out;
  again->read(500ms);
  EXPECT_TRUE(again->events("clicked").empty());

  // A read of the new window gives its button a ref of its own, which acts on it; the old one
  // stays closed.
  HelperRun after = snapshot(*again);
  ASSERT_TRUE(after.ok()) << after.out.substr(0, 600);
  const std::string fresh = ref_named(after.data()["tree"], "AXButton", "Press me");
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, button);
  HelperRun clicked = session.run({"click", fresh, "--session", "orvanta"});
  EXPECT_TRUE(clicked.ok()) << clicked.out;
  EXPECT_TRUE(again->wait_event("clicked", kWait));
  HelperRun stale = session.run({"click", button, "--session", "orvanta"});
  EXPECT_EQ(stale.error_code(), "UNKNOWN_REF") << stale.out;
}

}  // namespace
}  // namespace agent_desktop::test
