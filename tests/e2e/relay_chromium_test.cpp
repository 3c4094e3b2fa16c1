// browser_page from poll to posted result through the whole relay process (the harness), on
// Debian's Chromium and npm's agent-browser.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fake_clock.h"
#include "fake_service.h"
#include "harness_process.h"
#include "orv/clock.h"
#include "process_probe.h"
#include "real_browser.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

class HarnessBrowser : public ::testing::Test {
 protected:
  Json command(Json args, Json extra = Json::object()) {
    Json c = {{"id", "browser-cmd-" + std::to_string(++count)},
              {"tool", "browser_page"},
              {"args", std::move(args)},
              {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 90000}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = *it;
    return c;
  }
  Json run(const Json& cmd) {
    std::size_t before = service.count("/api/computer/result");
    service.queue("/api/computer/poll", reply(200, Json{{"command", cmd}}.dump()));
    if (!service.wait_for("/api/computer/result", before + 1, 60s)) return Json();
    return Json::parse(service.requests("/api/computer/result")[before].body);
  }

  std::unique_ptr<HarnessProcess> start_harness() {
    service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":50})"));
    std::string args;
    for (const auto& a : headless_browser_args()) args += (args.empty() ? "" : " ") + a;
    auto harness = std::make_unique<HarnessProcess>(std::vector<std::pair<std::string, std::string>>{
        {"ORVANTA_URL", service.url()},
        {"HARNESS_COOKIES", "s=1"},
        {"HARNESS_PERMISSIONS", "00"},
        {"HARNESS_DATA_DIR", home.data().string()},
        {"HARNESS_BROWSER_ARGS", args},
        {"AGENT_BROWSER_PATH", agent_browser_program().string()},
        {"SHELL", "/bin/sh"}});
    EXPECT_TRUE(eventually([&] {
      for (const auto& p : service.requests("/api/computer/poll")) {
        Json b = Json::parse(p.body)["state"]["browser"];
        if (b.value("status", "") == "ready" && b.value("engine", "") == "agent-browser") return true;
      }
      return false;
    }));
    return harness;
  }

  BrowserTestHome home;
  TestPages pages;
  FakeService service;
  int count = 0;
};

TEST_F(HarnessBrowser, AReadAndAnApprovedActOnARealPage) {
  auto harness_holder = start_harness();
  HarnessProcess& harness = *harness_holder;

  Json r = run(command({{"op", "act"}, {"action", "navigate"}, {"url", pages.url()}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  r = run(command({{"op", "read"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(r["result"]["text"].get<std::string>().find("textbox \"Email\""), std::string::npos) << r.dump();

  Json fill = {{"op", "act"}, {"action", "fill"}, {"target", "Email"}, {"text", "me@example.com"}};
  r = run(command(fill));
  if (r["ok"] == false && r.contains("needsApproval")) {
    EXPECT_EQ(r["needsApproval"]["target"]["fieldType"], "email") << r.dump();
    r = run(command(fill, {{"approvedTarget", r["needsApproval"]["targetHash"]}}));
  }
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["text"], "Browser step completed.");

  Json click = {{"op", "act"}, {"action", "click"}, {"target", "Send"}};
  r = run(command(click));
  ASSERT_EQ(r["ok"], false) << "sending needs the person's OK: " << r.dump();
  r = run(command(click, {{"approvedTarget", r["needsApproval"]["targetHash"]}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  r = run(command({{"op", "read"}}));
  EXPECT_NE(r["result"]["text"].get<std::string>().find("sent me@example.com"), std::string::npos) << r.dump();

  auto browser = home.remembered_browser_pid();
  auto daemon = home.helper_daemon_pid();
  ASSERT_TRUE(browser);
  harness.close_input();
  ASSERT_TRUE(harness.wait_exit(kPatientWait).has_value());
  EXPECT_TRUE(eventually([&] { return !process_alive(*browser); })) << "the browser ends with the relay";
  if (daemon) {
    EXPECT_TRUE(eventually([&] { return !process_alive(*daemon); })) << "so does the helper's background process";
  }
}

// Everything the relay starts (the browser and its children, the helper's background process, a
// terminal command and what it starts) holds none of the relay's sockets: the connections to the
// service that carry the device token and the browser's DevTools connection stay the relay's
// alone. And when the relay's process is killed in the middle of a command, nothing of that
// command is left soon after, while the browser it started runs on, to be found again by the
// next start.
TEST_F(HarnessBrowser, ChildrenHoldNoneOfTheRelaysSocketsAndACommandEndsWithTheRelay) {
  std::string marker = unique_marker("relay-children");
  ScopedEnv mark("ORV_TEST_MARK", marker.substr(marker.find('=') + 1).c_str());
  auto harness = start_harness();
  const pid_t relay = harness->child().pid();
  // The service holds each still-wanted check a while: the relay keeps that connection open.
  service.set_default("/api/computer/check", reply(200, R"({"stop":false})", 2s));
  ASSERT_EQ(run(command({{"op", "act"}, {"action", "navigate"}, {"url", pages.url()}}))["ok"], true);
  auto browser = home.remembered_browser_pid();
  ASSERT_TRUE(browser);

  std::set<unsigned long> relay_sockets = sockets_held(relay);
  std::string command_marker = unique_marker("relay-command");
  // The command's processes carry a mark of their own: whatever fails, they are ended.
  MarkedEndAtExit end_command{command_marker};
  Json run_command = {{"id", "command-1"},
                      {"tool", "run_command"},
                      {"args", {{"command", "export " + command_marker + "; sleep 300 & setsid sleep 300 & sleep 300"},
                                {"timeout_seconds", 120}}},
                      {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 90000}};
  service.queue("/api/computer/poll", reply(200, Json{{"command", run_command}}.dump()));
  std::vector<pid_t> command;
  ASSERT_TRUE(eventually([&] { return (command = processes_marked(command_marker)).size() == 3; }))
      << "the command's three sleeps did not start";
  // The login shell that runs the command, and the supervisor above it.
  auto shell = parent_of(command.back());
  ASSERT_TRUE(shell);
  command.push_back(*shell);
  auto supervisor = parent_of(*shell);
  ASSERT_TRUE(supervisor);
  ASSERT_NE(*supervisor, relay);
  command.push_back(*supervisor);
  // The relay's sockets now and before: a socket it has closed since may still be held by a child
  // that inherited it.
  for (unsigned long inode : sockets_held(relay)) relay_sockets.insert(inode);
  ASSERT_FALSE(relay_sockets.empty());

  std::vector<pid_t> children = processes_marked(marker);
  std::erase(children, relay);
  for (pid_t c : command) children.push_back(c);
  ASSERT_NE(std::ranges::find(children, *browser), children.end());
  for (pid_t child : children) {
    std::vector<unsigned long> shared;
    std::ranges::set_intersection(sockets_held(child), relay_sockets, std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << "process " << child << " holds the relay's sockets " << fmt::format("{}", shared);
  }
  for (pid_t p : processes_marked(command_marker))
    EXPECT_TRUE(holds_standard_streams_only(p, kPatientWait)) << "a command holds its standard streams only";

  ::kill(relay, SIGKILL);
  ASSERT_TRUE(harness->wait_exit(kPatientWait)) << "the killed relay was not reaped: " << describe_threads(relay);
  auto left = [&] {
    std::vector<pid_t> alive;
    for (pid_t p : command)
      if (process_alive(p)) alive.push_back(p);
    for (pid_t p : processes_marked(command_marker))
      if (std::ranges::find(alive, p) == alive.end()) alive.push_back(p);
    return alive;
  };
  EXPECT_TRUE(eventually([&] { return left().empty(); })) << "left running: " << fmt::format("{}", left());
  EXPECT_TRUE(process_alive(*browser)) << "the browser the relay started runs on";
}

}  // namespace
}  // namespace orv::test
