/*
 * Sorts programs by name and reads the words after them to tell what a command does. A table built
 * on first use maps each program name to bit flags (POSIX shell, PowerShell, interpreter, script
 * taker, downloader, network, transformer, wrapper, disk tool, disk reader, disk writer, machine,
 * secret), and the is_ tests each read one or more of those bits. operand_indexes, has_option and
 * has_short_option scan the words after the program at index p, treating "--" as the end of
 * options. writes_disks, reads_disks_only, machine_reason, turns_off_protections and
 * prints_saved_secret build on them, matching the subcommands and options of particular programs.
 * The names they compare are lowercase, as program_name yields them.
 */
#include "safety/shell_floor_programs.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "orv/unicode_text.h"
#include "safety/command_reasons.h"
#include "safety/long_options.h"
#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

using NameSet = std::unordered_set<std::string_view>;

// A set of names made once, where it is written.
#define NAME_SET(...)                                            \
  ([]() -> const NameSet& {                                      \
    static const NameSet* names = new NameSet(__VA_ARGS__);      \
    return *names;                                               \
  }())

bool in_set(std::string_view name, const NameSet& names) { return names.contains(name); }

// Lowers ASCII letters one byte at a time. program_name switches to unicode_lower as soon as any
// byte is 0x80 or above.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The words after the program that are no options, in order.
std::vector<std::string_view> operands(std::span<const ShellWord> words, std::size_t p) {
  // An empty name turns off the systemctl/loginctl rule in operand_indexes, so no option is taken
  // to swallow the next word: "sgdisk -p /dev/sda" yields just "/dev/sda".
  std::vector<std::string_view> out;
  for (std::size_t i : operand_indexes("", words, p)) out.push_back(words[i].text);
  return out;
}

// Compares whole option words, with "=value" cut from long options ("--offset=4" counts as
// "--offset"). A long option the program would read as an abbreviation of a listed one also
// counts, through long_option_name. Short clusters are not split, so "-la" does not match "-l";
// has_short_option covers clusters. Scanning stops at "--".
bool has_option(std::span<const ShellWord> words, std::size_t p, std::initializer_list<std::string_view> names) {
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    std::string_view t = words[i].text;
    if (t == "--") break;
    // Only "--" words lose their "=value"; a short word such as "-o=x" is compared whole.
    if (auto eq = t.find('='); eq != std::string_view::npos && t.starts_with("--")) t = t.substr(0, eq);
    if (one_of(t, names)) return true;
    // A beginning of a long option, as the program reads it.
    if (t.starts_with("--"))
      if (auto full = long_option_name(last_name(words[p].text), "", t); full && *full != t && one_of(*full, names))
        return true;
  }
  return false;
}

// A short option letter among the clusters ("-xvf" holds 'v').
bool has_short_option(std::span<const ShellWord> words, std::size_t p, char letter) {
  // Any word that starts with a single dash and has more characters counts, and each character
  // after the dash is looked at: "-xvf" holds x, v and f. A lone "-" and every "--" word are
  // passed over. The letter is case-sensitive.
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "--") break;
    if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find(letter) != std::string::npos) return true;
  }
  return false;
}

// "python", "python3" and "python3.12" pass, since only digits and dots may follow.
// "python3-config" fails at the '-'.
bool is_python(std::string_view name) {
  if (!name.starts_with("python")) return false;
  for (char c : name.substr(6))
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

}  // namespace

// Returns the indexes of the words after p that are no options, in order, and every word after a
// first "--". For systemctl and loginctl, the listed options take the next word as their value, so
// that word is skipped. In "systemctl -t service stop x" the result is the indexes of "stop" and
// "x", not "service".
std::vector<std::size_t> operand_indexes(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  const bool service = name == "systemctl" || name == "loginctl";
  std::vector<std::size_t> out;
  bool options = true;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (options && is_option(words[i])) {
      // Only the two-word spelling is listed. "--type=service" is one word, is not in the list,
      // and so skips nothing extra, which is right because its value is attached.
      if (service && one_of(t, {"-t", "--type", "-p", "--property", "-H", "--host", "-M", "--machine", "-n", "--lines",
                                "-o", "--output", "-s", "--signal", "--root", "--state", "--kill-whom", "--job-mode",
                                "--what", "--when", "--message", "--kill-value", "--timestamp", "--boot-loader-entry",
                                "--boot-loader-menu", "--reboot-argument", "--preset-mode", "--image", "--drop-in"}))
        ++i;
      continue;
    }
    out.push_back(i);
  }
  return out;
}

// Built once on first call, then read on every call. A name the table lacks gets 0, unless a name
// rule below adds flags. "python3" is not in the table and leaves with Interpreter|Transformer.
// "fsck.ext4" leaves with DiskReader. "git-credential-store" leaves with Secret.
std::uint32_t program_flags(std::string_view name) {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::uint32_t>();
    auto add = [t](std::uint32_t flag, std::initializer_list<std::string_view> names) {
      // Flags are ORed in, so a name listed under several groups keeps all of them. xargs is a
      // wrapper and a transformer; openssl is network and transformer; lsblk is a no-arguments
      // program and a disk reader.
      for (auto n : names) (*t)[n] |= flag;
    };
    add(kProgramPosixShell, {"sh", "bash", "zsh", "dash", "ksh", "mksh", "pdksh", "fish", "csh", "tcsh", "ash", "yash",
                       "posh", "rbash", "oksh", "loksh"});
    add(kProgramPowershell, {"pwsh", "powershell", "pwsh-preview"});
    add(kProgramInterpreter, {"perl", "ruby", "node", "nodejs", "deno", "bun", "php", "lua", "luajit",
                                          "rscript", "tclsh", "jruby", "pypy", "pypy3"});
    // "." is the shell's short spelling of source.
    add(kProgramScriptTaker, {"eval", "source", ".", "osascript", "iex", "invoke-expression"});
    add(kProgramDownloader, {"curl", "wget", "wget2", "iwr", "invoke-webrequest", "irm", "invoke-restmethod", "aria2c",
                       "http", "https", "xh", "xhs", "curlie", "fetch", "lwp-request", "lwp-download"});
    add(kProgramNetwork, {"nc", "ncat", "netcat", "socat", "telnet", "ssh", "rsh", "dig", "nslookup", "host", "kdig",
                       "drill", "websocat", "openssl"});
    add(kProgramTransformer, {"base64", "base32", "basenc", "xxd", "od", "hexdump", "rev", "tr", "sed", "gsed", "awk", "gawk",
                    "mawk", "nawk", "cut", "paste", "fold", "fmt", "tac", "sort", "uniq", "head", "tail", "grep",
                    "egrep", "fgrep", "rg", "expand", "unexpand", "iconv", "uudecode", "uuencode", "openssl",
                    "gunzip", "gzip", "zcat", "gzcat", "bzip2", "bunzip2", "bzcat", "xz", "unxz", "xzcat", "lzma",
                    "unlzma", "lzcat", "zstd", "unzstd", "zstdcat", "lz4", "lz4cat", "brotli", "compress",
                    "uncompress", "unzip", "7z", "7za", "gpg", "gpg2", "age", "jq", "yq", "column", "nl", "pr",
                    "shuf", "strings", "dd", "recode", "dos2unix", "unix2dos", "envsubst", "m4", "cpp", "rot13",
                    "caesar", "perl", "ruby", "node", "nodejs", "php", "xargs", "printf"});
    add(kProgramWrapper, {"sudo",      "doas",       "env",        "command",    "builtin",     "exec",     "nohup",
                       "nice",      "time",       "timeout",    "gtimeout",   "stdbuf",      "caffeinate", "arch",
                       "noglob",    "nocorrect",  "xargs",      "-",          "setsid",      "ionice",   "chronic",
                       "flock",     "taskset",    "chrt",       "numactl",    "unbuffer",    "nocache",  "eatmydata",
                       "fakeroot",  "firejail",   "torsocks",   "proxychains", "proxychains4", "catchsegv",
                       "strace",    "ltrace",     "valgrind",   "faketime",   "cpulimit",    "prlimit",  "setpriv",
                       "nsenter",   "unshare",    "chroot",     "pkexec",     "busybox",     "toybox",   "systemd-run",
                       "dbus-launch", "dbus-run-session", "xvfb-run", "setarch", "linux32", "linux64", "coproc",
                       "systemd-inhibit", "ssh-agent", "sem"});
    add(kProgramNoArguments,
        {"echo",     "printf",   "print",    "man",       "which",    "whereis",  "type",     "whatis",   "apropos",
         "help",     "info",     "grep",     "egrep",     "fgrep",    "rg",       "ag",       "ack",      "ls",
         "cat",      "less",     "more",     "head",      "tail",     "wc",       "mkdir",    "rmdir",    "touch",
         "cp",       "mv",       "ln",       "chmod",     "chown",    "chgrp",    "stat",     "file",     "du",
         "df",       "diff",     "cmp",      "tar",       "zip",      "unzip",    "gzip",     "gunzip",   "date",
         "sleep",    "true",     "false",    "test",      "[",        "[[",       "pwd",      "basename", "dirname",
         "realpath", "readlink", "jq",       "yq",        "tee",      "sort",     "uniq",     "cut",      "tr",
         "column",   "base64",   "xxd",      "md5sum",    "sha1sum",  "sha256sum", "sha512sum", "ps",     "kill",
         "pkill",    "pgrep",    "killall",  "uname",     "id",       "whoami",   "hostname", "printenv", "export",
         "local",    "readonly", "unset",    "alias",    "unalias",  "set",      "shift",
         "return",   "exit",     "break",     "continue", "wait",     "jobs",     "fg",       "bg",
         "history",  "hash",     "umask",    "ulimit",    "getopts",  "let",      "notify-send", "xdg-open", "open",
         "journalctl", "ssh",    "scp",      "sftp",      "curl",     "wget",     "apt",      "apt-get",  "apt-cache",
         "dpkg",     "brew",     "pip",      "pip3",      "code",     "vim",      "vi",       "nano",     "emacs",
         "cd",       "pushd",    "popd",     "mktemp",    "seq",      "yes",      "nproc",    "free",     "uptime",
         "lsof",     "netstat",  "ss",       "ip",        "ping",     "traceroute", "tree",   "locate",   "tput",
         "clear",    "stty",     "ssh-keygen", "ssh-add", "xclip",    "xsel",     "wl-copy",  "wl-paste", "lsblk",
         "blkid",    "mount",    "umount",   "git"});
    add(kProgramDiskTool, {"sgdisk", "gdisk", "cgdisk", "sfdisk", "fdisk", "cfdisk", "parted", "gpt", "wipefs", "cryptsetup",
                    "mdadm", "nvme", "zpool", "flashrom", "bmaptool"});
    add(kProgramDiskReader, {"lsblk", "blkid", "df", "findmnt", "mount", "umount", "udisksctl", "file", "stat", "ls",
                    "smartctl", "udevadm", "eject", "dumpe2fs", "xfs_info", "cmp", "md5sum", "sha1sum", "sha224sum",
                    "sha256sum", "sha384sum", "sha512sum", "b2sum", "cksum", "sum", "od", "hexdump", "hd", "head",
                    "tail", "cat", "less", "more", "strings", "partprobe", "blockdev", "pv", "echo", "printf", "grep",
                    "test", "[", "[[", "readlink", "realpath", "basename", "dirname", "fsck", "e2fsck", "losetup",
                    "pvs", "pvdisplay", "lvs", "lvdisplay", "vgs", "vgdisplay", "btrfs", "dd", "wipefs",
                    "lsof", "fuser", "debugfs", "isosize", "sync", "swapoff", "swapon", "smartctl", "ddrescueview"});
    add(kProgramDiskWriter, {"blkdiscard", "mkswap", "mke2fs", "mkntfs", "mkdosfs", "mkexfatfs", "sg_format",
                              "zerofree", "pvcreate", "pvremove", "sgdisk", "gpt", "sfdisk", "fdisk", "gdisk", "cfdisk",
                              "cgdisk", "parted", "wipefs", "badblocks", "cryptsetup", "mdadm", "nvme", "zpool",
                              "flashrom", "bmaptool", "lvremove", "vgremove"});
    add(kProgramMachine, {"shutdown", "reboot", "halt", "poweroff", "telinit", "init", "systemctl", "loginctl",
                              "kexec", "gnome-session-quit", "xfce4-session-logout", "pm-suspend", "pm-hibernate",
                              "pm-suspend-hybrid", "zzz", "systemd-sleep", "rtcwake", "dbus-send", "gdbus", "busctl",
                              "qdbus", "qdbus6", "dbus", "runit-init", "openrc-shutdown", "lxqt-leave",
                              "cinnamon-session-quit"});
    add(kProgramSecret, {"gh", "git", "secret-tool", "gpg", "gpg2", "aws", "gcloud", "az", "op", "bw", "pass",
                              "kwallet-query", "lpass", "keyring", "kubectl"});
    return t;
  }();
  auto it = table->find(name);
  std::uint32_t flags = it == table->end() ? 0 : it->second;
  // The name rules run after the table lookup and add to its flags, so a name that is in the table
  // and also matches a rule carries both.
  if (is_python(name)) flags |= kProgramInterpreter | kProgramTransformer;
  if (name.starts_with("git-credential-") || name.starts_with("docker-credential-")) flags |= kProgramSecret;
  if (name.starts_with("fsck.")) flags |= kProgramDiskReader;
  return flags;
}

// Gives the part after the last slash, lowercased: "/usr/bin/Bash" gives "bash". Any
// "/proc/.../exe" path gives "sh", before any other step.
std::string program_name(const ShellWord& word) {
  std::string_view text = word.text;
  // The running program's own file: a shell runs itself again.
  if (text.starts_with("/proc/") && text.ends_with("/exe")) return "sh";
  // The slash must have something after it. For a word ending in "/" the whole text is kept and
  // lowercased, so "tools/" stays "tools/".
  if (auto slash = text.rfind('/'); slash != std::string_view::npos && slash + 1 < text.size())
    text.remove_prefix(slash + 1);
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return unicode_lower(text);
  return lower(text);
}

bool is_posix_shell(std::string_view name) {
  return (program_flags(name) & kProgramPosixShell) != 0;
}

bool is_powershell(std::string_view name) { return (program_flags(name) & kProgramPowershell) != 0; }

bool is_interpreter(std::string_view name) {
  return (program_flags(name) & kProgramInterpreter) != 0;
}

// True for any of four groups, so "eval", "source", "osascript" and every python name (through the
// interpreter flag) count alongside the shells.
bool is_shell_like(std::string_view name) {
  return (program_flags(name) &
          (kProgramPosixShell | kProgramPowershell | kProgramInterpreter | kProgramScriptTaker)) != 0;
}

bool is_downloader(std::string_view name) {
  return (program_flags(name) & kProgramDownloader) != 0;
}

bool is_network_program(std::string_view name) {
  return (program_flags(name) & kProgramNetwork) != 0;
}

// Flagged names count whatever their words say. tar counts only when its output is the files'
// contents: "tar -xOf a.tar" holds 'O' in a cluster. "--to-stdout" counts too, as do abbreviations
// of it that tar accepts.
bool is_transformer(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  if ((program_flags(name) & kProgramTransformer) != 0)
    return true;
  // tar prints the files it unpacks with -O; otherwise it lists them.
  return name == "tar" && (has_short_option(words, p, 'O') || has_option(words, p, {"--to-stdout"}));
}

bool is_wrapper(std::string_view name) {
  return (program_flags(name) & kProgramWrapper) != 0;
}

// Tells whether a wrapper's option takes the next word as its value. Both must match exactly:
// ("sudo", "-u") is true and ("sudo", "-i") is false. Attached forms such as "-uroot" or
// "--user=root" never match. The fixed table is tried first, then the rules per wrapper below it.
bool wrapper_option_takes_value(std::string_view wrapper, std::string_view option) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 58> kValued = {{
      {"sudo", "-u"},    {"sudo", "-g"},    {"sudo", "-h"},     {"sudo", "-p"},     {"sudo", "-C"},
      {"sudo", "-D"},    {"sudo", "-r"},    {"sudo", "-t"},     {"sudo", "-U"},     {"sudo", "-T"},
      {"doas", "-u"},    {"doas", "-C"},    {"env", "-u"},      {"env", "-C"},      {"env", "-P"},
      {"exec", "-a"},    {"nice", "-n"},    {"xargs", "-I"},    {"xargs", "-L"},    {"xargs", "-n"},
      {"xargs", "-P"},   {"xargs", "-s"},   {"xargs", "-E"},    {"xargs", "-J"},    {"xargs", "-d"},
      {"xargs", "-a"},   {"xargs", "-R"},   {"xargs", "-S"},    {"caffeinate", "-t"}, {"caffeinate", "-w"},
      {"stdbuf", "-i"},  {"stdbuf", "-o"},  {"stdbuf", "-e"},   {"arch", "-e"},     {"timeout", "-s"},
      {"timeout", "-k"}, {"ionice", "-c"},  {"ionice", "-n"},   {"ionice", "-p"},   {"flock", "-w"},
      {"flock", "-E"},   {"chrt", "-T"},    {"chrt", "-P"},     {"chrt", "-D"},     {"strace", "-o"},
      {"strace", "-e"},  {"strace", "-p"},  {"strace", "-s"},   {"strace", "-u"},   {"ltrace", "-o"},
      {"ltrace", "-e"},  {"ltrace", "-p"},  {"ltrace", "-s"},   {"ltrace", "-u"},   {"cpulimit", "-l"},
      {"cpulimit", "-p"}, {"pkexec", "--user"}, {"fakeroot", "-s"},
  }};
  for (const auto& [w, o] : kValued)
    if (w == wrapper && o == option) return true;
  return (wrapper == "fakeroot" && (option == "-i" || option == "-l")) ||
         (wrapper == "systemd-run" && (option == "-p" || option == "-E" || option == "-M" || option == "-H")) ||
         (wrapper == "nsenter" && (option == "-t" || option == "-S" || option == "-G")) ||
         (wrapper == "numactl" && (option == "-C" || option == "-N" || option == "-m" || option == "-p" ||
                                   option == "-i" || option == "-P")) ||
         (wrapper == "xvfb-run" && (option == "-n" || option == "-s" || option == "-f" || option == "-e" ||
                                    option == "-p" || option == "-l")) ||
         (wrapper == "proxychains" && option == "-f") || (wrapper == "proxychains4" && option == "-f") ||
         (wrapper == "ssh-agent" && (option == "-a" || option == "-E" || option == "-t" || option == "-P")) ||
         (wrapper == "systemd-inhibit" && (option == "--what" || option == "--who" || option == "--why" ||
                                           option == "--mode"));
}

bool runs_no_arguments(std::string_view name) { return (program_flags(name) & kProgramNoArguments) != 0; }

// A "/dev/" path counts in two ways. The first is a name under mapper/, disk/, block/ or md/, with
// something after the folder. The second is a known prefix followed by a letter (for the
// sd/hd/vd/xvd group) or by a digit (for the rest). /dev/sda1 counts through 's','d','a';
// /dev/nvme0n1 counts through '0'. /dev/sd, /dev/nvme-fabrics and /dev/fd/3 do not count.
// /dev/disk2 counts through its prefix.
bool is_disk_device(std::string_view path) {
  if (!path.starts_with("/dev/")) return false;
  path.remove_prefix(5);
  struct Prefix {
    std::string_view text;
    bool letter;  // followed by a letter (sda), else by a digit (nvme0)
  };
  static constexpr std::array<Prefix, 20> kPrefixes = {{
      {"sd", true},     {"hd", true},    {"vd", true},     {"xvd", true},      {"nvme", false},
      {"mmcblk", false}, {"disk", false}, {"rdisk", false}, {"md", false},      {"dm-", false},
      {"loop", false},  {"sr", false},   {"nbd", false},   {"zd", false},      {"rbd", false},
      {"bcache", false}, {"mtdblock", false}, {"ubiblock", false}, {"fd", false}, {"emmc", false},
  }};
  // "/dev/mapper/" alone has nothing after the folder and fails here. It then fails the prefixes
  // as well, since "mapper" is none of them.
  for (std::string_view folder : {"mapper/", "disk/", "block/", "md/"})
    if (path.starts_with(folder) && path.size() > folder.size()) return true;
  for (const auto& prefix : kPrefixes) {
    if (!path.starts_with(prefix.text) || path.size() == prefix.text.size()) continue;
    const char c = path[prefix.text.size()];
    if (prefix.letter ? (c >= 'a' && c <= 'z') : (c >= '0' && c <= '9')) return true;
  }
  return false;
}

// The order matters. wipefs and sgdisk are flagged as disk tools and also as disk readers. Asking
// writes_disks first means "wipefs -a /dev/sda" is not taken as read-only just because of its
// reader flag. xxd, badblocks and hdparm are handled by their options. Any other name is false.
bool reads_disks_only(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  const std::uint32_t flags = program_flags(name);
  // The disk tools, when they only print.
  if ((flags & kProgramDiskTool) != 0) return !writes_disks(name, words, p);
  if ((flags & kProgramDiskReader) != 0) return true;
  if (name == "xxd") return !has_short_option(words, p, 'r') && !has_option(words, p, {"-revert"});
  if (name == "badblocks") return !has_short_option(words, p, 'w') && !has_short_option(words, p, 'n');
  if (name == "hdparm")
    return !std::any_of(words.begin() + static_cast<std::ptrdiff_t>(p) + 1, words.end(), [](const ShellWord& w) {
      return w.text.starts_with("--security-erase") || w.text.starts_with("--trim-sector") ||
             w.text.starts_with("--write-sector") || w.text.starts_with("--make-bad-sector") ||
             w.text.starts_with("--dco-restore") || w.text.starts_with("--security-set-pass") ||
             w.text == "--fwdownload" || w.text.starts_with("--fwdownload");
    });
  return false;
}

// Only names flagged as disk writers can write. The first group writes whenever it runs. The rest
// are decided by their subcommand or options, each branch listing the uses that only read or
// print. args holds the operands as written.
bool writes_disks(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  if ((program_flags(name) & kProgramDiskWriter) == 0) return false;
  auto args = operands(words, p);
  // True when every option word, cut at '=', is in the allowed list; a command with no options is
  // true. "sgdisk -p /dev/sda" is read-only. "sgdisk -Z /dev/sda" writes, and so does "sgdisk -pv
  // /dev/sda", because the cluster is not a listed word.
  auto only_options = [&](std::initializer_list<std::string_view> allowed) {
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      if (!is_option(words[i])) continue;
      std::string_view t = words[i].text;
      if (auto eq = t.find('='); eq != std::string_view::npos) t = t.substr(0, eq);
      if (!one_of(t, allowed)) return false;
    }
    return true;
  };
  if (name == "blkdiscard" || name == "mkswap" || name == "mke2fs" || name == "mkntfs" || name == "mkdosfs" ||
      name == "mkexfatfs" || name == "sg_format" || name == "zerofree" || name == "pvcreate" || name == "pvremove")
    return true;
  if (name == "sgdisk")
    return !only_options({"-p", "--print", "-i", "--info", "-v", "--verify", "-O", "--print-mbr", "-P", "--pretend",
                          "-V", "--version", "-?", "--help", "--usage", "-D", "--display-alignment"});
  // The first operand that does not start with '-' is the subcommand, and only "show" reads. "gpt
  // show disk0" is false, "gpt destroy disk0" is true, and no subcommand is false.
  if (name == "gpt") {
    for (auto a : args)
      if (!a.starts_with('-')) return a != "show";
    return false;
  }
  // Any one of the listed print/list options makes sfdisk read-only. Without one, as in "sfdisk
  // /dev/sda < layout", it counts as writing.
  if (name == "sfdisk")
    return !has_option(words, p, {"-l", "--list", "-d", "--dump", "-J", "--json", "-s", "--show-size", "-V",
                                   "--verify", "-g", "--show-geometry", "-v", "--version", "-h", "--help", "-F",
                                   "--list-free", "-T", "--list-types"});
  // Any call without a list, version or help option counts as writing.
  if (name == "fdisk" || name == "gdisk" || name == "cfdisk" || name == "cgdisk")
    return !has_option(words, p, {"-l", "--list", "-v", "--version", "-h", "--help", "-V"});
  // Trace: "parted /dev/sda unit MB print" skips "unit", then "MB" (its name), then "print", and
  // is false. "parted /dev/sda align-check opt 1" skips the two words after align-check. "parted
  // /dev/sda mklabel gpt" is true at "mklabel". "parted -s /dev/sda" has a single operand and is
  // true.
  if (name == "parted") {
    if (has_option(words, p, {"-l", "--list", "-v", "--version", "-h", "--help"})) return false;
    // parted DEVICE [command ...]: only printing commands leave the disk as it is; with no
    // command it reads its commands from its input.
    if (args.size() < 2) return true;
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::string command = lower(args[i]);
      if (one_of(command, {"print", "p", "unit", "help", "version", "align-check", "quit"})) continue;
      if (i > 1 && lower(args[i - 1]) == "unit") continue;  // the unit's name
      if (i > 1 && lower(args[i - 1]) == "align-check") continue;
      if (i > 2 && lower(args[i - 2]) == "align-check") continue;
      return true;
    }
    return false;
  }
  // Erases only with -a/--all or -o/--offset. The short check also catches clusters such as "-af";
  // without these options wipefs counts as not writing.
  if (name == "wipefs") return has_option(words, p, {"-a", "--all", "-o", "--offset"}) || has_short_option(words, p, 'a');
  if (name == "badblocks") return has_short_option(words, p, 'w') || has_short_option(words, p, 'n');
  // The action is the first operand, folded to lowercase: "luksFormat" matches "luksformat".
  // Actions such as open or status leave the disk as it is.
  if (name == "cryptsetup")
    return !args.empty() && one_of(lower(args[0]), {"luksformat", "erase", "lukserase", "reencrypt", "luksremovekey",
                                                    "lukskillslot", "convert", "resize", "repair"});
  if (name == "mdadm")
    return has_option(words, p, {"--zero-superblock", "--create", "-C", "--build", "-B", "--grow", "-G"});
  // The first operand is the nvme subcommand, folded to lowercase. Only the listed erasing or
  // writing subcommands count.
  if (name == "nvme")
    return !args.empty() && one_of(lower(args[0]), {"format", "sanitize", "write", "write-zeroes", "write-uncor",
                                                    "dsm", "delete-ns", "fw-download", "fw-commit"});
  if (name == "zpool") return !args.empty() && one_of(lower(args[0]), {"create", "destroy", "labelclear", "add"});
  if (name == "flashrom")
    return has_option(words, p, {"-w", "--write", "-E", "--erase"});
  // Unlike the other subcommand checks, this one is not case-folded.
  if (name == "bmaptool") return !args.empty() && args[0] == "copy";
  if (name == "lvremove" || name == "vgremove") return true;
  return false;
}

// Gives the index of the word that tells systemctl, loginctl, telinit, init or runit-init what to
// do: the first operand. "systemctl --no-block reboot" gives the index of "reboot", and "telinit
// 0" that of "0". There is no index for systemctl --user or when no operand follows.
std::optional<std::size_t> machine_verb(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  if (!in_set(name, NAME_SET({"systemctl", "loginctl", "telinit", "init", "runit-init"}))) return std::nullopt;
  if (name == "systemctl" && has_option(words, p, {"--user"})) return std::nullopt;
  auto at = operand_indexes(name, words, p);
  if (at.empty()) return std::nullopt;
  return at.front();
}

// Gives kStopReason, kSleepReason or nothing. shutdown, reboot, halt and poweroff stop whatever
// their words. The other programs are decided by their operands or options. args holds the
// operands as written; each branch folds case where it compares.
std::optional<std::string_view> machine_reason(std::string_view name, std::span<const ShellWord> words,
                                               std::size_t p) {
  if ((program_flags(name) & kProgramMachine) == 0) return std::nullopt;
  std::vector<std::string_view> args;
  for (std::size_t i : operand_indexes(name, words, p)) args.push_back(words[i].text);
  if (in_set(name, NAME_SET({"shutdown", "reboot", "halt", "poweroff"}))) return kStopReason;
  if (name == "telinit" || name == "init" || name == "runit-init") {
    // Only runlevels 0 and 6 count: "telinit 0" stops, "telinit 3" gives nothing.
    if (!args.empty() && (args[0] == "0" || args[0] == "6")) return kStopReason;
    return std::nullopt;
  }
  if (name == "openrc-shutdown")
    return has_option(words, p, {"-p", "--poweroff", "-r", "--reboot", "-H", "--halt", "-k", "--kexec"}) ||
                   has_short_option(words, p, 'p') || has_short_option(words, p, 'r') || has_short_option(words, p, 'H')
               ? std::optional(kStopReason)
               : std::nullopt;
  if (name == "lxqt-leave" || name == "cinnamon-session-quit")
    return has_option(words, p, {"--shutdown", "--reboot", "--power-off"}) ? std::optional(kStopReason) : std::nullopt;
  if (name == "systemctl" || name == "loginctl") {
    // The person's own service manager stops only their session's services.
    if (name == "systemctl" && has_option(words, p, {"--user"})) return std::nullopt;
    // The first operand is the verb. For start and isolate, every later operand is also checked as
    // a target, so "systemctl start foo.service reboot.target" stops. Any other verb ends the loop
    // after its own check.
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string verb = lower(args[i]);
      // The system's manager told to exit powers the machine off (outside a container).
      if (one_of(verb, {"poweroff", "reboot", "halt", "kexec", "soft-reboot"}) || (name == "systemctl" && verb == "exit"))
        return kStopReason;
      if (one_of(verb, {"suspend", "hibernate", "hybrid-sleep", "suspend-then-hibernate", "sleep"})) return kSleepReason;
      if ((verb == "isolate" || verb == "start") && i + 1 < args.size()) {
        for (std::size_t k = i + 1; k < args.size(); ++k) {
          std::string target = lower(args[k]);
          // Case is folded and a ".target" suffix (7 characters) is cut, so "Reboot.target"
          // matches "reboot".
          if (target.ends_with(".target")) target.resize(target.size() - 7);
          // ctrl-alt-del, runlevel0 and runlevel6 are other names of reboot and poweroff;
          // exit powers off.
          if (one_of(target, {"poweroff", "reboot", "halt", "kexec", "soft-reboot", "ctrl-alt-del", "runlevel0",
                              "runlevel6", "exit"}))
            return kStopReason;
          if (one_of(target, {"suspend", "hibernate", "hybrid-sleep", "suspend-then-hibernate", "sleep"}))
            return kSleepReason;
        }
      }
      // Only the first word is the verb ("systemctl status reboot.target" reads a status).
      if (verb != "isolate" && verb != "start") break;
    }
    return std::nullopt;
  }
  if (name == "kexec") return has_option(words, p, {"-e", "--exec"}) ? std::optional(kStopReason) : std::nullopt;
  if (name == "gnome-session-quit")
    return has_option(words, p, {"--power-off", "--reboot"}) ? std::optional(kStopReason) : std::nullopt;
  if (name == "xfce4-session-logout") {
    if (has_option(words, p, {"--halt", "--reboot", "-h", "-r"})) return kStopReason;
    if (has_option(words, p, {"--suspend", "--hibernate", "--hybrid-sleep", "-s", "-i"})) return kSleepReason;
    return std::nullopt;
  }
  if (in_set(name, NAME_SET({"pm-suspend", "pm-hibernate", "pm-suspend-hybrid", "zzz", "systemd-sleep"}))) return kSleepReason;
  // The first mode given decides. "rtcwake -m off -s 60" stops. "-mmem" and "--mode=disk" sleep. A
  // mode outside both lists (such as "no" or "show") gives nothing. With no mode at all the result
  // is sleep.
  if (name == "rtcwake") {
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      std::string_view t = words[i].text;
      std::string_view mode;
      if ((t == "-m" || t == "--mode") && i + 1 < words.size()) mode = words[i + 1].text;
      if (t.starts_with("--mode=")) mode = t.substr(7);
      if (t.starts_with("-m") && t.size() > 2) mode = t.substr(2);
      if (mode.empty()) continue;
      if (mode == "off") return kStopReason;
      if (one_of(mode, {"mem", "disk", "standby", "freeze"})) return kSleepReason;
      return std::nullopt;
    }
    return kSleepReason;  // standby unless told otherwise
  }
  // Each word is cut to the part after its last dot and compared without case.
  // "org.freedesktop.login1.Manager.PowerOff" gives "poweroff" and stops. Words are read in order
  // and the first match wins.
  if (in_set(name, NAME_SET({"dbus-send", "gdbus", "busctl", "qdbus", "qdbus6", "dbus"}))) {
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      std::string_view t = words[i].text;
      if (auto dot = t.rfind('.'); dot != std::string_view::npos) t.remove_prefix(dot + 1);
      std::string method = lower(t);
      if (one_of(method, {"poweroff", "reboot", "halt", "rebootwithflags", "poweroffwithflags", "requestshutdown",
                          "requestreboot", "shutdown", "logoutandshutdown", "logoutandreboot", "promptshutdown",
                          "promptreboot"}))
        return kStopReason;
      // A session manager told to log out and then restart or halt (KDE's ksmserver: logout
      // confirm type mode, where type 1 restarts and 2 halts).
      if (method == "logout") {
        // Takes the words after "logout" as its numbers. A "type:" prefix is cut ("int32:2" gives
        // "2"), and words made only of 'i' and 'u' (a signature such as "iii") are skipped.
        std::vector<const ShellWord*> numbers;
        for (std::size_t k = i + 1; k < words.size(); ++k) {
          std::string_view a = words[k].text;
          if (auto colon = a.find(':'); colon != std::string_view::npos) a.remove_prefix(colon + 1);  // int32:2
          if (!a.empty() && a.find_first_not_of("iu") == std::string_view::npos) continue;       // busctl's "iii"
          numbers.push_back(&words[k]);
        }
        // The second number is the type. "qdbus org.kde.ksmserver /KSMServer logout 0 2 0" gives
        // numbers 0, 2, 0 and stops. A type that is not all digits, such as "$T", also stops
        // because it can't be read. Type 0 lets the scan go on.
        if (numbers.size() >= 2) {
          std::string_view type = numbers[1]->text;
          if (auto colon = type.find(':'); colon != std::string_view::npos) type.remove_prefix(colon + 1);
          if (type == "1" || type == "2" || type.find_first_not_of("0123456789") != std::string_view::npos)
            return kStopReason;
        }
      }
      if (one_of(method, {"suspend", "hibernate", "hybridsleep", "suspendthenhibernate", "suspendwithflags",
                          "hibernatewithflags"}))
        return kSleepReason;
    }
  }
  return std::nullopt;
}

// Compares the text exactly, so a path matches only as spelled here.
std::optional<std::string_view> machine_file_reason(std::string_view path) {
  if (path == "/proc/sysrq-trigger") return kStopReason;
  if (path == "/sys/power/state") return kSleepReason;
  if (path == "/sys/fs/selinux/enforce") return kProtectionsReason;
  return std::nullopt;
}

// Operands are lowercased first: "setenforce Permissive" matches. aa-teardown always counts.
// systemctl needs a stopping verb first and the apparmor unit in any later operand: "systemctl
// stop apparmor.service" is true, "systemctl status apparmor" is false. service, invoke-rc.d,
// rc-service and sv are read as unit, then verb.
bool turns_off_protections(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  if (!in_set(name, NAME_SET({"setenforce", "aa-teardown", "ufw", "systemctl", "service", "invoke-rc.d", "apparmor",
                              "rc-service", "sv"})))
    return false;
  std::vector<std::string> args;
  for (std::size_t i : operand_indexes(name, words, p)) args.push_back(lower(words[i].text));
  // A missing operand reads as empty text, so short commands fall through the comparisons without
  // going past args.
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (name == "setenforce") return arg(0) == "0" || arg(0) == "permissive";
  if (name == "aa-teardown") return true;
  if (name == "ufw") return arg(0) == "disable";
  auto apparmor = [](std::string unit) {
    if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
    return unit == "apparmor";
  };
  auto stops = [](std::string_view verb) { return one_of(verb, {"stop", "disable", "mask", "kill", "teardown"}); };
  if (name == "systemctl") {
    if (!stops(arg(0))) return false;
    for (std::size_t i = 1; i < args.size(); ++i)
      if (apparmor(args[i])) return true;
    return false;
  }
  // service apparmor stop, invoke-rc.d apparmor stop, /etc/init.d/apparmor teardown, ...
  if (name == "apparmor") return stops(arg(0));
  return apparmor(arg(0)) && stops(arg(1));
}

// Only secret-flagged names can print. Operands are read through arg, which lowercases them and
// gives empty text when one is missing. Each program has its own printing subcommands. For pass,
// any first operand outside its managing subcommands counts as a shown entry, so "pass email/work"
// is true, "pass ls" is false, and pass with no operands is false.
bool prints_saved_secret(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  if ((program_flags(name) & kProgramSecret) == 0) return false;
  auto args = operands(words, p);
  auto arg = [&](std::size_t i) { return i < args.size() ? lower(args[i]) : std::string(); };
  if (name == "gh") {
    return arg(0) == "auth" && (arg(1) == "token" || (arg(1) == "status" && (has_option(words, p, {"--show-token"}) ||
                                                                            has_short_option(words, p, 't'))));
  }
  if (name == "git") {
    // git's own options before its subcommand: -C <path>, -c <name=value>, --git-dir=...
    std::size_t i = p + 1;
    // Steps over git's own options. -C and -c take the next word as their value; "--git-dir=x" is
    // one word. "git -c a=b credential fill" reaches "credential" at the fourth word.
    while (i < words.size() && is_option(words[i])) {
      const std::string& t = words[i].text;
      i += (t == "-C" || t == "-c") ? 2 : 1;
    }
    // Options that run to the end leave no subcommand, so nothing is printed.
    if (i >= words.size()) return false;
    const std::string sub = lower(words[i].text);
    const std::string verb = i + 1 < words.size() ? lower(words[i + 1].text) : std::string();
    if (sub == "credential") return verb == "fill" || verb == "get";
    return sub.starts_with("credential-") && verb == "get";
  }
  if (name.starts_with("git-credential-") || name.starts_with("docker-credential-")) return arg(0) == "get";
  if (name == "secret-tool") return arg(0) == "lookup" || arg(0) == "search";
  if (name == "gpg" || name == "gpg2") {
    for (std::size_t i = p + 1; i < words.size(); ++i)
      if (words[i].text.starts_with("--export-secret")) return true;
    return false;
  }
  if (name == "aws") {
    if (arg(0) != "configure") return false;
    if (arg(1) == "export-credentials") return true;
    // The key is the third operand, lowercased. "aws configure get aws_secret_access_key" is true
    // through "secret", while "aws configure get region" is false.
    const std::string key = arg(2);
    return arg(1) == "get" && (key.find("secret") != std::string::npos || key.find("token") != std::string::npos ||
                               key.find("access_key") != std::string::npos);
  }
  if (name == "gcloud")
    return arg(0) == "auth" && (arg(1) == "print-access-token" || arg(1) == "print-identity-token" ||
                                (arg(1) == "application-default" && arg(2) == "print-access-token"));
  if (name == "az") return arg(0) == "account" && arg(1) == "get-access-token";
  if (name == "op") return arg(0) == "read" || (arg(0) == "item" && arg(1) == "get");
  if (name == "bw") return arg(0) == "get";
  if (name == "pass") {
    if (args.empty()) return false;
    return arg(0) == "show" || arg(0) == "grep" ||
           !one_of(arg(0), {"ls", "list", "find", "search", "insert", "add", "edit", "generate", "rm", "remove",
                            "delete", "mv", "rename", "cp", "copy", "git", "help", "version", "init"});
  }
  if (name == "kwallet-query") return has_option(words, p, {"-r", "--read-password"});
  if (name == "lpass") return arg(0) == "show";
  if (name == "keyring") return arg(0) == "get";
  // Needs all three: "kubectl config view" without --raw gives false.
  if (name == "kubectl") return arg(0) == "config" && arg(1) == "view" && has_option(words, p, {"--raw"});
  return false;
}

}  // namespace orv::computer::safety
