// The browser engine: the application's own Chrome, Edge or Chromium, started with a private
// profile and a DevTools port it proves is its own, driven through the agent-browser helper.
//
// A port number alone is never trusted: a port is used only when the process listening on it
// is the configured browser executable running as this user, as the main browser process (not
// a child process), with exactly the engine's profile folder and exactly that port on its
// command line, and keeps the same DevTools browser id from before to after these checks.
// Every helper run happens between two looks at that id (check_browser_unchanged).
//
// Thread-safety: one engine is shared by the relay; steps may run from any thread. Browser
// starts are serialised by the start lock (held across every wait of a start); everything
// else keeps no state between calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/browser/browser_cli.h"
#include "engine/browser/browser_host.h"
#include "engine/browser/page_command.h"
#include "common/thread_group.h"
#include "orv/clock.h"
#include "orv/computer/browser_engine.h"

namespace orv::computer::engine {

// What discovery finds, and the engine's fixed parts.
struct AgentBrowserSetup {
  std::filesystem::path state_dir;
  // The per-user folder made under a shared temporary folder to hold state_dir; made private
  // and checked like state_dir.
  std::optional<std::filesystem::path> own_temp_dir;
  std::optional<std::filesystem::path> agent_browser_path;
  std::optional<std::filesystem::path> browser_path;
  BrowserHostPtr host;
  BrowserCliRunnerPtr cli;
  std::shared_ptr<Clock> clock;
  std::vector<std::string> extra_browser_args;
};

struct BrowserConnection {
  std::filesystem::path agent_browser_path;
  std::filesystem::path config_path;  // <state_dir>/agent-browser.json
  std::string browser_id;
  std::uint16_t port = 0;
};

// A lock whose wait a stop token can abandon.
class StartLock {
 public:
  // False when stop came first (the lock is not held then).
  [[nodiscard]] bool lock(std::stop_token stop);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

class AgentBrowserEngine final : public BrowserEngine {
 public:
  explicit AgentBrowserEngine(AgentBrowserSetup setup);
  ~AgentBrowserEngine() override;

  std::optional<std::filesystem::path> helper_path() const override { return setup_.agent_browser_path; }
  std::optional<std::filesystem::path> browser_executable() const override { return setup_.browser_path; }
  BrowserMode mode() const override { return BrowserMode::LaunchOwn; }
  std::expected<std::vector<std::string>, std::string> build_browser_page_command(const Json& args) const override;
  std::expected<StartedBrowser, std::string> start_browser(std::stop_token stop) override;
  std::expected<Json, std::string> page_identity(const StartedBrowser& browser, std::stop_token stop) override;
  std::expected<Json, std::string> devtools_call(const StartedBrowser& browser, const std::vector<std::string>& args,
                                                 std::stop_token stop) override;
  std::expected<std::string, std::string> find_element_by_name(const Json& refs, std::string_view name,
                                                               bool enters_text) const override;
  ToolOutput browser_input_step(const Json& args, const ResolvedBrowserTarget* target, std::stop_token stop) override;
  void stop() override;
  std::size_t end_jobs(std::chrono::steady_clock::time_point deadline) override {
    return jobs_.stop_and_join(deadline);
  }

  const AgentBrowserSetup& setup() const { return setup_; }
  StartLock& start_lock() { return start_lock_; }
  BrowserConnection connection(const StartedBrowser& browser) const;
  // Marks that the helper ran, so that stop closes its background process.
  void note_helper_ran() { helper_ran_ = true; }
  // The engine's own threads (picture jobs), ended by end_jobs (else when the engine goes).
  ThreadGroup& jobs() { return jobs_; }

 private:
  AgentBrowserSetup setup_;
  StartLock start_lock_;
  std::atomic<bool> helper_ran_{false};
  ThreadGroup jobs_;  // last: its threads end before the members they may use
};

}  // namespace orv::computer::engine
