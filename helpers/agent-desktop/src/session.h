// Element refs that outlive one run: a `--session` keeps, in a private folder, which control of
// which window each ref it handed out names, so a later run of the same session (a click, a
// scroll, typing) acts on exactly that control.
//
// Where: <XDG_RUNTIME_DIR>/agent-desktop/<session>.json when XDG_RUNTIME_DIR is a folder of this
// user's that no one else may enter; otherwise <TMPDIR or /tmp>/agent-desktop-<uid>/. The folder
// is made with mode 0700 and used only when it is a real folder (not a link) owned by this user
// with no access for anyone else.
//
// How long a ref lives: while its control exists, for kRefLifetime after the last run that
// reported it; a session keeps at most kMaxRefs refs (the least recently reported go first), or
// more when the last run alone reported more (all of its refs stay usable).
// A control keeps its ref for as long as it lives: two reads of an unchanged control give it
// the same ref.
//
// Runs of one session may overlap: the file is read and rewritten under an exclusive lock, and
// replaced whole (written aside, then renamed). A file that can't be read as a session (too big,
// damaged) counts as empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reply.h"

namespace agent_desktop {

inline constexpr std::chrono::minutes kRefLifetime{60};
inline constexpr std::size_t kMaxRefs = 5000;
inline constexpr std::size_t kMaxSessionFileBytes = 8 * 1024 * 1024;

// What a ref names: the control's accessibility object (its bus name and object path), the
// window it was read in, and where it sat in its application's tree then; all of them within
// the runs of the X server and of the accessibility bus it was read in, which hand out the same
// window ids, names and paths again once they start over.
struct RefTarget {
  std::string bus;
  std::string path;
  std::string window;           // "w-<id>"
  std::string role;             // the AX role when it was read
  std::vector<int> index_path;  // child indexes from the application's root
  std::int64_t seen_ms = 0;     // when a run last reported it (Unix milliseconds)
  std::string x_run;            // XDisplay::server_run()
  std::string bus_run;          // Accessibility::bus_run()
};

// The folder for session files (made when missing), checked as described above.
[[nodiscard]] Result<std::filesystem::path> session_folder();

class Session {
 public:
  // Opens the named session's state (an empty one when it has none yet).
  [[nodiscard]] static Result<Session> open(const std::string& name);
  // For tests: a session in the given (already private) folder.
  [[nodiscard]] static Result<Session> open_in(const std::filesystem::path& folder, const std::string& name);

  // The live target of a ref; none when unknown or expired.
  [[nodiscard]] std::optional<RefTarget> lookup(const std::string& ref, std::int64_t now_ms) const;

  // Gives each target its ref: the one it already has (refreshed), or a new one. Saves the
  // session. The result is in the order of the targets.
  [[nodiscard]] Result<std::vector<std::string>> assign(const std::vector<RefTarget>& targets, std::int64_t now_ms);

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  struct State {
    std::uint64_t next = 1;
    std::map<std::string, RefTarget> refs;
  };
  static State parse(const std::string& text);
  static std::string render(const State& state);
  State read_file() const;

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::string name_;
  // Read when first looked up (a run that only gives refs reads the file under the lock instead).
  mutable std::optional<State> state_;
};

[[nodiscard]] std::int64_t unix_millis_now();

}  // namespace agent_desktop
