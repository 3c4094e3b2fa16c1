/*
 * Inspects processes through /proc for tests: it finds processes by a marker in their environment,
 * lists their descriptors, sockets, threads, command line and parent, and kills marked ones.
 * Markers from unique_marker() are NAME=value strings; processes_marked() and kill_marked()
 * compare them with whole entries of /proc/<pid>/environ. ScopedEnv sets or clears a variable for
 * a scope and restores the previous state when it is destroyed. Each reader returns an empty or
 * fallback result when a process has gone or cannot be read.
 */
#include "process_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_clock.h"

namespace orv::test {
namespace {

// Reads a /proc file whole with plain system calls (a scan of every process must stay quick
// in a sanitizer build).
std::string read_whole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process that has gone or cannot be read gives an empty string, which callers treat as no
  // data.
  if (fd < 0) return out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool holds_marker(pid_t pid, const std::string& marker) {
  const std::string env = read_whole("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest(env);
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    // Compares whole entries, so the marker "ORV_TEST_MARK=12-3-a" does not match an entry
    // "ORV_TEST_MARK=12-3-ab".
    if (rest.substr(0, end) == marker) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool is_zombie(pid_t pid) {
  const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain ')', so the last ')' is taken, and the
  // state letter is two characters after it.
  auto close = stat.rfind(')');
  // An empty or short stat means the process has gone, and it is treated like a zombie so that it
  // is not reported.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // gone
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is saved before anything changes. A null value unsets the variable.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

std::string unique_marker(std::string_view label) {
  static std::atomic<unsigned> next{0};
  // The pid and the counter keep markers distinct across parallel test processes and within one,
  // for example "ORV_TEST_MARK=4321-0-relay".
  return "ORV_TEST_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(next++) + "-" + std::string(label);
}

std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries of /proc that are not wholly numeric, such as "self".
    if (pid <= 0 || *end != '\0') continue;
    if (holds_marker(static_cast<pid_t>(pid), marker) && !is_zombie(static_cast<pid_t>(pid))) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

namespace {
// Each entry of /proc/<pid>/fd: its number and what its link names.
template <class Visit>
void for_each_descriptor(pid_t pid, Visit visit) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0) continue;
    char target[256];
    ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // readlink does not terminate its output, so n gives the length; a failed readlink gives an
    // empty target.
    visit(static_cast<int>(fd), std::string_view(target, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ::closedir(dir);
}
}  // namespace

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  for_each_descriptor(pid, [&](int fd, std::string_view target) { fds.emplace(fd, target); });
  return fds;
}

::testing::AssertionResult holds_standard_streams_only(pid_t pid, std::chrono::milliseconds within) {
  std::map<int, std::string> held;
  auto standard_only = [&] {
    held = open_descriptors(pid);
    // Requires exactly descriptors 0, 1 and 2, checked again until within runs out; held keeps the
    // last snapshot for the failure message.
    return held.size() == 3 && held.contains(0) && held.contains(1) && held.contains(2);
  };
  if (eventually(standard_only, within)) return ::testing::AssertionSuccess();
  std::string seen;
  for (const auto& [fd, target] : held) seen += fmt::format("{}{} -> {}", seen.empty() ? "" : ", ", fd, target);
  return ::testing::AssertionFailure() << "holds descriptors " << (seen.empty() ? "none" : seen);
}

std::string describe_threads(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto state_of = [](const std::string& stat) {
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  const std::string stat = read_whole(base + "/stat");
  if (stat.empty()) return "gone";
  std::string out = fmt::format("state {}; threads:", state_of(stat));
  DIR* tasks = ::opendir((base + "/task").c_str());
  if (tasks == nullptr) return out + " unreadable";
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = base + "/task/" + entry->d_name;
    std::string name = read_whole(task + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // Where it waits, or for a thread that runs (as one tearing its process down does) the kernel
    // function it runs in, where the system lets that be read.
    std::string where = read_whole(task + "/wchan");
    // A running thread reports "0" or nothing in wchan, so the first frame of its kernel stack is
    // used instead: the name after "] " up to '+' or the end of the line, or "-" if none can be
    // read.
    if (where.empty() || where == "0") {
      const std::string stack = read_whole(task + "/stack");
      auto from = stack.find("] ");
      where = from == std::string::npos ? "-" : stack.substr(from + 2, stack.find_first_of("+\n", from) - from - 2);
    }
    out += fmt::format(" {} ({}) {} in {};", entry->d_name, name, state_of(read_whole(task + "/stat")), where);
  }
  ::closedir(tasks);
  return out;
}

std::set<unsigned long> sockets_held(pid_t pid) {
  std::set<unsigned long> inodes;
  for_each_descriptor(pid, [&](int, std::string_view target) {
    constexpr std::string_view kSocket = "socket:[";
    if (!target.starts_with(kSocket)) return;
    // The inode is the number after "socket:["; strtoul stops at the closing ']'.
    inodes.insert(std::strtoul(std::string(target.substr(kSocket.size())).c_str(), nullptr, 10));
  });
  return inodes;
}

std::string command_line(pid_t pid) {
  std::string line = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  // Trailing NULs are dropped and inner ones become spaces: "relay\0--x\0" becomes "relay --x".
  std::ranges::replace(line, '\0', ' ');
  return line;
}

std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  // ") S ppid ..."
  long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
  if (ppid <= 0) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

std::size_t kill_marked(const std::string& marker) {
  std::size_t first = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Rescans every 10 ms for up to 5 s until no marked, non-zombie process remains. The return
  // value is the count from the first scan, not the number killed.
  for (bool first_look = true;; first_look = false) {
    auto pids = processes_marked(marker);
    if (first_look) first = pids.size();
    if (pids.empty() || std::chrono::steady_clock::now() >= until) break;
    for (pid_t pid : pids) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      // The marker is checked again after the pidfd is opened: if the pid now belongs to an
      // unmarked process, that process is not signalled, and the pidfd keeps this check tied to
      // the process that gets the signal.
      if (holds_marker(pid, marker)) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return first;
}

}  // namespace orv::test
