// The opener of a freedesktop.org desktop (for the desktop backend): links go to xdg-open, a file
// is shown selected through the file manager's D-Bus interface (org.freedesktop.FileManager1,
// called with gdbus), or else its folder is opened with gio.
//
// Programs are found by absolute path in the system's own folders, never through the inherited
// search path, and run with an argument vector: no shell reads a link or a path. Links and paths
// that could be read as an option are refused first (opener_argument_error).
//
// xdg-open may stay in the foreground for as long as the program it started runs (a browser
// started without a desktop session, for one); when it hasn't ended after the hand-over time the
// link counts as taken, and xdg-open itself is ended while what it started goes on.
//
// Thread-safety: every member may be called from any thread; each call waits for its program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace orv::platform {

struct SystemOpenerPrograms {
  std::filesystem::path xdg_open;  // empty when not installed
  std::filesystem::path gdbus;
  std::filesystem::path gio;
  // Looks in /usr/local/bin, /usr/bin and /bin.
  [[nodiscard]] static SystemOpenerPrograms find();
};

class SystemOpener final : public Opener {
 public:
  static constexpr std::chrono::milliseconds kHandOver{5000};

  explicit SystemOpener(SystemOpenerPrograms programs = SystemOpenerPrograms::find(),
                        std::chrono::milliseconds hand_over = kHandOver);

  Result<void> open_url(const std::string& url) override;
  Result<void> reveal(const std::filesystem::path& path) override;
  Result<void> run(const std::vector<std::string>& argv) override;

 private:
  SystemOpenerPrograms programs_;
  std::chrono::milliseconds hand_over_;
};

// file:// and the absolute path with every byte but the unreserved ones and "/" percent-encoded,
// so that the text holds no quote, blank or backslash.
[[nodiscard]] std::string file_uri(const std::filesystem::path& absolute);

}  // namespace orv::platform
