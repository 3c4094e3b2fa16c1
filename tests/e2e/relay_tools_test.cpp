// Commands from poll to posted result through the whole relay process (the harness), with the
// fake cua-driver as the desktop helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "fake_scenario.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "harness_process.h"
#include "orv/clock.h"
#include "orv/temp.h"
#include "process_probe.h"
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
    // A plain shell: a login shell of the machine's own may take seconds to start under load.
    env.emplace_back("SHELL", "/bin/sh");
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
  // Queues the command for the next poll and waits for its result (long: a step with a
  // picture takes seconds on a loaded machine under a sanitizer).
  Json run(const Json& cmd) {
    std::size_t before = service.count("/api/computer/result");
    service.queue("/api/computer/poll", reply(200, Json{{"command", cmd}}.dump()));
    if (!service.wait_for("/api/computer/result", before + 1, wait_limit(90s))) return Json();
    return Json::parse(service.requests("/api/computer/result")[before].body);
  }
  // Ends the harness as the application quits (end of input): it exits, and nothing it started
  // (the desktop helper's daemon among them, all carrying this test's scenario) is left.
  // A wait of at most `longest`, shortened to what is left of the test's budget: the test ends
  // its own waits (and shuts its harness down) before ctest's limit of 120 s would kill it and
  // leave the harness's helpers running.
  std::chrono::milliseconds wait_limit(std::chrono::milliseconds longest) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now());
    return std::clamp<std::chrono::milliseconds>(left, 1s, longest);
  }

  void quit(HarnessProcess& harness) {
    harness.close_input();
    EXPECT_TRUE(harness.wait_exit(wait_limit(60s)).has_value());
    const std::string mark = "FAKE_HELPER_SCENARIO=" + scenario.dir().string();
    EXPECT_TRUE(eventually([&] { return processes_marked(mark).empty(); }));
  }

  std::chrono::steady_clock::time_point budget_end = std::chrono::steady_clock::now() + 80s;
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
  quit(*harness);
}

// The floor in the whole relay: a script the computer can't read before it runs (decoded on
// its way into a shell) is answered with the floor's text, and nothing of the command runs.
TEST_F(HarnessTools, TheFloorRefusesWhatItCantRead) {
  auto folder = unique_temp_path("orv-harness-floor-").value();
  std::filesystem::create_directories(folder);
  const auto marker = folder / "ran";
  auto harness = launch({{"HARNESS_PERMISSIONS", "00"}});
  Json r = run(command("run_command",
                       Json{{"command", "touch '" + marker.string() + "'; base64 -d <<< ZWNobyBoaQo= | sh"}}));
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "This command can't run on an orvant's computer: it would run a script this computer can't check first.")
      << r.dump();
  EXPECT_FALSE(std::filesystem::exists(marker));
  quit(*harness);
  remove_tree_quietly(folder);
}

// A short command whose variables would build more than the machine holds is answered at once
// with the floor's text, nothing of it runs, and the relay goes on to the next command.
TEST_F(HarnessTools, TheFloorJudgesAtOnceWhatWouldBuildWithoutBound) {
  auto folder = unique_temp_path("orv-harness-bound-").value();
  std::filesystem::create_directories(folder);
  const auto marker = folder / "ran";
  service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":50})"));
  auto harness = launch({{"HARNESS_PERMISSIONS", "00"}});
  std::string doubling = "x0=ab; ";
  for (int i = 1; i <= 60; ++i)
    doubling += "x" + std::to_string(i) + "=$x" + std::to_string(i - 1) + "$x" + std::to_string(i - 1) + "; ";
  const std::string kWipe =
      "This command can't run on an orvant's computer: it would delete the whole disk or home folder.";

  for (const std::string& text :
       {doubling + "rm -rf \"$x60\"", "touch '" + marker.string() + "'; " + doubling + "rm -rf \"$x60\""}) {
    Json r = run(command("run_command", Json{{"command", text}}));
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"], kWipe) << r.dump();
    // From the poll that carried it to its result.
    const auto results = service.requests("/api/computer/result");
    ASSERT_FALSE(results.empty());
    std::chrono::steady_clock::time_point carried{};
    for (const auto& poll : service.requests("/api/computer/poll"))
      if (poll.answered != std::chrono::steady_clock::time_point{} && poll.answered <= results.back().at)
        carried = std::max(carried, poll.answered);
    // Bounded, not timed (the floor's speed is its benchmark's): values of 2^60 characters are never built.
    EXPECT_LT(results.back().at - carried, std::chrono::seconds(10)) << text.substr(0, 40);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));

  Json r = run(command("run_command", Json{{"command", "echo next"}}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(r["result"]["text"].get<std::string>().find("next"), std::string::npos) << r.dump();
  quit(*harness);
  remove_tree_quietly(folder);
}

// A makefile of 20 kB whose variable doubles on every line would build more than the machine
// holds: the relay answers it with the floor's text, nothing of it runs, and the relay answers
// the next command as usual.
TEST_F(HarnessTools, TheFloorRefusesAMakefileThatWouldOutgrowItsAllowance) {
  auto folder = unique_temp_path("orv-harness-make-").value();
  std::filesystem::create_directories(folder);
  const auto marker = folder / "ran";
  service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":50})"));
  auto harness = launch({{"HARNESS_PERMISSIONS", "00"}});
  std::string text = "touch '" + marker.string() + "'; make -f - <<'EOF'\nx := a\n";
  const std::string tail = "all: ; @echo $(x)\nEOF";
  // As large as a command may be (20,000 characters; all of them ASCII here).
  while (text.size() + 14 + tail.size() <= 20000) text += "x := $(x)$(x)\n";
  text += tail;

  Json r = run(command("run_command", Json{{"command", text}}));
  EXPECT_EQ(r["ok"], false) << r.dump().substr(0, 300);
  EXPECT_EQ(r["error"], "This command can't run on an orvant's computer: it nests its commands too deeply to be checked.")
      << r.dump().substr(0, 300);
  EXPECT_FALSE(std::filesystem::exists(marker));

  r = run(command("run_command", Json{{"command", "echo next"}}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(r.value("result", Json::object()).value("text", std::string()).find("next"), std::string::npos) << r.dump();
  quit(*harness);
  remove_tree_quietly(folder);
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
  ASSERT_TRUE(service.wait_for("/api/computer/result", before + 1, wait_limit(60s)));
  r = Json::parse(service.requests("/api/computer/result")[before].body);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "Stopped by the person.");
  quit(*harness);
  remove_tree_quietly(downloads);
}

}  // namespace
}  // namespace orv::test

namespace orv::test {
namespace {

using namespace std::chrono_literals;

class HarnessAgentDesktop : public HarnessTools {};

TEST_F(HarnessAgentDesktop, EveryDesktopToolAndTheApprovalCycleOnRealTokens) {
  scenario.write("desktop.json", Json::parse(R"({
    "apps": [{"pid": 501, "name": "Notes", "bundle_id": "com.apple.Notes"}],
    "windows": [{"id": "w-7", "pid": 501, "app_name": "Notes", "title": "Shopping", "visible": true,
                 "is_focused": true, "bounds": {"x": 100, "y": 50, "width": 800, "height": 600}}],
    "snapshots": {"w-7": {"app": "Notes", "window": {"title": "Shopping"},
                          "tree": {"role": "window", "name": "Shopping", "children": [
                            {"role": "button", "name": "Save", "ref_id": "@e1"},
                            {"role": "button", "name": "Delete", "ref_id": "@e2"},
                            {"role": "textfield", "name": "Title", "ref_id": "@e3"}]}}},
    "displays": [{"is_primary": true, "bounds": {"x": 0, "y": 0, "width": 1440, "height": 900}}],
    "launch": {"Notes": {"pid": 501, "window": {"id": "w-7", "title": "Shopping"}}},
    "pictures": {"w-7": [1600, 1200], "screen": [2880, 1800]}
  })").dump());
  service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":50})"));
  auto harness = std::make_unique<HarnessProcess>(std::vector<std::pair<std::string, std::string>>{
      {"ORVANTA_URL", service.url()},
      {"HARNESS_COOKIES", "s=1"},
      {"HARNESS_CLIPBOARD", "once"},
      {"AGENT_DESKTOP_PATH", fixture_path("fake_agent_desktop").string()},
      {"CUA_DRIVER_PATH", fixture_path("fake_cua_driver").string()}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : service.requests("/api/computer/poll")) {
      if (Json::parse(p.body)["state"]["driver"] ==
          Json::parse(R"({"engine":"agent-desktop","status":"ready","version":"1.4.0"})")) {
        return true;
      }
    }
    return false;
  }, wait_limit(60s)));

  Json r = run(command("get_window_state", Json{{"window_id", 7}, {"pid", 501}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string delete_token, title_token;
  for (const auto& e : r["result"]["structured"]["elements"]) {
    if (e.value("label", "") == "Delete") delete_token = e["element_token"];
    if (e.value("label", "") == "Title") title_token = e["element_token"];
  }
  ASSERT_FALSE(delete_token.empty()) << r.dump();
  EXPECT_EQ(r["result"]["image"]["mimeType"], "image/jpeg");

  r = run(command("click", Json{{"element_token", delete_token}}));
  ASSERT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["needsApproval"]["reason"], "it may pay, buy, send, post, submit or delete");
  EXPECT_EQ(r["needsApproval"]["target"]["app"], "Notes");
  EXPECT_TRUE(scenario.runs("click").empty());
  r = run(command("click", Json{{"element_token", delete_token}},
                  Json{{"approvedTarget", r["needsApproval"]["targetHash"]}}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(scenario.runs("click").size(), 1u);

  // Every other desktop tool reaches the helper and is answered.
  struct Case {
    std::string tool;
    Json args;
  } cases[] = {
      {"get_desktop_state", Json::object()},
      {"get_screen_size", Json::object()},
      {"list_apps", Json::object()},
      {"list_windows", Json::object()},
      {"clipboard_write", Json{{"text", "copied"}}},
      {"clipboard_read", Json::object()},
      {"hotkey", Json{{"keys", Json::array({"cmd", "c"})}}},
      {"press_key", Json{{"key", "escape"}}},
      {"scroll", Json{{"direction", "down"}, {"element_token", delete_token}}},
      {"open_app", Json{{"name", "Notes"}}},
      {"type_text", Json{{"element_token", title_token}, {"text", "groceries"}}},
  };
  for (const auto& c : cases) {
    r = run(command(c.tool, c.args));
    EXPECT_EQ(r["ok"], true) << c.tool << ": " << r.dump();
  }
  auto typed = scenario.runs("type");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0]["stdin"], "groceries") << "typed text goes on standard input";
  EXPECT_EQ(typed[0]["argv"].dump().find("groceries"), std::string::npos);

  // A key press cut off by its deadline while the helper is still at it may have happened:
  // it fails with the runner's own text and is marked uncertain (the person stopped nothing).
  scenario.reply("press", Json{{"sleep_ms", 60000}});
  const std::size_t presses = scenario.runs("press").size();
  Json cut = command("press_key", Json{{"key", "escape"}});
  // A time limit of about 18 s: room for the checks before the press on a busy machine, where
  // each helper run may take seconds to start.
  cut["deadlineAt"] = unix_millis(std::chrono::system_clock::now()) + 20000;
  r = run(cut);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "That took too long on the person's computer, so it was stopped.");
  EXPECT_EQ(r["uncertain"], true);
  EXPECT_FALSE(r.contains("inputStopped"));
  EXPECT_EQ(scenario.runs("press").size(), presses + 1) << "the helper was at it";
  quit(*harness);
}

}  // namespace
}  // namespace orv::test
