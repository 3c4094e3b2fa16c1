// The reasons the floor gives for a refused shell command ("This command can't run on an
// orvant's computer: {reason}."), shared by its patterns and its reading of the shell.
#pragma once

#include <string_view>

namespace orv::computer::safety {

inline constexpr std::string_view kWipeReason = "it would delete the whole disk or home folder";
inline constexpr std::string_view kEraseReason = "it would erase a disk";
inline constexpr std::string_view kStopReason = "it would stop the machine";
inline constexpr std::string_view kSleepReason = "it would put the machine to sleep";
inline constexpr std::string_view kDownloadReason = "it pipes a download straight into a shell";
inline constexpr std::string_view kForkBombReason = "it is a fork bomb";
inline constexpr std::string_view kProtectionsReason = "it would turn off the system's protections";
inline constexpr std::string_view kPasswordsReason = "it would read saved passwords";
inline constexpr std::string_view kTrashReason = "it would empty the Trash";
// A script that reaches a shell, eval, source or an interpreter from the network, from a
// decoder or transformer, or from a file the command itself wrote: what it runs can't be read
// before it runs.
inline constexpr std::string_view kUncheckedScriptReason = "it would run a script this computer can't check first";
// A command whose scripts are nested (or repeated) beyond what the floor reads, and whose text
// laid flat breaks none of the rules above: what it would run can't be told.
inline constexpr std::string_view kUnreadReason = "it nests its commands too deeply to be checked";

}  // namespace orv::computer::safety
