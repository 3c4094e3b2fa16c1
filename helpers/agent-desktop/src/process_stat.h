// What the kernel says of a running process (/proc/PID/stat): its parent and the processor time
// it has used, which tells a program at work from one that is stopped or waits.
#pragma once

#include <optional>

namespace agent_desktop {

struct ProcessStat {
  long parent = 0;
  unsigned long long cpu_ticks = 0;  // user and system time, in clock ticks
};

// None when there is no such process (or it can't be read).
[[nodiscard]] std::optional<ProcessStat> process_stat(long pid);

}  // namespace agent_desktop
