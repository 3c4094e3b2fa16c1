// The desktop engine: the one object through which every desktop step reaches the Mac.
//
// The relay holds exactly one Engine for its whole life (a shared handle). Kinds are told apart
// only through these six operations. All operations may be called from any thread; several may
// be under way at once, and each kind serialises what must be serialised (its own start).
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

#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer {

// What the relay tells an engine about a step besides the service's own arguments.
struct StepOptions {
  // The fingerprint of the focused element the relay read while judging a typing step: the
  // engine types only while that element still has the focus.
  std::optional<std::string> expected_focus;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Fixed text naming the engine ("agent-desktop", "cua-driver").
  virtual std::string name() const = 0;
  // Starts (or reuses) the engine: its version text, or a person-facing error text.
  // The token abandons a start under way (the application quitting).
  virtual std::expected<std::string, std::string> start(std::stop_token stop) = 0;
  virtual bool is_running() = 0;
  // One tool call. args is a JSON object. Helper calls are abandoned when cancel is stopped.
  virtual std::expected<ToolOutput, std::string> perform(std::string_view tool, const Json& args,
                                                         const StepOptions& options, std::stop_token cancel) = 0;
  // The same without options (the relay's own reads).
  std::expected<ToolOutput, std::string> perform(std::string_view tool, const Json& args, std::stop_token cancel) {
    return perform(tool, args, StepOptions{}, std::move(cancel));
  }
  // Never fails.
  virtual void stop() = 0;
  // Ends the engine's own background work (picture jobs, clipboard restores) for good: stops
  // it and waits until it has ended or deadline has passed. Gives how many threads were still
  // running then (left to end on their own). The engine starts no such work afterwards; the
  // relay's shutdown calls this once. The default has no background work.
  virtual std::size_t end_jobs(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return 0;
  }
  // Whether this engine can work on this Mac now. The default answers true at once.
  virtual bool available(std::stop_token stop) {
    (void)stop;
    return true;
  }
};

using EnginePtr = std::shared_ptr<Engine>;

// Engine settings read from the environment; a variable that is unset, not valid UTF-8 or
// empty leaves its field absent.
struct EngineConfig {
  std::optional<std::filesystem::path> agent_desktop_path;  // AGENT_DESKTOP_PATH
  std::optional<std::filesystem::path> cua_driver_path;     // CUA_DRIVER_PATH
  std::optional<std::filesystem::path> agent_browser_path;  // AGENT_BROWSER_PATH
  std::optional<std::string> engine;                        // ORVANTA_COMPUTER_ENGINE
};

[[nodiscard]] EngineConfig engine_config_from_env();

// What the application tells the engine builders about itself.
struct EngineContext {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::string> host_bundle_id;
  // The application's data folder; the browser engine keeps its state in <data_dir>/browser.
  std::optional<std::filesystem::path> data_dir;
};

// <resource_dir>/bin/<name>/x64, or nothing without a resource folder.
[[nodiscard]] std::optional<std::filesystem::path> bundled_helper_dir(
    const std::optional<std::filesystem::path>& resource_dir, std::string_view helper_name);

// Builds the application's one Engine. Never fails: missing programs show at start/available.
[[nodiscard]] EnginePtr build_engine(const EngineConfig& config, const EngineContext& context);

}  // namespace orv::computer
