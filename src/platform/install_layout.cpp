/*
 * Recognizes an update's private work folder by name and maps a program file running from such a
 * folder's tree back to the install path beside it; program_launch_path relies on
 * is_update_work_folder_name for the full name check.
 */
#include "platform/install_layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace orv::platform {

bool is_update_work_folder_name(std::string_view name, std::string_view install_name) {
  if (install_name.empty() || !name.starts_with(kUpdateWorkPrefix)) return false;
  name.remove_prefix(kUpdateWorkPrefix.size());
  if (!name.starts_with(install_name)) return false;
  name.remove_prefix(install_name.size());
  // After both prefixes only "-" and the random part may remain: ".orvanta-update-orvanta-Ab3xYz"
  // with install name "orvanta" leaves "-Ab3xYz", 7 characters.
  if (name.size() != kUpdateWorkRandomLength + 1 || name.front() != '-') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::filesystem::path program_launch_path(const std::filesystem::path& running) {
  std::filesystem::path tree = running.parent_path();
  std::string work = tree.parent_path().filename().string();
  constexpr std::size_t kSuffix = kUpdateWorkRandomLength + 1;
  // The size test keeps the install name non-empty: the work name must be longer than the
  // 16-character prefix plus the 7-character suffix.
  if (tree.filename() != kUpdateTreeName || !work.starts_with(kUpdateWorkPrefix) ||
      work.size() <= kUpdateWorkPrefix.size() + kSuffix)
    return running;
  // For ".orvanta-update-orvanta-Ab3xYz" (30 characters) this takes 7 characters from offset 16,
  // giving "orvanta".
  std::string install_name = work.substr(kUpdateWorkPrefix.size(), work.size() - kUpdateWorkPrefix.size() - kSuffix);
  std::filesystem::path install_dir = tree.parent_path().parent_path() / install_name;
  struct stat st {};
  // The install path itself, not where it leads.
  if (!is_update_work_folder_name(work, install_name) || ::lstat(install_dir.c_str(), &st) != 0) return running;
  return install_dir / running.filename();
}

}  // namespace orv::platform
