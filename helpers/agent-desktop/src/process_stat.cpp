#include "process_stat.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace agent_desktop {

std::optional<ProcessStat> process_stat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command name (in parentheses, which may hold anything): the state, the parent, then
  // nine more fields, then user and system time.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  std::string state, skipped;
  ProcessStat out;
  fields >> state >> out.parent;
  for (int i = 0; i < 9 && fields >> skipped; ++i) {
  }
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  out.cpu_ticks = user + system;
  return out;
}

}  // namespace agent_desktop
