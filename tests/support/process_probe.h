// Looking for the processes a test started, by a marker in their environment, so that a test
// can show that nothing of a command is left (children that left its process group included)
// and clean up after a failure. Linux only: it reads /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testing {
class AssertionResult;
}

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

// The descriptors a process holds open, each with what it refers to (its link in /proc/<pid>/fd);
// empty when they can't be read.
std::map<int, std::string> open_descriptors(pid_t pid);

// Whether the process holds its standard streams (0, 1, 2) and no other descriptor. A program
// opens files of its own while it starts (the loader's libraries, the locale's files) and closes
// them again, so that is waited for, up to `within`; a descriptor it was given stays. The failure
// names every descriptor it still holds and what each refers to.
::testing::AssertionResult holds_standard_streams_only(pid_t pid, std::chrono::milliseconds within);

// The process's state and each of its threads' with where it is in the kernel (from
// /proc/<pid>/task): what keeps a process from ending (a thread blocked in a system call, or the
// last one still freeing the process's memory), for a failure's reader.
std::string describe_threads(pid_t pid);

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
