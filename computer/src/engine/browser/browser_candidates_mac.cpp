// macOS: each app bundle's executable under /Applications, then under ~/Applications.
#ifdef __APPLE__

#include "engine/browser/browser_candidates.h"
#include "engine/engine_helpers.h"

namespace orv::computer::engine {

std::vector<std::filesystem::path> browser_candidate_paths() {
  std::vector<std::filesystem::path> out;
  BrowserCandidateIter it = browser_candidates_from_env();
  while (auto p = next_browser_candidate(it)) out.push_back(*p);
  return out;
}

}  // namespace orv::computer::engine

#endif  // __APPLE__
