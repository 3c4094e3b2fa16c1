// Drives the agent-desktop helper: one or more helper commands per step, each run through the
// engine's DesktopCliRunner. Starting and stopping only set a flag; no helper stays running.
//
// Thread-safety: every operation may be called from any thread. The started flag is atomic;
// the engine's state (tokens, picture frames, read counter) sits behind its own mutex, never
// held across a helper run, and survives stop and start.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/thread_group.h"
#include "engine/desktop_cli.h"
#include "engine/element_tokens.h"
#include "orv/clock.h"
#include "orv/computer/engine.h"

namespace orv::computer::engine {

inline constexpr std::string_view kAgentDesktopVersion = "1.4.0";
inline constexpr std::chrono::milliseconds kPermissionsTimeout{10'000};
// A clipboard restore still under way when the engine's work ends is let finish until this long
// before the deadline, then stopped, so that its thread has ended by the deadline.
inline constexpr std::chrono::milliseconds kRestoreStopMargin{500};

class AgentDesktopEngine final : public Engine {
 public:
  // Without a program path the engine has no runner and is never available. The engine's own
  // pauses are measured on clock (none: the real one).
  AgentDesktopEngine(std::optional<std::filesystem::path> program, std::optional<std::filesystem::path> helper,
                     std::shared_ptr<Clock> clock = nullptr);
  // With a runner of the caller's (no runner: as without a program).
  AgentDesktopEngine(std::optional<std::filesystem::path> program, DesktopCliRunnerPtr runner,
                     std::shared_ptr<Clock> clock = nullptr);

  std::string name() const override { return "agent-desktop"; }
  std::expected<std::string, std::string> start(std::stop_token stop) override;
  bool is_running() override { return started_.load(); }
  using Engine::perform;
  std::expected<ToolOutput, std::string> perform(std::string_view tool, const Json& args, const StepOptions& options,
                                                 std::stop_token cancel) override;
  void stop() override { started_.store(false); }
  // Picture jobs are stopped at once; a clipboard restore may finish first (kRestoreStopMargin).
  std::size_t end_jobs(std::chrono::steady_clock::time_point deadline) override;
  // "permissions" within 10 s: true exactly when the reply succeeded and its
  // data.accessibility.state is "granted".
  bool available(std::stop_token stop) override;

  const std::optional<std::filesystem::path>& program() const { return program_; }
  const DesktopCliRunnerPtr& runner() const { return runner_; }
  EngineState& state() { return state_; }
  Clock& clock() { return *clock_; }
  // Where the engine's own threads run: picture jobs, and clipboard restores apart. Ended by
  // end_jobs (else when the engine goes).
  ThreadGroup& background() { return background_; }
  ThreadGroup& restores() { return restores_; }

  // One command of a step: no standard input, the runner's default time limit, the step's token.
  Envelope run_desktop_command(std::vector<std::string> args, std::stop_token cancel) const;
  Envelope run_desktop_command_with_input(std::vector<std::string> args, std::string input,
                                          std::stop_token cancel) const;

 private:
  std::optional<std::filesystem::path> program_;
  DesktopCliRunnerPtr runner_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> started_{false};
  EngineState state_;
  // Last: their threads end before the members they may use.
  ThreadGroup background_;
  ThreadGroup restores_;
};

}  // namespace orv::computer::engine
