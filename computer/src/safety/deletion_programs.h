// Programs besides rm that delete what they are given and everything under it (rimraf,
// rclone purge and delete, cmake -E remove_directory, tar --remove-files, ...), and the top-level system folders
// whose recursive deletion the floor refuses as it refuses the whole disk's.
// Thread-safety: pure functions over constant tables.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "safety/shell_reading.h"

namespace orv::computer::safety {

// What a program deletes: its words (indexes) that name what goes, and whether everything
// under them goes too.
struct Deletion {
  std::vector<std::size_t> targets;
  std::vector<ShellWord> within;  // targets written inside an option's word (tar --directory=dir)
  bool recursive = true;
};

// The deletion a program (named by program_name, at p among words) makes, or nothing.
[[nodiscard]] std::optional<Deletion> deletion_by(std::string_view name, std::span<const ShellWord> words,
                                                  std::size_t p);

// Whether an absolute, normal path is one of the top-level system folders: /etc, /usr, /bin,
// /sbin, /boot, /var and /lib*, or the folders of home folders, /home, /Users and /root (in
// any case).
[[nodiscard]] bool is_system_folder(std::string_view path);
// The names of those folders, for a glob at the top of the disk (lib stands for /lib*).
[[nodiscard]] std::span<const std::string_view> system_folder_names();

}  // namespace orv::computer::safety
