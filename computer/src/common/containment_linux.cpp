// Linux: process groups read from /proc, control groups from the pids hierarchy.
#include "common/containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "orv/unicode_text.h"
#include "common/read_file.h"
#include "orv/text.h"

namespace orv::containment {
namespace {

// Kernel tables read whole: a control group's process list holds at most a few million ids.
constexpr std::size_t kMaxKernelFileBytes = 16 * 1024 * 1024;

// Reads a pseudo-file whole; "" when it can't be read or is larger than expected.
std::string read_small_file(const std::filesystem::path& path) {
  return read_file_bounded(path, kMaxKernelFileBytes).value_or(std::string());
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The pieces between separators, empty ones left out.
std::vector<std::string_view> fields_of(std::string_view text, char separator) {
  std::vector<std::string_view> fields = collect_split(text, separator);
  std::erase_if(fields, [](std::string_view f) { return f.empty(); });
  return fields;
}

bool has_word(std::string_view list, std::string_view word, char separator) {
  for (std::string_view item : fields_of(list, separator))
    if (trim_white_space(item) == word) return true;
  return false;
}

// The state and process group of /proc/<pid>/stat: "pid (comm) S ppid pgrp ...". The command
// name may hold anything, so the fields are read after its last ')'.
struct StatFields {
  char state = 0;
  pid_t pgrp = 0;
};

std::optional<StatFields> read_stat(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 512> buf;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf.data(), static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = fields_of(text.substr(close + 1), ' ');
  if (fields.size() < 3 || fields[0].size() != 1) return std::nullopt;
  auto pgrp = parse_pid(fields[2]);
  if (!pgrp) return std::nullopt;
  return StatFields{fields[0][0], *pgrp};
}

// Mount points in mountinfo write a space, tab, line feed or backslash as \ and three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Where this process's groups can be made: the folder of its own group in the hierarchy with
// the pids controller, and that group's path as /proc/<pid>/cgroup names it.
struct Parent {
  std::filesystem::path folder;
  std::string relative;
};

std::optional<std::filesystem::path> folder_of(std::string_view relative, bool v2, std::string_view controller) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto before = fields_of(std::string_view(line).substr(0, dash), ' ');
    auto after = fields_of(std::string_view(line).substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    if (v2 ? after[0] != "cgroup2" : (after[0] != "cgroup" || !has_word(after[2], controller, ','))) continue;
    const std::string root = unescape_mount_field(before[3]);
    const std::string mount_point = unescape_mount_field(before[4]);
    if (root == "/") return std::filesystem::path(mount_point + std::string(relative == "/" ? "" : relative));
    if (relative == root) return std::filesystem::path(mount_point);
    if (relative.starts_with(root + "/")) return std::filesystem::path(mount_point + std::string(relative.substr(root.size())));
    return std::nullopt;  // this process's group is outside what is mounted
  }
  return std::nullopt;
}

std::optional<Parent> find_parent() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::optional<Parent> v1;
  while (std::getline(groups, line)) {
    // hierarchy-id:controllers:path
    auto first = line.find(':');
    auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view id = std::string_view(line).substr(0, first);
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string relative = line.substr(second + 1);
    if (relative.empty() || relative[0] != '/') continue;
    if (id == "0" && controllers.empty()) {
      // cgroup v2: usable only when the controller is already handed down here (a process may
      // live in a group whose children get controllers only at the root, or where the group
      // was set up so); enabling it would touch every sibling, so it is never done.
      auto folder = folder_of(relative, true, "pids");
      if (folder && has_word(read_small_file(*folder / "cgroup.subtree_control"), "pids", ' ') &&
          ::access(folder->c_str(), W_OK) == 0 && ::access((*folder / "cgroup.procs").c_str(), W_OK) == 0) {
        return Parent{*folder, relative};
      }
    } else if (has_word(controllers, "pids", ',')) {
      auto folder = folder_of(relative, false, "pids");
      if (folder && ::access(folder->c_str(), W_OK) == 0) v1 = Parent{*folder, relative};
    }
  }
  return v1;
}

const std::optional<Parent>& parent() {
  // Looked up once: where this process sits does not change.
  static const auto* found = new std::optional<Parent>(find_parent());
  return *found;
}

// Folders of groups that still held processes when their owner went.
struct Leftovers {
  std::mutex mu;
  std::vector<std::filesystem::path> folders;
};

Leftovers& leftovers() {
  static auto* l = new Leftovers();  // never destroyed: a child may be dropped at exit
  return *l;
}

constexpr std::string_view kGroupPrefix = "orvanta-command-";

void sweep_leftovers() {
  Leftovers& l = leftovers();
  std::lock_guard lock(l.mu);
  std::erase_if(l.folders, [](const std::filesystem::path& p) { return ::rmdir(p.c_str()) == 0 || errno == ENOENT; });
}

// Groups an earlier run of the application left (their commands' background jobs outlived
// it): each is named after the process that made it, and is removed once that process is gone
// and the group is empty (rmdir refuses one that still holds processes).
void sweep_groups_of_ended_owners(const std::filesystem::path& parent_folder) {
  DIR* dir = ::opendir(parent_folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(kGroupPrefix)) continue;
    std::string_view rest = name.substr(kGroupPrefix.size());
    auto owner = parse_pid(rest.substr(0, rest.find('-')));
    if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    (void)::rmdir((parent_folder / std::string(name)).c_str());
  }
  ::closedir(dir);
}

bool write_text(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

bool group_has_live_member(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (!parse_pid(entry->d_name)) continue;
    std::array<char, 64> path;
    fmt::format_to_n(path.data(), path.size() - 1, "/proc/{}/stat\0", entry->d_name);
    auto stat = read_stat(path.data());
    found = stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X';
  }
  ::closedir(proc);
  return found;
}

bool ControlGroup::available() { return parent().has_value(); }

std::unique_ptr<ControlGroup> ControlGroup::create(std::uint32_t task_limit) {
  const auto& where = parent();
  if (!where) return nullptr;
  sweep_groups_of_ended_owners(where->folder);
  sweep_leftovers();
  static std::atomic<std::uint64_t> next{0};
  const std::string name = fmt::format("{}{}-{}", kGroupPrefix, ::getpid(), next++);
  std::filesystem::path folder = where->folder / name;
  if (::mkdir(folder.c_str(), 0755) != 0) return nullptr;
  std::string relative = where->relative == "/" ? "/" + name : where->relative + "/" + name;
  auto group = std::unique_ptr<ControlGroup>(new ControlGroup(folder, std::move(relative)));
  if (!write_text(folder / "pids.max", std::to_string(task_limit))) return nullptr;  // the destructor removes it
  return group;
}

ControlGroup::ControlGroup(std::filesystem::path folder, std::string relative)
    : folder_(std::move(folder)), procs_file_(folder_ / "cgroup.procs"), relative_(std::move(relative)) {}

ControlGroup::~ControlGroup() {
  if (::rmdir(folder_.c_str()) == 0 || errno == ENOENT) return;
  Leftovers& l = leftovers();
  std::lock_guard lock(l.mu);
  l.folders.push_back(folder_);
}

std::vector<pid_t> ControlGroup::members() const {
  std::vector<pid_t> pids;
  std::string text = read_small_file(procs_file_);
  for (std::string_view line : collect_split(text, '\n'))
    if (auto pid = parse_pid(line)) pids.push_back(*pid);
  return pids;
}

void ControlGroup::kill_members() const {
  const std::string own_line_end = ":" + relative_;
  for (pid_t pid : members()) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // gone already (or no pidfds: the process group's kill must do)
    // The pidfd names one process for good; the id it was opened by names it only while that
    // process lives. Still listed in this group now means the pidfd is that member.
    std::string groups = read_small_file(fmt::format("/proc/{}/cgroup", pid));
    bool member = false;
    for (std::string_view line : collect_split(groups, '\n')) member = member || line.ends_with(own_line_end);
    if (member) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
}

}  // namespace orv::containment
