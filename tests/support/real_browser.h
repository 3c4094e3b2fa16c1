// What the tests and the benchmark of the real browser engine share: a home folder and a
// runtime folder of their own (agent-browser keeps its background process's socket and pid file
// under $XDG_RUNTIME_DIR when that is set, else under HOME, and its session name is fixed, so each
// test gets its own and never meets the background process of an application running beside it),
// the installed helper program, a local test page, and the check that nothing the engine started
// is left running.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_service.h"
#include "orv/computer/browser_engine.h"

namespace orv::test {

// The agent-browser program that scripts/install-deps installs.
std::filesystem::path agent_browser_program();

// The arguments that let Chromium run here (no display; as root, no sandbox) and keep it off the
// network but for 127.0.0.1.
std::vector<std::string> headless_browser_args();

// A folder of its own for one test: HOME points at <folder>/home and XDG_RUNTIME_DIR at
// <folder>/run while it lives (set before any engine thread starts, restored at the end; a
// socket folder named by AGENT_BROWSER_SOCKET_DIR is set aside meanwhile), the data folder is
// <folder>/data.
class BrowserTestHome {
 public:
  BrowserTestHome();
  ~BrowserTestHome();
  BrowserTestHome(const BrowserTestHome&) = delete;
  BrowserTestHome& operator=(const BrowserTestHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path runtime() const { return root_ / "run"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path state() const { return data() / "browser"; }
  // The pid of agent-browser's background process, while its pid file names a live one.
  std::optional<int> helper_daemon_pid() const;
  // The browser pid that the engine remembered in chrome-direct.json.
  std::optional<int> remembered_browser_pid() const;
  // Kills what a failed test may have left: the helper's background process and the browser
  // on this folder's profile (each checked to be that program before the signal).
  void end_leftovers() const;

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> old_env_;
};

// The folder where agent-browser keeps its background process's files, as it picks it from the
// environment now: AGENT_BROWSER_SOCKET_DIR, else $XDG_RUNTIME_DIR/agent-browser, else
// $HOME/.agent-browser.
std::filesystem::path agent_browser_socket_dir();

// True while the process exists and is not a zombie.
bool process_alive(int pid);

// The engine as the application builds it, over the installed helper and Chromium (with a
// roomier limit for DevTools answers).
orv::computer::BrowserEnginePtr real_browser_engine(const BrowserTestHome& home);

// A small form page served on 127.0.0.1 at /form.html (and a second page at /other.html).
class TestPages {
 public:
  TestPages();
  std::string url(const std::string& path = "/form.html") const { return service_.url() + path; }

 private:
  FakeService service_;
};

}  // namespace orv::test
