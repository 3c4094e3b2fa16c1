// macOS: process groups from the kernel's process list; there are no control groups.
#ifdef __APPLE__

#include <libproc.h>
#include <sys/proc_info.h>

#include <vector>

#include "common/containment.h"

namespace orv::containment {

// Asks the kernel for the group's pids twice: first with no buffer to learn the byte count, then
// into a buffer padded by 16 slots for members that join in between. False when either listing
// fails or finds nothing.
bool group_has_live_member(pid_t pgid) {
  int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(pgid), nullptr, 0);
  if (bytes <= 0) return false;
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 16);
  bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(pgid), pids.data(),
                          static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return false;
  pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    proc_bsdinfo info{};
    // A pid that exited or changed group after the listing fails here or in the check below. A
    // zombie still in the group does not count as live.
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) continue;
    if (info.pbi_pgid == static_cast<uint32_t>(pgid) && info.pbi_status != SZOMB) return true;
  }
  return false;
}

// There are no control groups here: create always gives nullptr, members is empty and kill_members
// does nothing. Group liveness rests on group_has_live_member alone.
bool ControlGroup::available() { return false; }

std::unique_ptr<ControlGroup> ControlGroup::create(std::uint32_t) { return nullptr; }

// Only stores the paths. Nothing on disk is read or written.
ControlGroup::ControlGroup(std::filesystem::path folder, std::string relative)
    : folder_(std::move(folder)), procs_file_(folder_ / "cgroup.procs"), relative_(std::move(relative)) {}

ControlGroup::~ControlGroup() = default;

std::vector<pid_t> ControlGroup::members() const { return {}; }

void ControlGroup::kill_members() const {}

}  // namespace orv::containment

#endif  // __APPLE__
