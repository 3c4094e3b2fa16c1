// The application's folders, named after its bundle identifier where the system wants that. The
// configuration, data and log folders are the person's alone (App::build makes them so).
// Thread-safety: may be called from any thread.
#pragma once

#include <filesystem>

#include "platform/types.h"

namespace orv::platform {

class Paths {
 public:
  virtual ~Paths() = default;
  // Where settings.json and the window-state file live.
  virtual Result<std::filesystem::path> config_dir() = 0;
  // Where the application keeps its data (the browser state lives below it).
  virtual Result<std::filesystem::path> data_dir() = 0;
  virtual Result<std::filesystem::path> log_dir() = 0;
  // The application's resource folder (bundled helper programs live below it).
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual Result<std::filesystem::path> home_dir() = 0;
};

}  // namespace orv::platform
