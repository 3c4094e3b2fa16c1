// What the floor knows about the programs a command may run: which run the script or code
// they are given, which run another program (wrappers), which fetch from the network or turn
// text into other text, which write to disks, stop or sleep the machine, or print a saved
// secret. Names are compared as program_name gives them (last path segment, lower case).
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

// What the floor knows of a program, by name: one lookup gives every kind it is of.
enum : std::uint32_t {
  kProgramPosixShell = 1u << 0,   // sh, bash, zsh, ...: -c scripts, scripts on their input or in files
  kProgramPowershell = 1u << 1,
  kProgramInterpreter = 1u << 2,  // python, perl, ruby, node, ...
  kProgramScriptTaker = 1u << 3,  // eval, source, ., osascript, iex
  kProgramDownloader = 1u << 4,
  kProgramNetwork = 1u << 5,
  kProgramTransformer = 1u << 6,
  kProgramWrapper = 1u << 7,
  kProgramNoArguments = 1u << 8,
  kProgramDiskTool = 1u << 9,     // partitioning and formatting tools that may only print
  kProgramDiskReader = 1u << 10,
  kProgramDiskWriter = 1u << 11,
  kProgramMachine = 1u << 12,
  kProgramSecret = 1u << 13,
};
[[nodiscard]] std::uint32_t program_flags(std::string_view name);

// The program a word names: its last path segment, lower-cased; /proc/.../exe (the running
// program's own file, which a shell runs as itself again) names the shell.
[[nodiscard]] std::string program_name(const ShellWord& word);

// The indexes of a program's operands (its words after p that are no options; a "--" ends the
// options), the values of its options that take one set aside (for the service managers; other
// programs' option words are only skipped).
[[nodiscard]] std::vector<std::size_t> operand_indexes(std::string_view name, std::span<const ShellWord> words,
                                                       std::size_t p);

// Shells that take a script with -c (or read one from their input or a file).
[[nodiscard]] bool is_posix_shell(std::string_view name);
// PowerShell, which takes -Command, -EncodedCommand or -File.
[[nodiscard]] bool is_powershell(std::string_view name);
// Interpreters of another language that take code with -c or -e, from their input or a file.
[[nodiscard]] bool is_interpreter(std::string_view name);
// Programs that run the script or code they are given, one way or another.
[[nodiscard]] bool is_shell_like(std::string_view name);

// Programs that download from the web; and other programs whose output comes off the network.
[[nodiscard]] bool is_downloader(std::string_view name);
[[nodiscard]] bool is_network_program(std::string_view name);
// Whether the command (program at p) decodes or transforms text into other text that can't
// be read before it runs (base64 -d, xxd -r, rev, gunzip, tr, sed, ...). printf and echo are
// judged where they are printed.
[[nodiscard]] bool is_transformer(std::string_view name, std::span<const ShellWord> words, std::size_t p);

// Programs that only run the rest of their words as another command, and the options of each
// that take the next word as their value.
[[nodiscard]] bool is_wrapper(std::string_view name);
[[nodiscard]] bool wrapper_option_takes_value(std::string_view wrapper, std::string_view option);

// Programs known not to run any of their words as a command, so that a word among their
// arguments that names a program is only text; what some of them do run (git -c alias.x='!...',
// tar -I, ssh -o ProxyCommand=, vim -c '!...') is read through the closed table of
// given_commands.h.
[[nodiscard]] bool runs_no_arguments(std::string_view name);

// A disk device (or a path under /dev whose name can't be told): /dev/sda, /dev/nvme0n1,
// /dev/disk2, /dev/mapper/x, /dev/disk/by-id/...; not /dev/null, /dev/zero, /dev/tty, ...
[[nodiscard]] bool is_disk_device(std::string_view path);
// Programs that only read or list disks when given one (lsblk, blkid, mount, fdisk -l, ...).
[[nodiscard]] bool reads_disks_only(std::string_view name, std::span<const ShellWord> words, std::size_t p);
// Programs that write a disk's layout or contents whatever they are given (sgdisk --zap-all,
// blkdiscard, gpt destroy, parted mklabel, ...), unless they only print it.
[[nodiscard]] bool writes_disks(std::string_view name, std::span<const ShellWord> words, std::size_t p);

// Which of the floor's machine reasons a command gives: stopping, restarting or putting the
// machine to sleep (telinit 0, systemctl poweroff, systemctl suspend, loginctl hibernate,
// systemctl exit, the targets and their other names, ...). systemctl --user gives none: it
// speaks to the person's own service manager.
[[nodiscard]] std::optional<std::string_view> machine_reason(std::string_view name, std::span<const ShellWord> words,
                                                             std::size_t p);
// The word (index) of a service manager's verb (systemctl reboot, telinit 0), when it has one:
// a verb the floor can't tell may be any of them.
[[nodiscard]] std::optional<std::size_t> machine_verb(std::string_view name, std::span<const ShellWord> words,
                                                      std::size_t p);
// A file whose writing stops the machine, puts it to sleep or switches off its protections
// (/proc/sysrq-trigger, /sys/power/state, /sys/fs/selinux/enforce).
[[nodiscard]] std::optional<std::string_view> machine_file_reason(std::string_view path);

// Commands that switch off the system's protections on Linux: SELinux set to permissive
// (setenforce 0), AppArmor torn down, stopped or disabled, the firewall disabled (ufw disable).
[[nodiscard]] bool turns_off_protections(std::string_view name, std::span<const ShellWord> words, std::size_t p);

// Programs whose job is to print a saved secret (gh auth token, git credential fill,
// secret-tool lookup, gpg --export-secret-keys, aws configure get aws_secret_access_key, ...).
[[nodiscard]] bool prints_saved_secret(std::string_view name, std::span<const ShellWord> words, std::size_t p);

}  // namespace orv::computer::safety
