// Commands from poll to posted result through the whole relay process (the harness), with the
// fake cua-driver as the desktop helper.
#include <gtest/gtest.h>

#include <fstream>

#include "../../computer/tests/engine/fake_scenario.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "harness_process.h"
#include "orv/clock.h"
#include "orv/temp.h"
#include "test_paths.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

class HarnessTools : public ::testing::Test {
 protected:
  std::unique_ptr<HarnessProcess> launch(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("ORVANTA_URL", service.url());
    env.emplace_back("HARNESS_COOKIES", "s=1");
    env.emplace_back("CUA_DRIVER_PATH", fixture_path("fake_cua_driver").string());
    env.emplace_back("ORVANTA_COMPUTER_ENGINE", "cua-driver");
    return std::make_unique<HarnessProcess>(std::move(env));
  }
  Json command(const std::string& tool, Json args, Json extra = Json::object()) {
    Json c = {{"id", "harness-cmd-" + std::to_string(++count)},
              {"tool", tool},
              {"args", std::move(args)},
              {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 60000}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = *it;
    return c;
  }
  // Queues the command for the next poll and waits for its result.
  Json run(const Json& cmd) {
    std::size_t before = service.count("/api/computer/result");
    service.queue("/api/computer/poll", reply(200, Json{{"command", cmd}}.dump()));
    if (!service.wait_for("/api/computer/result", before + 1, 20s)) return Json();
    return Json::parse(service.requests("/api/computer/result")[before].body);
  }

  FakeScenario scenario;
  FakeService service;
  int count = 0;
};

TEST_F(HarnessTools, DesktopToolsThroughTheFakeCuaDriver) {
  service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":50})"));
  auto harness = launch();
  ASSERT_TRUE(harness->wait_event([](const Json& e) {
    return e.value("event", "") == "status" && e["status"]["engine"]["status"] == "ready";
  }, 20s));
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : service.requests("/api/computer/poll")) {
      Json d = Json::parse(p.body)["state"]["driver"];
      if (d == Json::parse(R"({"engine":"cua-driver","status":"ready","version":"0.41.2"})")) return true;
    }
    return false;
  }));

  scenario.reply("list_apps", Json{{"stdout", R"({"apps":[{"pid":7,"name":"Notes","bundle_id":"com.apple.Notes"}]})"}});
  Json r = run(command("list_apps", Json::object()));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["structured"]["apps"][0]["name"], "Notes");

  r = run(command("scroll", Json{{"direction", "down"}, {"amount", 3}}));
  EXPECT_EQ(r["ok"], true) << r.dump();

  // A click at a point names no element: the person's OK is asked, then the approved click runs.
  r = run(command("click", Json{{"x", 10}, {"y", 20}}));
  ASSERT_EQ(r["ok"], false) << r.dump();
  std::string hash = r["needsApproval"]["targetHash"];
  r = run(command("click", Json{{"x", 10}, {"y", 20}}, Json{{"approvedTarget", hash}}));
  EXPECT_EQ(r["ok"], true) << r.dump();

  auto calls = scenario.runs("click");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(scenario.runs("scroll").size(), 1u);
  harness->close_input();
  EXPECT_TRUE(harness->wait_exit(5s).has_value());
}

TEST_F(HarnessTools, OwnToolsAndTheTerminal) {
  auto downloads = unique_temp_path("orv-harness-dl-").value();
  service.set_default("/api/computer/file", reply(200, "contents"));
  service.set_default("/api/computer/voice-attest", reply(200, "{}"));
  auto harness = launch({{"HARNESS_DOWNLOADS", downloads.string()},
                         {"HARNESS_CLIPBOARD", "deny"},
                         {"HARNESS_PHONE_CALLS", "1"},
                         {"HARNESS_PERMISSIONS", "00"}});

  Json r = run(command("run_command", Json{{"command", "echo hello from $0 >&1"}}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(r["result"]["text"].get<std::string>().find("hello from"), std::string::npos) << r.dump();

  r = run(command("open_url", Json{{"url", "https://example.com/x"}}));
  EXPECT_EQ(r["result"]["text"], "Opened in the default browser.");
  EXPECT_TRUE(harness->wait_event([](const Json& e) {
    return e.value("event", "") == "open_url" && e["url"] == "https://example.com/x";
  }));

  std::string link = "http://localhost:" + std::to_string(service.port()) + "/api/computer/file?t=orvvt_" +
                     std::string(43, 'k');
  r = run(command("download_file", Json{{"url", link}, {"file_name", "a.txt"}}));
  EXPECT_EQ(r["result"]["text"], "Saved a.txt to Downloads.") << r.dump();
  std::ifstream in(downloads / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents");

  // Reading the clipboard needs the desktop engine, which needs both permissions.
  harness->send("permissions 11");
  harness->send("wake");
  ASSERT_TRUE(harness->wait_event([](const Json& e) {
    return e.value("event", "") == "status" && e["status"]["engine"]["status"] == "ready";
  }, 20s));
  r = run(command("clipboard_read", Json::object()));
  EXPECT_EQ(r["error"], "The person didn't allow reading the clipboard on this computer.");
  EXPECT_TRUE(harness->wait_event([](const Json& e) { return e.value("event", "") == "clipboard_question"; }));

  r = run(command("voice_attest_for_phone", Json{{"request_id", "request-1"}}));
  EXPECT_EQ(r["result"]["text"], "Vouched for the call from the phone.") << r.dump();

  // A person's stop ends a running command.
  auto started = downloads / "started";
  service.queue("/api/computer/poll",
                reply(200, Json{{"command", command("run_command", Json{{"command", "touch '" + started.string() +
                                                                                    "'; sleep 30"}})}}
                               .dump()));
  std::size_t before = service.count("/api/computer/result");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  harness->send("cancel-step");
  ASSERT_TRUE(service.wait_for("/api/computer/result", before + 1, 10s));
  r = Json::parse(service.requests("/api/computer/result")[before].body);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "Stopped by the person.");
  remove_tree_quietly(downloads);
}

}  // namespace
}  // namespace orv::test
