#include "engine/cua_driver_engine.h"

#include <system_error>

namespace orv::computer::engine {

// Placeholder until the daemon is driven: behaves as an install without the helper program.
CuaDriverEngine::CuaDriverEngine(std::optional<std::filesystem::path> program,
                                 std::optional<std::string> host_bundle_id)
    : program_(std::move(program)), host_bundle_id_(std::move(host_bundle_id)) {}

CuaDriverEngine::~CuaDriverEngine() = default;

std::expected<std::string, std::string> CuaDriverEngine::start(std::stop_token) {
  std::error_code ec;
  if (!program_ || !std::filesystem::is_regular_file(*program_, ec)) {
    return std::unexpected(std::string(kCuaMissingText));
  }
  return std::unexpected(std::string(kCuaCouldNotStartText));
}

bool CuaDriverEngine::is_running() { return false; }

std::expected<ToolOutput, std::string> CuaDriverEngine::perform(std::string_view, const Json&, std::stop_token) {
  return std::unexpected(std::string(kCuaCouldNotStartText));
}

void CuaDriverEngine::stop() {}

}  // namespace orv::computer::engine
