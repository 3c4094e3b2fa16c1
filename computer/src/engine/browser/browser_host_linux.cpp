// Linux: /proc stands in for ps, lsof and the kernel's argument record. Nothing is spawned, so
// no tool can hang a browser start, and the warm path's port proof costs a directory walk.
#ifdef __linux__

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/read_file.h"
#include "engine/browser/browser_host.h"
#include "orv/text.h"

namespace orv::computer::engine {
namespace {

constexpr std::size_t kMaxCmdline = 1024 * 1024;
constexpr std::size_t kMaxSocketTable = 64 * 1024 * 1024;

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

// Inodes of the sockets listening on 127.0.0.1 at the port, from the kernel's socket table as
// /proc/net/tcp shows it (the address as the kernel writes it: 0100007F on a little-endian
// machine, the port in upper-case hexadecimal). Reading that file walks every TCP socket.
std::optional<std::set<std::uint64_t>> listening_inodes_from_table(std::uint16_t port) {
  auto table = read_file_bounded("/proc/net/tcp", kMaxSocketTable);
  if (!table) return std::nullopt;
  std::set<std::uint64_t> inodes;
  std::uint32_t loopback = htonl(INADDR_LOOPBACK);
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
    std::uint64_t inode = 0;
    if (fields.size() < 10 || fields[1] != local || fields[3] != "0A") continue;
    auto [end, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (ec == std::errc() && inode != 0) inodes.insert(inode);
  }
  return inodes;
}

// The same from the kernel's socket diagnostics, which look at listening sockets only.
std::optional<std::set<std::uint64_t>> listening_inodes_from_diag(std::uint16_t port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask) {
    ::close(fd);
    return std::nullopt;
  }
  std::set<std::uint64_t> inodes;
  alignas(nlmsghdr) char buf[16384];
  for (int replies = 0; replies < 4096; ++replies) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return inodes;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        ::close(fd);
        return std::nullopt;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) == port && m->id.idiag_src[0] == htonl(INADDR_LOOPBACK) && m->idiag_inode != 0)
        inodes.insert(m->idiag_inode);
    }
  }
  ::close(fd);
  return std::nullopt;
}

std::set<std::uint64_t> listening_inodes(std::uint16_t port) {
  if (auto inodes = listening_inodes_from_diag(port)) return *inodes;
  return listening_inodes_from_table(port).value_or(std::set<std::uint64_t>{});
}

}  // namespace

std::vector<std::string> SystemBrowserHost::process_command_lines(std::stop_token stop) {
  std::vector<std::string> lines;
  for_each_pid(stop, [&](std::uint32_t pid) {
    auto raw = read_file_bounded(fmt::format("/proc/{}/cmdline", pid), kMaxCmdline);
    if (!raw || raw->empty()) return true;  // gone, or a kernel thread
    while (!raw->empty() && raw->back() == '\0') raw->pop_back();
    std::replace(raw->begin(), raw->end(), '\0', ' ');
    lines.push_back(lossy_utf8(*raw));
    return true;
  });
  return lines;
}

std::optional<std::uint32_t> SystemBrowserHost::listener_pid(std::uint16_t port, std::stop_token stop) {
  std::set<std::uint64_t> inodes = listening_inodes(port);
  if (inodes.empty()) return std::nullopt;
  std::set<std::string> targets;
  for (auto inode : inodes) targets.insert(fmt::format("socket:[{}]", inode));

  // Which of the targets the process holds, and the descriptor of the last one found.
  struct Held {
    std::set<std::string> sockets;
    std::string fd;
  };
  auto held_by = [&](std::uint32_t pid) {
    Held held;
    std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return held;
    int dfd = ::dirfd(dir);
    char link[64];
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link || link[0] != 's') continue;
      std::string name(link, static_cast<std::size_t>(n));
      if (targets.contains(name)) {
        held.sockets.insert(std::move(name));
        held.fd = e->d_name;
      }
    }
    ::closedir(dir);
    return held;
  };

  // The process and descriptor found last time, when the port has one listening socket and
  // that descriptor still is it: a socket is shared only with processes its holder hands it
  // to, so the walk through every other process (most of the time of a warm start) is spared.
  std::optional<Listener> known;
  {
    std::lock_guard lock(mu_);
    if (auto it = last_listener_.find(port); it != last_listener_.end()) known = it->second;
  }
  if (known && targets.size() == 1) {
    char link[64];
    std::string fd_path = fmt::format("/proc/{}/fd/{}", known->pid, known->fd);
    ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link && *targets.begin() == std::string_view(link, n))
      return known->pid;
  }

  std::set<std::uint32_t> holders;
  std::string fd;
  for_each_pid(stop, [&](std::uint32_t pid) {
    Held held = held_by(pid);
    if (!held.sockets.empty()) {
      holders.insert(pid);
      fd = held.fd;
    }
    return holders.size() < 2;  // a second holder already decides
  });
  if (stop.stop_requested() || holders.size() != 1) return std::nullopt;
  std::lock_guard lock(mu_);
  last_listener_[port] = Listener{*holders.begin(), fd};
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
