// The install half of the update facility: unpacking a verified .tar.gz into a folder of its
// own, making it a whole install folder beside the installed one, and switching the two in one
// step, so that a crash at any moment leaves one build or the other whole, never a mix.
//
// Unpacking refuses, before anything of the entry is written: an absolute path or one with a
// ".." part, a link whose target is absolute or holds a ".." part (so every link resolves
// inside the folder, whatever other links it passes through), a device file, pipe or socket,
// and archives past the entry or size limits. Writing never follows a link already written
// (libarchive's secure-symlink rule). Modes keep at most rwxr-xr-x: no set-id or sticky bits.
//
// Thread-safety: functions over the paths they are given; callers serialise installs (and the
// recovery at start with them).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

struct UnpackLimits {
  std::uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;  // file contents in all
  std::uint64_t max_entries = 100000;
};

// Unpacks the archive read from fd (from its start) into `into`, an empty folder. `after_entry`,
// when given, is called after each entry is written.
[[nodiscard]] Result<void> unpack_update_archive(int fd, const std::filesystem::path& into, UnpackLimits limits = {},
                                                 const std::function<void()>& after_entry = {});

// The private folder of an install: in the install folder's parent, named after the install
// folder, so that installs of other folders there are told apart ("orvanta" gets
// ".orvanta-update-orvanta-Ab3xYz"). Anything so named is the installer's own.
inline constexpr std::string_view kUpdateWorkPrefix = ".orvanta-update-";
// Inside it: the download, the new tree being built (after the switch: the old one), and, where the
// switch takes two renames, the old tree set aside between them.
inline constexpr std::string_view kUpdateDownloadName = "update.tar.gz";
inline constexpr std::string_view kUpdateTreeName = "tree";
inline constexpr std::string_view kUpdateAsideName = "old";

// Named points of an install, for tests that stop it there.
using InstallStage = std::function<void(std::string_view stage)>;

// Makes the private folder of an install into install_dir (mode 0700).
[[nodiscard]] Result<std::filesystem::path> make_update_work_folder(const std::filesystem::path& install_dir);
// Whether `name` is the name of such a folder for the install folder named `install_name`.
[[nodiscard]] bool is_update_work_folder_name(std::string_view name, std::string_view install_name);

// Makes `tree`, the unpacked update, a whole install folder: each top-level entry of install_dir
// that the update doesn't hold (the person's or a packager's additions) is added to it as it is,
// files as hard links (copies where no link can be made), and `tree` takes install_dir's
// permissions. Work folders of the installer are left out.
[[nodiscard]] Result<void> complete_update_tree(const std::filesystem::path& tree, const std::filesystem::path& install_dir,
                                                const InstallStage& stage = {});

// One rename; tests swap in one that fails.
using RenameStep = std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;
[[nodiscard]] Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

struct SwitchOptions {
  // Exchange the two folders in one step (renameat2 RENAME_EXCHANGE); false, or where the file
  // system can't, two renames: install_dir set aside into `aside`, then `tree` into its place.
  bool exchange = true;
  RenameStep rename = rename_path;
  InstallStage stage = {};
};

struct SwitchFailure {
  std::string error;
  // False when putting the installed build back failed too: it is then in `aside`, where the
  // next start finds it (recover_update_folders).
  bool undone = true;
};

// Puts the complete new tree in place of install_dir; the old build is then in `tree` (exchanged)
// or `aside` (two renames), in the work folder either way. With the exchange nothing is ever half
// done: a crash leaves one build or the other whole in install_dir. The two renames are undone
// when the second fails; a crash between them is rolled back at the next start.
[[nodiscard]] std::expected<void, SwitchFailure> switch_install_tree(const std::filesystem::path& tree,
                                                                     const std::filesystem::path& install_dir,
                                                                     const std::filesystem::path& aside,
                                                                     const SwitchOptions& options = {});

struct UpdateLeftovers {
  // The work folders of earlier runs, to be removed.
  std::vector<std::filesystem::path> folders;
  // Set when a switch that stopped between its two renames was rolled back.
  bool rolled_back = false;
  // A roll-back that failed, with the reason.
  std::optional<std::string> error;
};

// At start, before any install: first rolls back a switch that an earlier run left half done
// (install_dir missing, the old build set aside in a work folder), then lists the work folders
// earlier runs left, beside install_dir and (from earlier builds of the installer) inside it.
[[nodiscard]] UpdateLeftovers recover_update_folders(const std::filesystem::path& install_dir);
// Removes the folders; the text of each that couldn't be removed.
[[nodiscard]] std::vector<std::string> remove_update_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace orv::platform
