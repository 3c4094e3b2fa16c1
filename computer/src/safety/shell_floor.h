// The floor's judgement of a shell command as the shell would read it (shell_reading.h): the
// commands it runs, with their wrappers (sudo, env, xargs, setsid, flock, ...) set aside, the
// scripts it hands to another shell at any depth (eval, sh -c and every spelling of an option
// that hands one over, here-documents, a pipe or a process substitution into a shell, a
// coprocess or descriptor that feeds one, functions and aliases it defines, watch, su -c,
// script -c, env -S, parallel, do shell script, and the commands other programs take as their
// options, variables and configuration keys: git -c alias.x='!...', tar -I, ssh -o
// ProxyCommand=, vim -c '!...', a makefile's recipes, GIT_EDITOR, ...; given_commands.h),
// where it deletes relative to the folders it may run in (rm, find, rsync, git clean, rimraf,
// rclone, cmake -E), what its variables, arrays, positional parameters and command
// substitutions hold where that can be told, in the process that set them (shell_values.h), how
// its words split, what the links, moves and bind mounts it makes stand for, and which paths it
// names once quotes, escapes, braces and globs are read as the shell reads them. A word it can't
// read may stand for options, or for a program and its options. Every pattern and rule of the
// floor applies to every script it reads. It adds to the floor's patterns; it never lets
// through what a pattern refuses.
//
// A name the command itself sets or changes is no value of the person's environment: the floor
// follows the common setters (assignments, arrays and their items, +=, namerefs, read and
// mapfile, printf -v, ${x:=word}, ...), and text built from one it can't follow, given to eval,
// a shell, source or a program that runs it as a command, is refused as unchecked.
//
// What it can't read, it refuses: a deletion whose target can't be shown to be no home folder,
// ancestor, top-level system folder, folder of home folders (/home, /Users, /root, whoever's
// home folder the command runs with) or disk (a variable, a command substitution, a glob at the
// top of the disk, names that xargs reads from a program); a script that reaches a shell, eval,
// source or an interpreter from the network (a pipe, or a descriptor bash opened on /dev/tcp),
// a decoder or transformer, code whose output it can't read, or a file the command wrote or
// fetched itself (a repository it cloned, an archive it unpacked; its build entry points such
// as ./configure aside), under whatever name it moves, copies, links or installs it to, and a
// repository's hook it wrote that a git command runs; a verb of a service manager it can't
// tell; a program word it can't tell, which is judged as any program the floor has rules for;
// and anything nested or repeated beyond what it reads (ShellVerdict::unread). What one
// judgement may read and build is held to one allowance (allowance.h): a command that would need
// more is refused (ShellVerdict::allowance_spent), while one value built past its own bound
// counts as unknown, as a value from the environment does. An interpreter's code (python -c,
// perl -e, node -e, awk's program) is read for loops
// that start processes without end, for text it runs that can't be read, for input it runs,
// and for its string literals, each judged as the shell script it may hand to system(). A
// script file already on the computer (sh < install.sh), a script the command wrote once from
// text it knows (judged as the interpreter its first line names), and what a program the
// person runs on purpose prints (eval "$(ssh-agent -s)") are judged by how the command runs
// them.
//
// Out of reach: the person's own profile. The login shell reads their aliases and functions
// before the command, and the floor can't read them.
//
// Left outside the floor on purpose, as it is scoped (it refuses what wipes or stops the
// machine, not every harm): moving or renaming the home folder (mv ~ ...; deleting it under
// its new name is refused) and changing the owner or modes of everything in it (chmod -R,
// chown -R), signalling every process (kill -KILL -1), and code inside an interpreter or
// another program that deletes through the language's own calls rather than through a shell
// string (Python's shutil.rmtree, Node's fs.rmSync, Perl's File::Path, Emacs Lisp's
// delete-directory). What the command writes to run later, outside it, is judged only as a
// write: a login script or an autostart entry (~/.profile, ~/.bashrc, ~/.config/autostart)
// runs at a later login, not in the command. Nor does the floor read what a library loaded
// into every program (LD_PRELOAD, DYLD_INSERT_LIBRARIES) does. Logging out is refused only as
// a shortcut; a command that logs out is left alone.
// Thread-safety: pure functions apart from reading the process's current folder and whether
// a folder a command changes into exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"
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
  // The judgement's allowance (allowance.h) ran out before it read the command to its end.
  bool allowance_spent = false;
  // A script nested (or repeated) beyond what the floor reads (see flat_text), which the
  // floor refuses as it can't judge it: the first such script.
  std::optional<std::string> unread;
};

// The text laid flat: quoting marks and backslashes dropped, parentheses and backquotes as line
// breaks, so that what a nested script runs stands on a line of its own at any depth (along with
// text that would only be printed). Only for choosing the reason of a refusal.
[[nodiscard]] std::string flat_text(std::string_view text);

// The floor's patterns: the reason of the first that matches text.
using FloorPatterns = std::optional<std::string_view> (*)(std::string_view text);

// The verdict on a command. The patterns are tried on the reading of the command and on every
// script nested in it (the command's own text is the caller's to try first).
[[nodiscard]] ShellVerdict judge_shell_command(std::string_view command, const CommandPlace& place,
                                               FloorPatterns patterns = nullptr);

}  // namespace orv::computer::safety
