// The browser engine over a scriptable host (DevTools answers, the process table, ports and
// launches as the test sets them) and the fake agent-browser program, for the tests of its
// decisions. The real host and the real programs have tests of their own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/browser/agent_browser_engine.h"
#include "engine/browser/browser_calls.h"
#include "engine/browser/browser_start.h"
#include "engine/browser/page_step.h"
#include "fake_clock.h"
#include "fake_scenario.h"
#include "orv/temp.h"
#include "test_paths.h"

namespace orv::computer::engine {

inline constexpr std::string_view kTestBrowser = "/opt/test/chrome";

class FakeBrowserHost final : public BrowserHost {
 public:
  struct Browser {
    std::string version = "Chrome/156.0";
    std::deque<std::optional<std::string>> ids{"browser-1"};  // one per look; the last repeats
    std::optional<std::uint32_t> pid = 4242;
  };
  struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;
  };

  // Among a browser's ids: a look that gets no answer in time (a busy browser). It takes the
  // request's whole time on the clock, when the host has one.
  static inline const std::string kNoAnswer = "(no answer in time)";

  std::optional<BrowserVersion> browser_version(std::uint16_t port, std::stop_token) override {
    std::lock_guard lock(mu);
    auto it = browsers.find(port);
    if (it == browsers.end() || !is_accepted_browser(it->second.version)) return std::nullopt;
    auto id = next_id(it->second);
    if (id == kNoAnswer) return std::nullopt;
    return BrowserVersion{it->second.version, id};
  }
  BrowserIdLook browser_ws_id(std::uint16_t port, std::stop_token) override {
    std::lock_guard lock(mu);
    auto it = browsers.find(port);
    if (it == browsers.end()) return {true, std::nullopt};
    auto id = next_id(it->second);
    if (id == kNoAnswer) return {false, std::nullopt};
    return {true, id};
  }
  bool port_is_free(std::uint16_t port) override {
    std::lock_guard lock(mu);
    free_asked.push_back(port);
    return all_ports_free ? !browsers.contains(port) : free_ports.contains(port);
  }
  std::optional<std::string> launch(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::function<void(const Launch&)> hook;
    {
      std::lock_guard lock(mu);
      launches.push_back({program, args});
      hook = on_launch;
    }
    if (launch_error) return launch_error;
    if (hook) hook(launches.back());
    return std::nullopt;
  }
  std::optional<int> launched_exit_status() override {
    std::lock_guard lock(mu);
    return exit_status;
  }
  std::vector<std::string> process_command_lines(std::stop_token) override {
    std::lock_guard lock(mu);
    return command_lines;
  }
  std::optional<std::uint32_t> listener_pid(std::uint16_t port, std::stop_token) override {
    std::lock_guard lock(mu);
    auto it = browsers.find(port);
    if (it == browsers.end()) return std::nullopt;
    return it->second.pid;
  }
  std::optional<ProcessArgs> process_args(std::uint32_t pid, std::stop_token) override {
    std::lock_guard lock(mu);
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> process_uid(std::uint32_t pid) override {
    std::lock_guard lock(mu);
    auto it = uids.find(pid);
    return it == uids.end() ? ::geteuid() : it->second;
  }
  void close_blank_tabs(std::uint16_t port, std::stop_token) override {
    std::lock_guard lock(mu);
    closed_tabs_on.push_back(port);
  }
  void end_launched(std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    ++ends;
  }

  // The id of the next look at the browser (every look counts, the version answer's included).
  std::optional<std::string> next_id(Browser& b) {
    ++id_looks;
    if (b.ids.empty()) return std::nullopt;
    std::optional<std::string> id = b.ids.front();
    if (b.ids.size() > 1) b.ids.pop_front();
    if (id == kNoAnswer && clock) clock->advance(kDevtoolsRequestTimeout);
    return id;
  }

  // A browser of the engine's own on the port: it answers, listens as pid and carries the profile
  // and the port on its command line.
  void own_browser(std::uint16_t port, const std::filesystem::path& profile, std::uint32_t pid = 4242) {
    std::lock_guard lock(mu);
    browsers[port] = Browser{"Chrome/156.0", {"browser-1"}, pid};
    processes[pid] = ProcessArgs{std::string(kTestBrowser), browser_launch_args(profile, port)};
  }

  std::mutex mu;
  std::map<std::uint16_t, Browser> browsers;
  std::map<std::uint32_t, ProcessArgs> processes;
  std::map<std::uint32_t, std::uint32_t> uids;
  std::vector<std::string> command_lines;
  bool all_ports_free = true;
  std::set<std::uint16_t> free_ports;
  std::optional<std::string> launch_error;
  std::function<void(const Launch&)> on_launch;
  std::optional<int> exit_status;  // of the launched browser, once set
  std::shared_ptr<orv::test::FakeClock> clock;  // moved on by the looks that get no answer

  std::vector<std::uint16_t> free_asked;
  std::vector<Launch> launches;
  std::vector<std::uint16_t> closed_tabs_on;
  int id_looks = 0;
  int ends = 0;
};

class BrowserEngineTest : public testing::Test {
 protected:
  BrowserEngineTest() {
    dir_ = unique_temp_path("orv-browser-test-").value();
    state_dir = dir_ / "state";
    profile = state_dir / "chrome-profile";
    port_file = state_dir / "chrome-direct.json";
    clock->set_auto_advance(true);
    host->clock = clock;
    engine = make_engine();
  }
  ~BrowserEngineTest() override { remove_tree_quietly(dir_); }

  std::shared_ptr<AgentBrowserEngine> make_engine(std::chrono::milliseconds cli_timeout = kBrowserCliTimeout) {
    AgentBrowserSetup s;
    s.state_dir = state_dir;
    s.agent_browser_path = orv::test::fixture_path("fake_agent_browser");
    s.browser_path = std::string(kTestBrowser);
    s.host = host;
    s.cli = std::make_shared<SystemBrowserCli>(cli_timeout);
    s.clock = clock;
    return std::make_shared<AgentBrowserEngine>(std::move(s));
  }

  // Launches come up as the engine's own browser.
  void launches_start_a_browser() {
    host->on_launch = [this](const FakeBrowserHost::Launch& l) {
      for (const auto& a : l.args)
        if (a.starts_with("--remote-debugging-port="))
          host->own_browser(static_cast<std::uint16_t>(std::stoi(a.substr(24))), profile);
    };
  }

  std::filesystem::path dir_;
  std::filesystem::path state_dir, profile, port_file;
  std::shared_ptr<FakeBrowserHost> host = std::make_shared<FakeBrowserHost>();
  std::shared_ptr<orv::test::FakeClock> clock = std::make_shared<orv::test::FakeClock>();
  std::shared_ptr<AgentBrowserEngine> engine;
  orv::test::FakeScenario scenario;
};

}  // namespace orv::computer::engine
