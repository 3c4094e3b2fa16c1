/*
 * Gathers the computer, permission, quick-ask and voice command lists into one list, in that
 * order, moving each Command out of its source list.
 */
#include "startup/app_commands.h"

#include "voice/voice_commands.h"

namespace orv::app {

std::vector<Command> app_commands() {
  std::vector<Command> commands;
  for (auto& command : computer_commands()) commands.push_back(std::move(command));
  for (auto& command : permission_commands()) commands.push_back(std::move(command));
  for (auto& command : quick_ask_commands()) commands.push_back(std::move(command));
  for (auto& command : voice::voice_commands()) commands.push_back(std::move(command));
  return commands;
}

}  // namespace orv::app
