// Drives the cua-driver helper: a daemon this engine starts, reached per step by a short
// client run of the same program over a Unix socket.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "orv/computer/engine.h"

namespace orv::computer::engine {

inline constexpr std::string_view kCuaMissingText =
    "The computer-control component is missing from this install. Reinstall Orvanta.";
inline constexpr std::string_view kCuaCouldNotStartText =
    "Orvanta couldn't start the part of itself that controls this computer. Quit and reopen the app; "
    "if it keeps happening, reinstall it.";

class CuaDriverEngine final : public Engine {
 public:
  CuaDriverEngine(std::optional<std::filesystem::path> program, std::optional<std::string> host_bundle_id);
  ~CuaDriverEngine() override;

  std::string name() const override { return "cua-driver"; }
  std::expected<std::string, std::string> start(std::stop_token stop) override;
  bool is_running() override;
  std::expected<ToolOutput, std::string> perform(std::string_view tool, const Json& args,
                                                 std::stop_token cancel) override;
  void stop() override;

 private:
  std::optional<std::filesystem::path> program_;
  std::optional<std::string> host_bundle_id_;
};

}  // namespace orv::computer::engine
