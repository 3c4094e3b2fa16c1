// The install half of the update facility: unpacking a verified .tar.gz into a folder of its
// own, and swapping the unpacked entries into the install folder with renames that are undone
// when any of them fails.
//
// Unpacking refuses, before anything of the entry is written: an absolute path or one with a
// ".." part, a link whose target is absolute or holds a ".." part (so every link resolves
// inside the folder, whatever other links it passes through), a device file, pipe or socket,
// and archives past the entry or size limits. Writing never follows a link already written
// (libarchive's secure-symlink rule). Modes keep at most rwxr-xr-x: no set-id or sticky bits.
//
// Thread-safety: pure functions over the paths they are given; callers serialise installs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/types.h"

namespace orv::platform {

struct UnpackLimits {
  std::uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;  // file contents in all
  std::uint64_t max_entries = 100000;
};

// Unpacks the archive read from fd (from its start) into `into`, an empty folder.
[[nodiscard]] Result<void> unpack_update_archive(int fd, const std::filesystem::path& into, UnpackLimits limits = {});

// One rename; tests swap in one that fails at a chosen step.
using RenameStep = std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;
[[nodiscard]] Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

struct SwapFailure {
  std::string error;
  // False when undoing failed too: what was moved is then left in `previous` and `staged`.
  bool undone = true;
};

// Moves every top-level entry of `staged` into `install_dir`, first moving the entry of that
// name already there (if any) into `previous`. All three folders must be on one file system.
// When a rename fails, every rename done so far is undone in reverse order.
[[nodiscard]] std::expected<void, SwapFailure> swap_in_update(const std::filesystem::path& staged,
                                                              const std::filesystem::path& install_dir,
                                                              const std::filesystem::path& previous,
                                                              const RenameStep& rename = rename_path);

}  // namespace orv::platform
