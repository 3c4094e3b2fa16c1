// Runs of the agent-browser helper: command line, environment, working folder, standard input,
// the fixed time limit, stopping, and the output that comes back.
// Thread-safety: run may be called from many threads at once; runs share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::computer::engine {

inline constexpr std::chrono::seconds kBrowserCliTimeout{40};
// Of each output stream the first kMaxBrowserCliOutput bytes are kept, and of a longer one its
// last kBrowserCliOutputTail bytes too: a read's text comes from the head, a failure's quote
// from the tail, and memory stays bounded however much the helper prints.
inline constexpr std::size_t kMaxBrowserCliOutput = 16 * 1024 * 1024;
inline constexpr std::size_t kBrowserCliOutputTail = 64 * 1024;
inline constexpr std::string_view kBrowserCliCouldNotRun = "The browser engine couldn't run.";
inline constexpr std::string_view kBrowserStopped = "Stopped.";
inline constexpr std::string_view kBrowserCliEnvPrefix = "AGENT_BROWSER_";

struct BrowserCliCall {
  // Set after every inherited AGENT_BROWSER_ variable is removed, in order.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> current_dir;
  std::optional<std::string> stdin;  // written, then closed; absent: the null device
  std::stop_token cancel;
};

// Why a run gave no output: the sentence, and whether the run was cut off part way (at its time
// limit, or because the browser changed while it ran), so that it may or may not have acted.
struct BrowserCliFailure {
  std::string text;
  bool cut_off = false;
};

struct BrowserCliOutput {
  // The whole output, invalid UTF-8 replaced; of one longer than kMaxBrowserCliOutput, its head
  // and its tail without what came between.
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;     // exited normally with status 0
  // Standard output lost its middle: a reply to be read as one document can't be.
  bool stdout_cut = false;
};

class BrowserCliRunner {
 public:
  virtual ~BrowserCliRunner() = default;
  // The finished run, or "Stopped.", "The browser step took too long." (cut off) or
  // "The browser engine couldn't run.". A non-zero exit is not an error of the run.
  virtual std::expected<BrowserCliOutput, BrowserCliFailure> run(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const BrowserCliCall& call) = 0;
};

using BrowserCliRunnerPtr = std::shared_ptr<BrowserCliRunner>;

// The real runner. The time limit is kBrowserCliTimeout; only tests shorten it.
class SystemBrowserCli final : public BrowserCliRunner {
 public:
  explicit SystemBrowserCli(std::chrono::milliseconds timeout = kBrowserCliTimeout) : timeout_(timeout) {}
  std::expected<BrowserCliOutput, BrowserCliFailure> run(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const BrowserCliCall& call) override;
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// The six variables every run gets: session and namespace "orvanta", content boundaries and no
// version check on, a 900000 ms idle time-out, and the configuration file.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> agent_browser_env(const std::filesystem::path& config_path);

}  // namespace orv::computer::engine
