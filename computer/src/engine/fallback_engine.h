// Holds one agent-desktop engine and one cua-driver engine and forwards every operation to
// whichever is current. Each start chooses: agent-desktop when it reports itself available,
// else cua-driver. Only start switches; a call already under way finishes on its engine.
#pragma once

#include <mutex>

#include "orv/computer/engine.h"

namespace orv::computer::engine {

class FallbackEngine final : public Engine {
 public:
  FallbackEngine(EnginePtr primary, EnginePtr fallback, bool try_primary = true);

  std::string name() const override;
  std::expected<std::string, std::string> start(std::stop_token stop) override;
  bool is_running() override;
  using Engine::perform;
  std::expected<ToolOutput, std::string> perform(std::string_view tool, const Json& args, const StepOptions& options,
                                                 std::stop_token cancel) override;
  void stop() override;
  // Both engines' (either may have work left from an earlier start).
  std::size_t end_jobs(std::chrono::steady_clock::time_point deadline) override;

  EnginePtr current() const;

 private:
  EnginePtr primary_;
  EnginePtr fallback_;
  bool try_primary_;
  mutable std::mutex mu_;
  EnginePtr current_;
};

}  // namespace orv::computer::engine
