// What holds a child's processes together so that all of them can be ended: whether its
// process group still has a live member, and a control group of its own with a limit on its
// tasks (Linux's pids controller).
//
// A control group is made only where the system already lets this application make one
// without moving, limiting or otherwise touching any other process: below the application's
// own group, in the hierarchy that carries the pids controller, when that folder is writable
// and (cgroup v2) the controller is already handed down to its children. Elsewhere (macOS, an
// unprivileged session whose pids controller is not delegated) there is none, and the caller
// goes on without it. RLIMIT_NPROC is no substitute: it counts every process of the user.
//
// Thread-safety: every function may be called from any thread; a ControlGroup is owned by
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orv::containment {

// Whether the process group has a member that has not exited (zombies do not count).
[[nodiscard]] bool group_has_live_member(pid_t pgid);

class ControlGroup {
 public:
  // A new, empty group whose tasks are limited to task_limit; nullptr when none can be had.
  [[nodiscard]] static std::unique_ptr<ControlGroup> create(std::uint32_t task_limit);
  // Whether create can give a group here.
  [[nodiscard]] static bool available();

  // Removes the folder; one still holding processes (a command's background jobs) is
  // removed by a later create once they have ended.
  ~ControlGroup();
  ControlGroup(const ControlGroup&) = delete;
  ControlGroup& operator=(const ControlGroup&) = delete;

  // The file a process writes "0" to in order to enter the group itself.
  [[nodiscard]] const std::filesystem::path& procs_file() const { return procs_file_; }
  // Processes in the group that have not exited.
  [[nodiscard]] std::vector<pid_t> members() const;
  // SIGKILL to every member, each through a pidfd opened and then checked to still be in the
  // group, so a process id reused by another process is never signalled.
  void kill_members() const;

 private:
  ControlGroup(std::filesystem::path folder, std::string relative);
  std::filesystem::path folder_;
  std::filesystem::path procs_file_;
  std::string relative_;  // the group's path as /proc/<pid>/cgroup shows it
};

}  // namespace orv::containment
