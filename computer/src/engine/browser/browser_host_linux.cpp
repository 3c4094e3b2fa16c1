// Linux: /proc stands in for ps, lsof and the kernel's argument record. Nothing is spawned, so
// no tool can hang a browser start, and the warm path's port proof costs a directory walk.
#ifdef __linux__

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "engine/browser/browser_host.h"
#include "orv/text.h"

namespace orv::computer::engine {
namespace {

constexpr std::size_t kMaxCmdline = 1024 * 1024;
constexpr std::size_t kMaxSocketTable = 64 * 1024 * 1024;

// The whole file, or none when it can't be read or is larger than limit.
std::optional<std::string> read_bounded(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      if (n == 0) return out;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Process ids, from the numeric entries of /proc.
template <class F>
void for_each_pid(std::stop_token stop, F&& f) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (stop.stop_requested()) break;
    std::uint32_t pid = 0;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (!f(pid)) break;
  }
  ::closedir(dir);
}

// Inodes of the sockets listening on 127.0.0.1 at the port (the address as the kernel writes
// it: 0100007F on a little-endian machine, the port in upper-case hexadecimal).
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  auto table = read_bounded("/proc/net/tcp", kMaxSocketTable);
  if (!table) return inodes;
  std::uint32_t loopback = 0;
  unsigned char bytes[4] = {127, 0, 0, 1};
  std::memcpy(&loopback, bytes, 4);
  std::string local = fmt::format("{:08X}:{:04X}", loopback, port);
  std::size_t pos = table->find('\n');  // the heading
  while (pos != std::string::npos && pos + 1 < table->size()) {
    std::size_t next = table->find('\n', pos + 1);
    std::string_view line(table->data() + pos + 1, (next == std::string::npos ? table->size() : next) - pos - 1);
    pos = next;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (fields.size() < 10 || fields[1] != local || fields[3] != "0A" || fields[9] == "0") continue;
    inodes.emplace(fields[9]);
  }
  return inodes;
}

}  // namespace

std::vector<std::string> SystemBrowserHost::process_command_lines(std::stop_token stop) {
  std::vector<std::string> lines;
  for_each_pid(stop, [&](std::uint32_t pid) {
    auto raw = read_bounded(fmt::format("/proc/{}/cmdline", pid), kMaxCmdline);
    if (!raw || raw->empty()) return true;  // gone, or a kernel thread
    while (!raw->empty() && raw->back() == '\0') raw->pop_back();
    std::replace(raw->begin(), raw->end(), '\0', ' ');
    lines.push_back(lossy_utf8(*raw));
    return true;
  });
  return lines;
}

std::optional<std::uint32_t> SystemBrowserHost::listener_pid(std::uint16_t port, std::stop_token stop) {
  std::set<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return std::nullopt;
  std::set<std::string> targets;
  for (const auto& inode : inodes) targets.insert("socket:[" + inode + "]");
  std::set<std::uint32_t> holders;
  char link[64];
  for_each_pid(stop, [&](std::uint32_t pid) {
    std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return true;
    int dfd = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link || link[0] != 's') continue;
      if (targets.contains(std::string(link, static_cast<std::size_t>(n)))) {
        holders.insert(pid);
        break;
      }
    }
    ::closedir(dir);
    return holders.size() < 2;  // a second holder already decides
  });
  if (stop.stop_requested() || holders.size() != 1) return std::nullopt;
  return *holders.begin();
}

std::optional<ProcessArgs> SystemBrowserHost::process_args(std::uint32_t pid, std::stop_token stop) {
  if (stop.stop_requested() || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  return read_process_args(static_cast<std::int32_t>(pid));
}

std::optional<std::uint32_t> SystemBrowserHost::process_uid(std::uint32_t pid) {
  struct stat st{};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace orv::computer::engine

#endif  // __linux__
