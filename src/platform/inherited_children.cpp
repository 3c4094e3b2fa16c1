#include "platform/inherited_children.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace orv::platform {

namespace {

// Where a pidfd can't be had (an older kernel), the child is looked at this often.
constexpr int kLookEveryMs = 1000;

// The parent named in /proc/<pid>/stat ("pid (name) state ppid ..."; the name may hold blanks and
// parentheses: the last ")" ends it); -1 when it can't be read.
pid_t parent_in_stat(const char* pid) {
  std::ifstream stat(std::string("/proc/") + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return -1;
  return static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
}

}  // namespace

std::vector<pid_t> list_children() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (parent_in_stat(entry->d_name) == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

InheritedChildren::InheritedChildren() {
  std::vector<pid_t> pids = list_children();
  if (pids.empty()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  waiter_ = std::jthread([this, pids = std::move(pids)]() mutable { wait_for(std::move(pids)); });
}

InheritedChildren::~InheritedChildren() {
  if (waiter_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    waiter_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void InheritedChildren::wait_for(std::vector<pid_t> pids) {
  struct Waited {
    pid_t pid;
    int fd;  // readable once the child has ended; -1 without one
  };
  std::vector<Waited> left;
  for (pid_t pid : pids) left.push_back({pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
  while (true) {
    // Each one that has ended is waited for by its own id; one that is no child of this process
    // (any more) is dropped.
    std::erase_if(left, [](const Waited& w) {
      int status = 0;
      pid_t r = ::waitpid(w.pid, &status, WNOHANG);
      if (r == 0 || (r < 0 && errno == EINTR)) return false;
      if (w.fd >= 0) ::close(w.fd);
      return true;
    });
    if (left.empty()) return;
    std::vector<pollfd> watched = {{wake_fd_, POLLIN, 0}};
    for (const auto& w : left)
      if (w.fd >= 0) watched.push_back({w.fd, POLLIN, 0});
    bool all_watched = watched.size() == left.size() + 1;
    if (::poll(watched.data(), watched.size(), all_watched ? -1 : kLookEveryMs) < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) break;
  }
  for (const auto& w : left)
    if (w.fd >= 0) ::close(w.fd);
}

}  // namespace orv::platform
