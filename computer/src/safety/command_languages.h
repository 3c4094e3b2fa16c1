// What the command languages of other programs hand to a shell: a sed script's e commands, a
// line of vim's commands, a makefile's recipes, sftp's batch. Each is read as text, without
// running it: what can't be told stands as kUnknown (shell_values.h), or as the shell variable
// of the same name where the program's own variable comes from the environment (make), and a
// reading errs on the side of what could run.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "safety/allowance.h"

namespace orv::computer::safety {

// A sed script (GNU sed): what its e commands run, and the s///e commands whose text it can tell
// (a whole line replaced by a literal); whether it runs its input lines (e alone), and whether
// it runs text made of its input in a way that can't be told (s///e of part of a line, with &
// or \1, or an edited line run by e).
struct SedRuns {
  std::vector<std::string> commands;
  bool runs_input = false;
  bool unreadable = false;
};
[[nodiscard]] SedRuns sed_runs(std::string_view script);

// A line (or lines) of vim's commands: the shell commands it runs, the rest of a line after
// each "!" (":!cmd", ":r !cmd", ":%!cmd", "silent !cmd") and after :terminal, each a piece of
// the text (they overlap, so copies of them all could take the square of its size).
[[nodiscard]] std::vector<std::string_view> ex_shell_commands(std::string_view text);

// A makefile (GNU make): the scripts its shell runs, each recipe line (or each recipe with
// .ONESHELL) and each $(shell ...) and != command, with make's variables expanded where they
// can be told (a variable the makefile doesn't set stands as the shell's ${NAME}, which the
// environment gives make; a function's result as kUnknown); and the shell it runs them with.
// overrides: the variables set on make's command line (NAME=value), which the makefile can't
// change. allowance: the judgement's, charged for every byte the reading reads and builds (its
// variables' values, its scripts); the reading stops where it is spent.
struct MakefileRuns {
  std::vector<std::string> scripts;
  std::optional<std::string> shell;  // SHELL, when set
  std::string shell_flags = "-c";    // .SHELLFLAGS
  bool unread = false;               // the reading stopped at its depth or allowance somewhere
};
[[nodiscard]] MakefileRuns makefile_runs(std::string_view text,
                                         const std::vector<std::pair<std::string, std::string>>& overrides,
                                         Allowance& allowance);

// sftp's batch (-b, or its input): the local commands of its "!" lines, and the files its get
// commands write (each remote path with the local path given, if any); names_unknown when
// they get names of the other host's (a glob, a folder fetched whole), folder_unknown when
// where they go can't be told (lcd).
struct SftpBatch {
  std::vector<std::string> local_commands;
  std::vector<std::pair<std::string, std::string>> gets;
  bool names_unknown = false;
  bool folder_unknown = false;
};
[[nodiscard]] SftpBatch sftp_batch(std::string_view text);

}  // namespace orv::computer::safety
