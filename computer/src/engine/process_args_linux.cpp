// Linux: the executable from /proc/<pid>/exe and the argument vector from /proc/<pid>/cmdline,
// assembled into the argument-record form and checked like the macOS record.
#ifdef __linux__

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "common/read_file.h"
#include "engine/engine_helpers.h"

namespace orv::computer::engine {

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
