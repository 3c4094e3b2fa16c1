// The floor's tables of cases, a file for each thing the shell floor judges, and what they share:
// the refusal texts, a table's row and how it is judged, and the commands of every table for the
// checks that must hold over all of them (shell_floor_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "safety/floor.h"

namespace orv::computer::safety {

struct FloorCommand {
  std::string command;
  std::optional<std::string> cwd;  // nothing: the home folder
};

// The rows of each file's tables.
[[nodiscard]] std::vector<FloorCommand> floor_table_commands();       // floor_test.cpp
[[nodiscard]] std::vector<FloorCommand> shell_floor_table_commands(); // shell_floor_test.cpp
[[nodiscard]] std::vector<FloorCommand> reading_table_commands();     // shell_floor_reading_test.cpp
[[nodiscard]] std::vector<FloorCommand> deletion_table_commands();    // shell_floor_deletions_test.cpp
[[nodiscard]] std::vector<FloorCommand> program_table_commands();     // shell_floor_programs_test.cpp
[[nodiscard]] std::vector<FloorCommand> credential_table_commands();  // shell_floor_credentials_test.cpp
[[nodiscard]] std::vector<FloorCommand> script_table_commands();      // shell_floor_scripts_test.cpp
[[nodiscard]] std::vector<FloorCommand> given_table_commands();       // shell_floor_given_test.cpp
[[nodiscard]] std::vector<FloorCommand> value_table_commands();       // shell_floor_values_test.cpp

inline std::string refused(std::string_view reason) {
  return "This command can't run on an orvant's computer: " + std::string(reason) + ".";
}

inline const std::string kWipe = refused("it would delete the whole disk or home folder");
inline const std::string& kDisk = kWipe;  // as the floor's first tables name it
inline const std::string kErase = refused("it would erase a disk");
inline const std::string kStop = refused("it would stop the machine");
inline const std::string kSleep = refused("it would put the machine to sleep");
inline const std::string kDownload = refused("it pipes a download straight into a shell");
inline const std::string kBomb = refused("it is a fork bomb");
inline const std::string kUnchecked = refused("it would run a script this computer can't check first");
inline const std::string kProtections = refused("it would turn off the system's protections");
inline const std::string kCredentials =
    "This command touches saved credentials or private keys, which orvants never read or change.";
inline const std::string kHome = "/home/alice";

struct Row {
  std::string command;
  std::optional<std::string> verdict;
  std::optional<std::string> cwd = std::nullopt;  // nothing: the home folder
};

// The floor for a command run in cwd, with kHome as the home folder.
inline std::optional<std::string> judged(const std::string& command, const std::optional<std::string>& cwd) {
  return check_command_floor(RunCommandArgs{command, cwd, std::nullopt}, kHome);
}

inline void expect_table(const std::vector<Row>& rows) {
  for (const auto& row : rows)
    EXPECT_EQ(judged(row.command, row.cwd), row.verdict) << row.command << "\n  in " << row.cwd.value_or("~");
}

// A text in single quotes, as a shell reads it back.
inline std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each row's verdict holds for its command read by bash -c, by eval and from a here-document
// given to bash.
inline void expect_table_wrapped(const std::vector<Row>& rows) {
  for (const Row& row : rows)
    for (const std::string& form : {"bash -c " + single_quoted(row.command), "eval " + single_quoted(row.command),
                                    "bash <<'ORV_END'\n" + row.command + "\nORV_END"})
      EXPECT_EQ(judged(form, row.cwd), row.verdict) << form;
}

// The floor for a command as a run_command step, in the home folder of this process.
inline std::optional<std::string> floor_of_command(const std::string& command) {
  ElementTable table;
  return check_floor(table, ToolCall{Tool::RunCommand, RunCommandArgs{command, std::nullopt, std::nullopt}});
}

// The floor for a command run in cwd with the given home folder (neither needs to exist).
inline std::optional<std::string> floor_in(const std::string& command, std::optional<std::string> cwd,
                                           const std::string& home = "/home/alice") {
  return check_command_floor(RunCommandArgs{command, std::move(cwd), std::nullopt}, home);
}

}  // namespace orv::computer::safety
