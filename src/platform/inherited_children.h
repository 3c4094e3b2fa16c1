// The children a program image finds when it starts. A restart replaces the program's image in the
// same process (execv), and the children of the image before (WebKit's web and network
// processes, command supervisors) stay children of the process: nothing in the new image knows
// them, so each would stay a zombie once it ends. The new image lists its children before it
// starts any of its own and waits for exactly those, never for "any child" (waitpid(-1)), which
// would take a status meant for the owner of a child started later (Child::try_wait, GLib's child
// watches).
//
// Thread-safety: make and destroy the object on one thread; the waiting runs on a thread of its
// own, which the destructor ends and joins.
#pragma once

#include <sys/types.h>

#include <thread>
#include <vector>

namespace orv::platform {

// The ids of this process's children, as /proc tells them (zombies included).
[[nodiscard]] std::vector<pid_t> list_children();

class InheritedChildren {
 public:
  // Lists the children this process has now and waits for each as it ends (no thread when there
  // are none).
  InheritedChildren();
  // Stops waiting; children still running are left as they are (a restart's next image lists
  // them again).
  ~InheritedChildren();
  InheritedChildren(const InheritedChildren&) = delete;
  InheritedChildren& operator=(const InheritedChildren&) = delete;

 private:
  void wait_for(std::vector<pid_t> pids);

  int wake_fd_ = -1;  // told to stop
  std::jthread waiter_;
};

}  // namespace orv::platform
