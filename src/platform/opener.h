// Hands links and files to the system: the default handler for a URL, a file shown selected in
// the file manager, or a program run with an exact argument vector (no shell ever reads it).
//
// Every backend refuses, before anything runs, a URL or path that the system's opener programs
// could read as something else: an empty one, one that begins with "-" (an option to them) and
// one holding a NUL byte (an argument vector would cut it there). Which links may be opened at
// all is the caller's decision; this facility stays general, since links, the system's settings
// panes and revealed downloads all go through it.
//
// Thread-safety: may be called from any thread; each call returns once the system took it, which
// may take a moment (a program is started and waited for): keep it off the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Why a URL or path must not reach an opener program (see above), or nothing.
[[nodiscard]] std::optional<std::string> opener_argument_error(std::string_view text);

}  // namespace orv::platform
