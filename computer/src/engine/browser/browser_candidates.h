// Where an installed Chrome, Edge or Chromium executable may be, in the order they are
// preferred: Google Chrome over Microsoft Edge over Chromium.
#pragma once

#include <filesystem>
#include <vector>

namespace orv::computer::engine {

[[nodiscard]] std::vector<std::filesystem::path> browser_candidate_paths();

}  // namespace orv::computer::engine
