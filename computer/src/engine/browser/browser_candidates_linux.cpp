// Linux: the packaged browsers' real executables (not their launcher scripts, such as
// /usr/bin/chromium: the port proof compares the listening process's executable exactly).
#ifdef __linux__

#include "engine/browser/browser_candidates.h"

namespace orv::computer::engine {

std::vector<std::filesystem::path> browser_candidate_paths() {
  return {"/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge", "/usr/lib/chromium/chromium"};
}

}  // namespace orv::computer::engine

#endif  // __linux__
