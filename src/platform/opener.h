// Hands links and files to the system: the default handler for a URL, a file shown selected in
// the file manager, or a program run with an exact argument vector (no shell ever reads it).
// Thread-safety: may be called from any thread; each call returns once the system took it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> reveal(const std::filesystem::path& path) = 0;
  // argv[0] is the program (an absolute path); the rest are its arguments, one per element.
  virtual Result<void> run(const std::vector<std::string>& argv) = 0;
};

}  // namespace orv::platform
