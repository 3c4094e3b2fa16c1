// browser_page from poll to posted result through the whole relay process (the harness), on
// Debian's Chromium and npm's agent-browser.
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_service.h"
#include "harness_process.h"
#include "orv/clock.h"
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

  BrowserTestHome home;
  TestPages pages;
  FakeService service;
  int count = 0;
};

TEST_F(HarnessBrowser, AReadAndAnApprovedActOnARealPage) {
  service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":50})"));
  std::string args;
  for (const auto& a : headless_browser_args()) args += (args.empty() ? "" : " ") + a;
  HarnessProcess harness({{"ORVANTA_URL", service.url()},
                          {"HARNESS_COOKIES", "s=1"},
                          {"HARNESS_PERMISSIONS", "00"},
                          {"HARNESS_DATA_DIR", home.data().string()},
                          {"HARNESS_BROWSER_ARGS", args},
                          {"AGENT_BROWSER_PATH", agent_browser_program().string()}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : service.requests("/api/computer/poll")) {
      Json b = Json::parse(p.body)["state"]["browser"];
      if (b.value("status", "") == "ready" && b.value("engine", "") == "agent-browser") return true;
    }
    return false;
  }, 20s));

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
  ASSERT_TRUE(harness.wait_exit(20s).has_value());
  EXPECT_TRUE(eventually([&] { return !process_alive(*browser); })) << "the browser ends with the relay";
  if (daemon) {
    EXPECT_TRUE(eventually([&] { return !process_alive(*daemon); })) << "so does the helper's background process";
  }
}

}  // namespace
}  // namespace orv::test
