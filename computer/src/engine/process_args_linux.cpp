// Linux: the executable from /proc/<pid>/exe and the argument vector from /proc/<pid>/cmdline,
// assembled into the argument-record form and checked like the macOS record.
#ifdef __linux__

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "engine/engine_helpers.h"

namespace orv::computer::engine {

std::optional<std::string> read_file_bounded(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

std::optional<ProcessArgs> read_process_args(std::int32_t pid) {
  if (pid < 0) return std::nullopt;
  std::string base = "/proc/" + std::to_string(pid);
  char exe[PATH_MAX];
  ssize_t exe_len = ::readlink((base + "/exe").c_str(), exe, sizeof exe);
  if (exe_len <= 0 || static_cast<std::size_t>(exe_len) >= sizeof exe) return std::nullopt;
  auto cmdline = read_file_bounded(base + "/cmdline", kMaxProcessArgsRecord);
  if (!cmdline || cmdline->empty()) return std::nullopt;

  // Count the arguments; a last one without its terminator is counted, and then fails the
  // check for a missing end, as it would in a kernel record.
  std::size_t count = 0;
  for (char c : *cmdline) count += c == '\0' ? 1 : 0;
  if (cmdline->back() != '\0') ++count;
  if (count > static_cast<std::size_t>(kMaxProcessArgCount)) return std::nullopt;
  auto argc = static_cast<std::int32_t>(count);

  std::string record(sizeof argc, '\0');
  std::memcpy(record.data(), &argc, sizeof argc);
  record.append(exe, static_cast<std::size_t>(exe_len));
  record.push_back('\0');
  record += *cmdline;
  if (record.size() > kMaxProcessArgsRecord) return std::nullopt;
  return parse_process_args_record(record);
}

}  // namespace orv::computer::engine

#endif  // __linux__
