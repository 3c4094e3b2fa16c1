// The browser engine as the relay sees it: facts for the poll's browser report, and the
// operations through which the executor runs browser_page steps.
//
// The application always builds one, also when the helper or a browser is missing; the poll
// then reports that. Thread-safety: implementations may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace orv::computer {

enum class BrowserMode {
  LaunchOwn,     // start a browser of its own (what the application always builds)
  AttachToPort,  // use a browser already listening on a given DevTools port
};

class BrowserEngine {
 public:
  virtual ~BrowserEngine() = default;
  // The agent-browser helper program, when a path is known (it may not exist).
  virtual std::optional<std::filesystem::path> helper_path() const = 0;
  // A Chrome, Edge or Chromium executable found on this computer.
  virtual std::optional<std::filesystem::path> browser_executable() const = 0;
  virtual BrowserMode mode() const = 0;
};

using BrowserEnginePtr = std::shared_ptr<BrowserEngine>;

}  // namespace orv::computer
