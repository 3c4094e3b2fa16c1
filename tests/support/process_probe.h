// Looking for the processes a test started, by a marker in their environment, so that a test
// can show that nothing of a command is left (children that left its process group included)
// and clean up after a failure. Linux only: it reads /proc.
#pragma once

#include <sys/types.h>

#include <optional>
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

// SIGKILL to every live process holding the marker (through a pidfd, checked again after it is
// opened, so a reused process id is never hit), until none is left or 5 s have passed.
// Gives the number found on the first look.
std::size_t kill_marked(const std::string& marker);

}  // namespace orv::test
