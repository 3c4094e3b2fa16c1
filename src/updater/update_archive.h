// The install half of the update facility: unpacking a verified .tar.gz into a folder of its
// own, making it a whole install folder beside the installed one, and switching to it in one
// step, so that a crash at any moment leaves the install path starting one build or the other
// whole, never a mix and never nothing.
//
// Unpacking refuses, before anything of the entry is written: an absolute path or one with a
// ".." part, a link whose target is absolute or holds a ".." part (so every link resolves
// inside the folder, whatever other links it passes through), a device file, pipe or socket,
// and archives past the entry or size limits. Writing never follows a link already written
// (libarchive's secure-symlink rule). Modes keep at most rwxr-xr-x: no set-id or sticky bits.
//
// Thread-safety: functions over the paths they are given; callers serialise installs (and the
// clean-up at start with them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install_layout.h"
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

// The private folder of an install is named and laid out as platform/install_layout.h says.
// Inside it, beside the new build's folder (kUpdateTreeName): the download, and the link that
// switches to the build, made there first.
inline constexpr std::string_view kUpdateDownloadName = "update.tar.gz";
inline constexpr std::string_view kUpdateLinkName = "link";

// Named points of an install, for tests that stop it there.
using InstallStage = std::function<void(std::string_view stage)>;

// Makes the private folder of an install into install_dir (mode 0700).
[[nodiscard]] Result<std::filesystem::path> make_update_work_folder(const std::filesystem::path& install_dir);

// Makes `tree`, the unpacked update, a whole install folder: each top-level entry of `installed`
// (the folder of the build in use) that the update doesn't hold (the person's or a packager's
// additions) is added to it as it is, files as hard links (copies where no link can be made), and
// `tree` takes that folder's permissions. Work folders of the installer are left out.
[[nodiscard]] Result<void> complete_update_tree(const std::filesystem::path& tree,
                                                const std::filesystem::path& installed, const InstallStage& stage = {});

// One rename; tests swap in one that fails.
using RenameStep = std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;
[[nodiscard]] Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

struct SwitchOptions {
  // Whether a real install folder may be exchanged with a link in one step (renameat2
  // RENAME_EXCHANGE); false, or where the file system can't, it stays a folder (see below).
  bool exchange = true;
  // The rename that puts a link in place.
  RenameStep rename = rename_path;
  InstallStage stage = {};
};

// Puts the complete new tree (`tree`, in its work folder) in use at install_dir, in one step
// that a crash at any moment leaves done or not done, so that install_dir/program always starts
// one whole build:
// - install_dir a link (to the build in use): a new link to `tree` is renamed over it;
// - install_dir a real folder, where the file system can exchange: the folder and a new link to
//   `tree` are exchanged, so install_dir becomes that link from then on; the old folder is left
//   in the work folder, in the new link's place;
// - install_dir a real folder where it can't (two renames would leave no install folder between
//   them): install_dir stays a folder, and its program file is replaced by a link to the program
//   in `tree`, which runs from there with the build's own files. Later switches replace that link.
// On failure nothing has changed.
[[nodiscard]] Result<void> switch_install_tree(const std::filesystem::path& tree,
                                               const std::filesystem::path& install_dir, std::string_view program,
                                               const SwitchOptions& options = {});

// What the installer left that nothing uses: beside install_dir, its work folders other than the
// one install_dir leads into, and in that one everything but the build in use; inside a real
// install folder, work folders earlier installers made there. Nothing while install_dir is
// missing: then nobody can tell which build is in use.
[[nodiscard]] std::vector<std::filesystem::path> update_leftovers(const std::filesystem::path& install_dir);
// Removes them; the text of each that couldn't be removed.
[[nodiscard]] std::vector<std::string> remove_update_leftovers(const std::vector<std::filesystem::path>& leftovers);

}  // namespace orv::platform
