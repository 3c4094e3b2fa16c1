#include "process_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace orv::test {
namespace {

// Reads a /proc file whole with plain system calls (a scan of every process must stay quick
// in a sanitizer build).
std::string read_whole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (rest.substr(0, end) == marker) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool is_zombie(pid_t pid) {
  const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // gone
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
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
  return "ORV_TEST_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(next++) + "-" + std::string(label);
}

std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (holds_marker(static_cast<pid_t>(pid), marker) && !is_zombie(static_cast<pid_t>(pid))) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

std::size_t kill_marked(const std::string& marker) {
  std::size_t first = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (bool first_look = true;; first_look = false) {
    auto pids = processes_marked(marker);
    if (first_look) first = pids.size();
    if (pids.empty() || std::chrono::steady_clock::now() >= until) break;
    for (pid_t pid : pids) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      if (holds_marker(pid, marker)) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return first;
}

}  // namespace orv::test
