// The floor's judgement of a shell command as the shell would read it (shell_reading.h):
// the commands it runs, with their wrappers (sudo, env, xargs, ...) set aside, the scripts it
// hands to another shell (eval, sh -c, a pipe into a shell, do shell script), where it deletes
// relative to the working folder, and which paths it names once quotes, escapes and globs are
// read as the shell reads them. It adds to the floor's patterns; it never lets through what a
// pattern refuses.
//
// Out of reach: what is built while the command runs (variables set in the command, text
// assembled or decoded by a program, files written and then run) and what the shell reads
// from elsewhere (aliases and functions of the person's profile, scripts in files).
// Thread-safety: pure functions apart from reading the process's current folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/record.h"
#include "safety/shell_reading.h"

namespace orv::computer::safety {

// Where a command runs, as the terminal runner would start it.
struct CommandPlace {
  std::filesystem::path home;                   // what "~" and $HOME expand to
  std::optional<std::filesystem::path> folder;  // the absolute working folder; nothing when unknown
};

// The working folder and home folder of a run_command step, as the terminal runner finds them.
[[nodiscard]] CommandPlace command_place(const RunCommandArgs& args, const std::filesystem::path& home);

struct ShellVerdict {
  std::optional<std::string_view> reason;  // one of the floor's command reasons
  bool credentials = false;                // a word names saved credentials or private keys
  // A script nested too deeply to be read to its end (see flat_text), which the floor refuses
  // as it can't judge it: the first such script.
  std::optional<std::string> unread;
};

// The text laid flat: quoting marks and backslashes dropped, parentheses and backquotes as line
// breaks, so that what a nested script runs stands on a line of its own at any depth (along with
// text that would only be printed). Only for choosing the reason of a refusal.
[[nodiscard]] std::string flat_text(std::string_view text);

[[nodiscard]] ShellVerdict judge_shell_command(std::string_view command, const CommandPlace& place);

}  // namespace orv::computer::safety
