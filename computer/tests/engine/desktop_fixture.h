// A started agent-desktop engine over the fake agent-desktop program and its scenario folder,
// for the tests of the engine's tools.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent_desktop_engine.h"
#include "fake_scenario.h"
#include "test_paths.h"

namespace orv::computer::engine {

// Hands every request to the real runner and keeps a copy of what it was asked.
class RecordingRunner final : public DesktopCliRunner {
 public:
  explicit RecordingRunner(DesktopCliRunnerPtr inner) : inner_(std::move(inner)) {}
  Envelope run(DesktopCliRequest request) override {
    requests.push_back(request);
    return inner_->run(std::move(request));
  }
  std::vector<DesktopCliRequest> requests;

 private:
  DesktopCliRunnerPtr inner_;
};

// Mints the token of a helper ref as a window read would; gives the token.
inline std::string mint_token(AgentDesktopEngine& engine, const std::string& ref) {
  std::lock_guard lock(engine.state().mutex);
  ReadTokens read = begin_window_read(engine.state().state);
  return lookup_element_token(read, ref, engine.state().state.token_store);
}

class DesktopTest : public testing::Test {
 protected:
  DesktopTest() : engine(orv::test::fixture_path("fake_agent_desktop"), std::nullopt) { (void)engine.start({}); }

  // The scenario the fake answers from (desktop.json).
  void desktop(const Json& scenario) const { s.write("desktop.json", scenario.dump()); }
  void clipboard_text(const std::string& text) const { s.write("clipboard.txt", text); }

  ToolOutput perform(std::string_view tool, const Json& args = Json::object(), std::stop_token cancel = {},
                     const StepOptions& options = {}) {
    auto out = engine.perform(tool, args, options, std::move(cancel));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? std::move(*out) : error_output("no output");
  }

  // The argument lists of the recorded runs, oldest first (of one command word, or all).
  std::vector<Json> argvs(const std::string& key = "") const {
    std::vector<Json> out;
    for (const auto& run : s.runs(key)) out.push_back(run["argv"]);
    return out;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& run : s.runs()) out.push_back(run["key"].get<std::string>());
    return out;
  }

  // Private folders of this process with the prefix still in the temporary folder.
  static std::vector<std::filesystem::path> leftover_folders(const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    std::string mine = prefix + std::to_string(::getpid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (entry.path().filename().string().starts_with(mine)) out.push_back(entry.path());
    }
    return out;
  }

  static bool process_gone(int pid) {
    for (int i = 0; i < 300; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  orv::test::FakeScenario s;
  AgentDesktopEngine engine;
};

inline Json ok_reply(const Json& data) { return Json{{"stdout", Json{{"ok", true}, {"data", data}}.dump()}}; }
inline Json failed_reply_of(const std::string& code, const std::string& message) {
  return Json{{"stdout", Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump()}};
}

}  // namespace orv::computer::engine
