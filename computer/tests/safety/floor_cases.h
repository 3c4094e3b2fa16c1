// The commands of the floor's tables, for the checks that must hold over all of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::computer::safety {

struct FloorCommand {
  std::string command;
  std::optional<std::string> cwd;  // nothing: the home folder
};

// The rows of floor_test.cpp's tables and of shell_floor_test.cpp's.
[[nodiscard]] std::vector<FloorCommand> floor_table_commands();
[[nodiscard]] std::vector<FloorCommand> shell_floor_table_commands();

}  // namespace orv::computer::safety
