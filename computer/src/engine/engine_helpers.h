// Small pieces of the desktop engines: putting the person's clipboard back after typing by
// pasting, the places a browser may be installed, and reading another process's executable
// path and arguments.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_group.h"
#include "engine/desktop_cli.h"
#include "orv/oneshot.h"

namespace orv::computer::engine {

inline constexpr std::chrono::milliseconds kClipboardRestoreTimeout{3000};

class RestoreTask;

// The pending restore of one paste: what the step pasted, what the clipboard held before (none
// when it held no text), and the runner. It runs exactly once, on a thread of the engine's
// restore group: through spawn_desktop_task when the step ends normally (the step waits for
// it), or on its own when the step lets go of it earlier (cancelled, timed out, abandoned).
// The step's stop doesn't stop it (the clipboard may hold a typed secret): only its time limit
// and the end of the group, which lets a restore under way finish while the shutdown has time.
// Once the group has ended, a restore still let go of runs on the thread that lets go of it.
class ClipboardRestore {
 public:
  ClipboardRestore(ThreadGroup& restores, DesktopCliRunnerPtr runner, std::string pasted,
                   std::optional<std::string> saved, std::chrono::milliseconds timeout = kClipboardRestoreTimeout);
  ClipboardRestore(ClipboardRestore&& other) noexcept
      : restores_(other.restores_), job_(std::exchange(other.job_, std::nullopt)) {}
  ClipboardRestore& operator=(ClipboardRestore&&) = delete;
  ClipboardRestore(const ClipboardRestore&) = delete;
  ~ClipboardRestore();

  struct Job {
    DesktopCliRunnerPtr runner;
    std::string pasted;
    std::optional<std::string> saved;
    std::chrono::milliseconds timeout;
  };

 private:
  friend std::optional<RestoreTask> spawn_desktop_task(std::optional<ClipboardRestore>& slot);
  ThreadGroup& restores_;
  std::optional<Job> job_;
};

// A started restore: join waits until it has ended.
class RestoreTask {
 public:
  // Starts the job on the group (or runs it here once the group has ended).
  RestoreTask(ThreadGroup& restores, ClipboardRestore::Job job);
  void join() { (void)done_->wait({}); }

 private:
  std::shared_ptr<Oneshot<bool>> done_ = std::make_shared<Oneshot<bool>>();
};

// Takes the restore out of the slot (leaving none) and starts it; the caller joins the task.
[[nodiscard]] std::optional<RestoreTask> spawn_desktop_task(std::optional<ClipboardRestore>& slot);

// The restore itself: "clipboard-get"; when the clipboard still holds the pasted text, put the
// earlier text back ("clipboard-set --stdin") or clear it ("clipboard-clear"). Each run ends at
// its time limit or when stop is requested. Reports nothing.
void restore_clipboard(const ClipboardRestore::Job& job, std::stop_token stop = {});

inline constexpr std::array<std::string_view, 3> kBrowserCandidates = {
    "Google Chrome.app/Contents/MacOS/Google Chrome",
    "Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "Chromium.app/Contents/MacOS/Chromium",
};

// Iterates each candidate under /Applications, then under <home>/Applications.
struct BrowserCandidateIter {
  std::optional<std::filesystem::path> home;
  std::size_t index = 0;
  bool at_home = false;
};

// The iterator with the home folder from HOME (unset or empty: none).
[[nodiscard]] BrowserCandidateIter browser_candidates_from_env();
[[nodiscard]] std::optional<std::filesystem::path> next_browser_candidate(BrowserCandidateIter& it);

struct ProcessArgs {
  std::string executable;
  std::vector<std::string> args;  // without the first entry (the name it was started with)
  bool operator==(const ProcessArgs&) const = default;
};

inline constexpr std::size_t kMaxProcessArgsRecord = 4 * 1024 * 1024;
inline constexpr std::int32_t kMaxProcessArgCount = 4096;

// Another process's executable path and arguments, or none. Blocking: run it off the relay's
// own thread. macOS reads the kernel's argument record; Linux /proc/<pid>/exe and cmdline,
// assembled into the same record form so that one set of checks applies.
[[nodiscard]] std::optional<ProcessArgs> read_process_args(std::int32_t pid);

// Reads an argument record: 32-bit argument count (native order, 1 to 4096), the executable path
// ended by a zero byte, zero bytes, then that many zero-ended arguments; all valid UTF-8.
[[nodiscard]] std::optional<ProcessArgs> parse_process_args_record(std::string_view record);

}  // namespace orv::computer::engine
