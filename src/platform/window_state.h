// Window-state persistence: chosen properties of each window, kept per window label in one file
// in the application's configuration folder, restored when a window of that label is built and
// saved when it moves, resizes or closes.
// Thread-safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/types.h"

namespace orv::platform {

enum WindowStateFlag : std::uint8_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

class WindowState {
 public:
  virtual ~WindowState() = default;
  // Registers the facility: which properties, and the file (usually <config>/.window-state.json).
  virtual void enable(std::uint8_t flags, std::filesystem::path file) = 0;
  // Writes the current state of that window (on close this happens by itself).
  virtual Result<void> save(const std::string& label) = 0;
  // Applies the saved state to that window.
  virtual Result<void> restore(const std::string& label) = 0;
};

}  // namespace orv::platform
