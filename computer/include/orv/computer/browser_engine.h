// The browser engine as the relay sees it: facts for the poll's browser report, and the
// operations through which the executor runs browser_page steps.
//
// The application always builds one, also when the helper or a browser is missing; the poll
// then reports that. Thread-safety: implementations may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orv/computer/engine.h"
#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer {

enum class BrowserMode {
  LaunchOwn,     // start a browser of its own (what the application always builds)
  AttachToPort,  // use a browser already listening on a given DevTools port
};

struct StartedBrowser {
  std::uint16_t port = 0;
  std::string browser_id;
};

// What the executor resolved for an acting browser step (defined with the executor).
struct ResolvedBrowserTarget;

// The failures of a step cut off part way, which may or may not have happened in the page
// (given with timed_out_output): the step reached its time limit, the browser changed while it
// ran, or the browser didn't answer after it.
inline constexpr std::string_view kBrowserStepTimeoutText = "The browser step took too long.";
inline constexpr std::string_view kBrowserChangedDuringCallText =
    "The browser on this computer changed while the step ran, so it was stopped. It may or may not have happened.";
inline constexpr std::string_view kBrowserNoAnswerAfterCallText =
    "The browser didn't answer after the step, so it may or may not have happened.";

class BrowserEngine {
 public:
  virtual ~BrowserEngine() = default;
  // The agent-browser helper program, when a path is known (it may not exist).
  virtual std::optional<std::filesystem::path> helper_path() const = 0;
  // A Chrome, Edge or Chromium executable found on this computer.
  virtual std::optional<std::filesystem::path> browser_executable() const = 0;
  virtual BrowserMode mode() const = 0;

  // The helper's argument list for a browser_page step, or a person-facing error text.
  virtual std::expected<std::vector<std::string>, std::string> build_browser_page_command(const Json& args) const = 0;
  // Starts the engine's own browser, or attaches to the one it started before.
  virtual std::expected<StartedBrowser, std::string> start_browser(std::stop_token stop) = 0;
  // The current page's identity; equal for two reads of an unchanged page.
  virtual std::expected<Json, std::string> page_identity(const StartedBrowser& browser, std::stop_token stop) = 0;
  // One helper call against the browser; gives its "data" value.
  virtual std::expected<Json, std::string> devtools_call(const StartedBrowser& browser,
                                                         const std::vector<std::string>& args,
                                                         std::stop_token stop) = 0;
  // The ref (without "@") of the one element the name matches, or a person-facing message.
  virtual std::expected<std::string, std::string> find_element_by_name(const Json& refs, std::string_view name,
                                                                       bool enters_text) const = 0;
  // Performs one step; target is null for steps without one. A failed step sets failed.
  virtual ToolOutput browser_input_step(const Json& args, const ResolvedBrowserTarget* target,
                                        std::stop_token stop) = 0;
  // Ends the browser this engine started and the helper's background process; the next step
  // starts them again. Never fails.
  virtual void stop() = 0;
  // Ends the engine's own background work (picture jobs) for good, as Engine::end_jobs does;
  // the browser itself is left as it is.
  virtual std::size_t end_jobs(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return 0;
  }
};

using BrowserEnginePtr = std::shared_ptr<BrowserEngine>;

struct BrowserEngineOptions {
  // Arguments for the browser after its own (a headless browser, no sandbox as root). Only
  // tests and the relay harness set them; the port proof does not look at them.
  std::vector<std::string> extra_browser_args;
  // The limit of each request to the browser's DevTools port (absent: half a second). Only
  // tests on a loaded machine set it.
  std::optional<std::chrono::milliseconds> devtools_request_timeout;
};

// The application's browser engine: the agent-browser helper (AGENT_BROWSER_PATH, else the
// resource folder's), an installed Chrome, Edge or Chromium, and the browser state folder
// <data_dir>/browser (without a data folder, under the temporary folder). Never fails: what is
// missing is reported when a step starts the browser.
[[nodiscard]] BrowserEnginePtr discover_browser_setup(const EngineConfig& config, const EngineContext& context,
                                                      BrowserEngineOptions options = {});

}  // namespace orv::computer
