// Programs that run text of their own as commands: a closed table of the options, environment
// variables and configuration keys whose value a program hands to a shell (or reads as a
// command line of its own language that may reach one), and where each such text stands among
// a program's words. Every other word of these programs is judged as the floor judges any word:
// other -c keys of git, a makefile on disk, ssh's remote command and rsync's --rsync-path (which
// run on the other host) are no such texts.
//
// The table:
//   git       -c key=value, --config-env=key=VAR, clone -c/--config; git config [set] key value;
//             the keys alias.*, core.editor, core.pager, pager.*, core.sshCommand, core.fsmonitor,
//             core.askPass, core.gitProxy, core.alternateRefsCommand, sequence.editor,
//             diff.external, diff.*.command, diff.*.textconv, merge.*.driver, filter.*.clean,
//             filter.*.smudge, filter.*.process, difftool.*.cmd, mergetool.*.cmd, guitool.*.cmd,
//             browser.*.cmd, man.*.cmd, credential.helper, credential.*.helper, gpg.program,
//             gpg.*.program, gpg.ssh.defaultKeyCommand, sendemail.[*.]{sendmailCmd,toCmd,ccCmd,
//             headerCmd}, trailer.*.command, trailer.*.cmd, remote.*.uploadpack,
//             remote.*.receivepack, uploadpack.packObjectsHook, submodule.*.update ("!");
//             submodule foreach, bisect run, difftool -x/--extcmd, rebase -x/--exec,
//             filter-branch's filters, --upload-pack/-u, --receive-pack/--exec, grep -O,
//             send-email's commands, daemon --access-hook; an ext:: address
//   make, gmake  -f/--file/--makefile (a file, "-" its input), --eval/-E; the makefile it reads
//             by default when the command wrote it; its --eval texts and makefiles read as one
//   tar, gtar -I/--use-compress-program, --checkpoint-action=exec=, --to-command,
//             -F/--info-script/--new-volume-script, --rsh-command, --rmt-command
//   ssh, scp, sftp  -o ProxyCommand/LocalCommand/KnownHostsCommand; scp and sftp -S; sftp -D,
//             and the "!" lines of its batch (-b, or its input)
//   rsync     -e/--rsh
//   zip       -TT/--unzip-command
//   vim, vi, ex, nvim, view, vimdiff, gvim, gview, evim  -c, --cmd, +cmd (vim's command line);
//             -S, -u, -U (files of its commands), -s outside Ex mode (keys it types); its input,
//             as commands (ex, -e, -E) or typed keys, unless "-" makes it the text to edit
//   emacs     --eval, --execute (lisp)
//   sed, gsed its script (-e/--expression, -f/--file, or its first operand, read as one): e,
//             s///e
//   nix-shell --run, --command; npx -c/--call; npm exec (x) -c/--call
//   terminal emulators (xterm, konsole, gnome-terminal, ...)  -e, -x or --execute and the
//             words after it; --command
//   apt, apt-get, aptitude  -o/--option of a Pre-Invoke, Post-Invoke, Pre-Install-Pkgs or
//             Dir::Bin key; dpkg --pre-invoke, --post-invoke, --status-logger
//   expect    -c (Tcl), -f/-b and its first operand (a file of Tcl, "-" its input), its input
//             when it is given no file; tclsh, wish, jimsh: their file, or their input
//   man       -P/--pager, -H/--html; ip netns exec NAME and the words after it;
//             wl-paste -w/--watch and the words after it; aria2c --on-download-*
//   variables GIT_EDITOR, GIT_SEQUENCE_EDITOR, GIT_SSH_COMMAND, GIT_SSH, GIT_EXTERNAL_DIFF,
//             GIT_PAGER, GIT_ASKPASS, GIT_PROXY_COMMAND, GIT_CONFIG_PARAMETERS,
//             GIT_CONFIG_VALUE_<n>, EDITOR, VISUAL, PAGER, MANPAGER, SSH_ASKPASS, SUDO_ASKPASS,
//             RSYNC_RSH, RSYNC_CONNECT_PROG, LESSOPEN, LESSCLOSE
// Long options are read as each program reads them (long_options.h): a beginning of one of its
// long options is that option ("tar --to-comm=...", "make --eva=...", "git clone --conf ...").
// Each value is read as a shell's -c script is: known values, and the text a command
// substitution printed where it can be told, stand in place.
// Thread-safety: pure functions over constant tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "safety/shell_reading.h"

namespace orv::computer::safety {

// How a program reads the text it is given as a command.
enum class CommandText : std::uint8_t {
  Script,         // a shell script
  GitAlias,       // "!" and a script; else git's own words
  GitCredential,  // "!" and a script; a program's absolute path and its words; else git credential-<value>
  GitBang,        // "!" and a script; else one of git's own ways (submodule.<name>.update)
  GitConfig,      // key=value, the value read as the key says
  GitConfigEnv,   // key=VARIABLE: the variable's value read as the key says
  GitParameters,  // GIT_CONFIG_PARAMETERS: 'key'='value' pairs
  GitExt,         // an ext:: address: a command line with git's % escapes
  SshOption,      // an ssh option (Key=value or Key value): ProxyCommand and its kin, with ssh's % tokens
  TarCheckpoint,  // a checkpoint action: exec=command
  AptOption,      // an apt option Key=value: the hooks apt runs
  LessOpen,       // a less input preprocessor: "|" or "||" and a command, %s the file
  Ex,             // vim's command line: "!" and the rest, :terminal, system()
  Lisp,           // emacs lisp: its strings may reach a shell
  Sed,            // a sed script: the e command and s///e
  Make,           // a makefile's text: recipes, $(shell ...), != assignments
  SftpBatch,      // sftp's batch: lines that begin with "!"
  Tcl,            // a Tcl script (expect): system, exec, spawn, open "|..."
  SshConfig,      // an ssh configuration file: each line an option, Match exec's command
};

// One text a program takes as a command among its words.
struct GivenCommand {
  std::size_t word;      // the word it starts in
  std::size_t from = 0;  // where in that word it starts
  // One past its last word: the words from word to here, joined by spaces (git config's key
  // and value: GitConfig from the key's word to one past the value's).
  std::size_t to = 0;
  CommandText text = CommandText::Script;
  bool file = false;     // the word names a file that holds the text ("-" and /dev/stdin: the input)
};

struct GivenCommands {
  std::vector<GivenCommand> commands;
  // The program reads such text on its input (sftp without -b).
  std::optional<CommandText> input;
  // The files it reads its text from besides its scripts (sed's operands); none: its input.
  std::vector<std::size_t> inputs;
  // make: the word of the last -C (the folder it reads its default makefile in).
  std::optional<std::size_t> folder;
  // What a script given to the program gets on its input: vim's files (":w !cmd" and a filter
  // send it the buffer), tar's archive (--to-command, -I): the words that name them, and where
  // in each the name starts; data_input: the program's own input is among it.
  std::vector<std::pair<std::size_t, std::size_t>> data;
  bool data_input = false;
};

// Whether the program is in the table.
[[nodiscard]] bool takes_commands(std::string_view name);

// Where the program at p takes texts as commands among its words. name: the program, or
// nothing for a program word that may be any program of the table (each reading of its words).
[[nodiscard]] GivenCommands given_commands(std::optional<std::string_view> name, std::span<const ShellWord> words,
                                           std::size_t p);

// The environment variables whose value a program runs as a command.
[[nodiscard]] std::optional<CommandText> command_variable(std::string_view name);

// The kind of command git's configuration key takes (its section and last part compared
// without case), or nothing for a key whose value git runs as no command.
[[nodiscard]] std::optional<CommandText> git_command_key(std::string_view key);

// The script a value of git's own kinds (GitAlias, GitCredential, GitBang) runs through a
// shell; nothing when it runs none.
[[nodiscard]] std::optional<std::string> git_value_script(CommandText text, std::string_view value);

// An ssh option's command (ProxyCommand, LocalCommand, KnownHostsCommand) with its tokens
// expanded: %d the home folder, %% a "%", any other token text that can't be told.
[[nodiscard]] std::optional<std::string> ssh_option_command(std::string_view option, std::string_view home);

// The short options of a program of the table that take a value, when it is one whose letters
// may be clustered (scp, sftp, tar, sed, make, ...).
[[nodiscard]] std::optional<std::string_view> clustered_letters(std::string_view program);

// The command of a tar checkpoint action ("exec=command").
[[nodiscard]] std::optional<std::string> tar_checkpoint_command(std::string_view action);

// The command an apt option (Key=value) runs: the hooks (DPkg::Pre-Invoke, APT::Update::
// Post-Invoke-Success, DPkg::Pre-Install-Pkgs, ...) and the programs apt runs (Dir::Bin::*).
[[nodiscard]] std::optional<std::string> apt_option_command(std::string_view option);

// The command of an ext:: address as shell text: its words apart by blanks, each quoted ("% "
// a blank within a word, "%%" a "%", other escapes text that can't be told).
[[nodiscard]] std::optional<std::string> git_ext_command(std::string_view address);

// The command of a less preprocessor ("|command %s", "||command %s", "command %s").
[[nodiscard]] std::string less_open_command(std::string_view value);

// The keys and values of GIT_CONFIG_PARAMETERS ('key'='value' 'key2'='value2').
[[nodiscard]] std::vector<std::pair<std::string, std::string>> git_config_parameters(std::string_view value);

}  // namespace orv::computer::safety
