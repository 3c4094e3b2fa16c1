// Drives the agent-desktop helper: one or more commands per step.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

#include "orv/computer/engine.h"

namespace orv::computer::engine {

class AgentDesktopEngine final : public Engine {
 public:
  // Without a program path the engine has no runner and is never available.
  AgentDesktopEngine(std::optional<std::filesystem::path> program, std::optional<std::filesystem::path> helper);

  std::string name() const override { return "agent-desktop"; }
  std::expected<std::string, std::string> start(std::stop_token stop) override;
  bool is_running() override { return started_.load(); }
  std::expected<ToolOutput, std::string> perform(std::string_view tool, const Json& args,
                                                 std::stop_token cancel) override;
  void stop() override { started_.store(false); }
  bool available(std::stop_token stop) override;

  const std::optional<std::filesystem::path>& program() const { return program_; }
  const std::optional<std::filesystem::path>& helper() const { return helper_; }

 private:
  std::optional<std::filesystem::path> program_;
  std::optional<std::filesystem::path> helper_;
  std::atomic<bool> started_{false};
};

}  // namespace orv::computer::engine
