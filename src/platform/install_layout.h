// Where an installed update lives, as far as the platform must know it to start the program by
// the path the person's desktop entries use.
//
// An update is unpacked into a private folder beside the install folder (in its parent), named
// after the install folder, so that installs of other folders there are told apart ("orvanta"
// gets ".orvanta-update-orvanta-Ab3xYz"), and its build stays there, in the folder's "tree", once
// it is in use: the install path then leads into it. The updater makes and removes these folders
// (updater/update_archive.h); the platform only reads the launch path back from them.
//
// Thread-safety: functions over the paths they are given.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace orv::platform {

// The private folder of an install: the prefix, the install folder's name, "-" and a random part
// of kUpdateWorkRandomLength letters and digits. Anything so named is the installer's own.
inline constexpr std::string_view kUpdateWorkPrefix = ".orvanta-update-";
inline constexpr std::size_t kUpdateWorkRandomLength = 6;  // mkdtemp's XXXXXX
// Inside it, the new build's folder.
inline constexpr std::string_view kUpdateTreeName = "tree";

// Whether `name` is the name of such a folder for the install folder named `install_name`.
[[nodiscard]] bool is_update_work_folder_name(std::string_view name, std::string_view install_name);

// The path the person's desktop entries start the program by, for the program file `running`
// (as the system names the running program's file): a build an update put in place runs from
// its work folder's tree, reached through the install path beside that folder; any other
// program is started by its own path.
[[nodiscard]] std::filesystem::path program_launch_path(const std::filesystem::path& running);

}  // namespace orv::platform
