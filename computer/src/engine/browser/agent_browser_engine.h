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

inline constexpr std::uint16_t kLowestBrowserPort = 20000;
inline constexpr std::uint32_t kPortDrawRange = 12001;  // 20000 + an offset below 12001
inline constexpr int kPortDraws = 200;
inline constexpr std::chrono::seconds kBrowserStartWait{20};
inline constexpr std::chrono::milliseconds kBrowserStartPause{100};

inline constexpr std::string_view kHelperMissingText =
    "The computer-control component is missing from this install. Reinstall Orvanta.";
inline constexpr std::string_view kNoBrowserText = "Google Chrome or Microsoft Edge isn't installed on this computer.";
inline constexpr std::string_view kFolderNotPrivateText =
    "The browser's folder isn't private to this user, so the browser wasn't started.";
inline constexpr std::string_view kChangedBeforeCallText =
    "The browser on this computer changed since it was checked, so nothing was done.";
inline constexpr std::string_view kNoPageAnswerText = "The browser didn't say what the page holds.";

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

struct ProvenBrowser {
  std::uint32_t pid = 0;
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

// Finds or starts the engine's browser and proves its port.
[[nodiscard]] std::expected<BrowserConnection, std::string> start_browser(AgentBrowserEngine& engine,
                                                                          std::stop_token cancel);
// first_id is the browser id of the version answer that showed the port answering: the
// proof's first look at the id, which its last look must see again.
[[nodiscard]] std::optional<ProvenBrowser> prove_browser_port(AgentBrowserEngine& engine,
                                                              const std::filesystem::path& profile,
                                                              std::uint16_t port,
                                                              const std::optional<std::string>& first_id,
                                                              std::stop_token stop);

// The remembered port of chrome-direct.json: an object whose "port" (or an array whose only
// element) is an unsigned 32-bit number; anything unreadable gives none.
[[nodiscard]] std::optional<std::uint32_t> read_stored_port(const std::filesystem::path& file);
// Writes {"port":N} or {"port":N,"pid":P} and a line feed, then mode 0600; failures ignored.
void write_stored_port(const std::filesystem::path& file, std::uint16_t port, std::optional<std::uint32_t> pid);
[[nodiscard]] std::vector<std::string> browser_launch_args(const std::filesystem::path& profile, std::uint16_t port);
// The token occurs in the line with a tab, blank, double quote or the line's end on both sides.
[[nodiscard]] bool has_arg_token(std::string_view line, std::string_view token);

// Runs the helper between two looks at the browser id on the connection's port.
[[nodiscard]] std::expected<BrowserCliOutput, BrowserCliFailure> check_browser_unchanged(
    AgentBrowserEngine& engine, const std::filesystem::path& program, const std::vector<std::string>& args,
    const BrowserCliCall& call, const BrowserConnection& connection);
// "--cdp <ws address> --json <args>": the reply's "data", when its "success" is true.
[[nodiscard]] std::expected<Json, std::string> devtools_call(AgentBrowserEngine& engine,
                                                             const BrowserConnection& connection,
                                                             const std::vector<std::string>& args,
                                                             std::stop_token cancel);
// [the active tab's targetId, the page script's {url, origin, timeOrigin}].
[[nodiscard]] std::expected<Json, std::string> page_identity(AgentBrowserEngine& engine,
                                                             const BrowserConnection& connection,
                                                             std::stop_token cancel);
[[nodiscard]] ToolOutput browser_input_step(AgentBrowserEngine& engine, const Json& args,
                                            const ResolvedBrowserTarget* resolved, std::stop_token cancel);

// "ws://127.0.0.1:<port>/devtools/browser/<id>".
[[nodiscard]] std::string devtools_ws_address(const BrowserConnection& connection);
// Equality of JSON values where numbers compare by kind and value (5 and 5.0 differ).
[[nodiscard]] bool same_json(const Json& a, const Json& b);

}  // namespace orv::computer::engine
