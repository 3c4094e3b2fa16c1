// Looking for the processes a test started, by a marker in their environment, so that a test
// can show that nothing of a command is left (children that left its process group included)
// and clean up after a failure. Linux only: it reads /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test {

// Sets (or, given no value, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A text no other process carries: "ORV_TEST_MARK=<pid>-<n>-<label>".
std::string unique_marker(std::string_view label);

// Live processes (zombies left out) whose environment holds the marker as one entry.
std::vector<pid_t> processes_marked(const std::string& marker);

// The descriptor numbers a process holds open (empty when it can't be read).
std::vector<int> open_descriptors(pid_t pid);

// The sockets a process holds, by their inode ("socket:[N]" in /proc/<pid>/fd): one socket held
// by two processes is one open socket they share (inherited, or handed over).
std::set<unsigned long> sockets_held(pid_t pid);

// The program a process runs and its arguments, blank-separated ("sleep 300"); empty once it
// has gone.
std::string command_line(pid_t pid);

// The parent of a process, while it exists.
std::optional<pid_t> parent_of(pid_t pid);

// SIGKILL to every live process holding the marker (through a pidfd, checked again after it is
// opened, so a reused process id is never hit), until none is left or 5 s have passed.
// Gives the number found on the first look.
std::size_t kill_marked(const std::string& marker);

// Ends (kill_marked) the processes holding the marker when it goes, whichever way a test leaves.
struct MarkedEndAtExit {
  std::string marker;
  ~MarkedEndAtExit() { kill_marked(marker); }
};

}  // namespace orv::test
