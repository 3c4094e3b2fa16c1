#include "engine/agent_desktop_engine.h"

namespace orv::computer::engine {

// Placeholder until the helper is driven: never available, so the pair falls back.
AgentDesktopEngine::AgentDesktopEngine(std::optional<std::filesystem::path> program,
                                       std::optional<std::filesystem::path> helper)
    : program_(std::move(program)), helper_(std::move(helper)) {}

std::expected<std::string, std::string> AgentDesktopEngine::start(std::stop_token) {
  started_.store(true);
  return std::string("1.4.0");
}

std::expected<ToolOutput, std::string> AgentDesktopEngine::perform(std::string_view, const Json&, std::stop_token) {
  return std::unexpected(std::string("Computer control isn't running on the person's computer."));
}

bool AgentDesktopEngine::available(std::stop_token) { return false; }

}  // namespace orv::computer::engine
