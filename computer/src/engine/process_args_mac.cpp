// macOS: the kernel's argument record of a process (sysctl CTL_KERN, KERN_PROCARGS2, pid).
#ifdef __APPLE__

#include <sys/sysctl.h>
#include <sys/types.h>

#include <string>

#include "engine/engine_helpers.h"

namespace orv::computer::engine {

std::optional<ProcessArgs> read_process_args(std::int32_t pid) {
  if (pid < 0) return std::nullopt;
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size == 0 || size > kMaxProcessArgsRecord) {
    return std::nullopt;
  }
  std::string record(size, '\0');
  size_t got = size;
  if (::sysctl(mib, 3, record.data(), &got, nullptr, 0) != 0) return std::nullopt;
  record.resize(std::min(size, got));
  return parse_process_args_record(record);
}

}  // namespace orv::computer::engine

#endif  // __APPLE__
