/*
 * Unpacks a verified gzip tar into a folder, makes that folder a whole install folder, puts it in
 * use, and cleans up what earlier installs left. unpack_update_archive streams the archive from a
 * descriptor through libarchive's disk writer, and rewrites each entry's path, hard-link target
 * and mode under a canonical root before anything is written. make_update_work_folder creates the
 * private folder in the install folder's parent. complete_update_tree fills the unpacked tree with
 * the installed folder's extra entries, and switch_install_tree puts it in use by a single rename
 * or exchange. update_leftovers lists work folders and contents that the install path no longer
 * leads into, for remove_update_leftovers to delete; the functions share no state.
 */
#include "updater/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace orv::platform {

namespace {

// Deleters for the two libarchive handles, so both are freed on every early return of
// unpack_update_archive.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The path with "." and empty parts dropped; nothing when it is absolute or has a ".." part.
std::optional<std::string> relative_inside(std::string_view path) {
  // An empty or absolute path is refused outright; a path made only of "." and empty parts, such
  // as "./", yields an empty string, which callers treat as the folder itself. Example: "a/./b//c"
  // gives parts a, ., b, "", c and returns "a/b/c"; "a/../b" returns nothing.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string out;
  while (!path.empty()) {
    std::size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    // Needed: with end == npos, end + 1 wraps to 0, so remove_prefix would remove nothing and the
    // loop would never end.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return out;
}

// libarchive's text, with the system's reason when it didn't say it (a full disk reads
// "Write failed" alone otherwise).
std::string unpack_error(archive* a, std::string_view fallback) {
  std::string text = archive_error_string(a) != nullptr ? archive_error_string(a) : std::string(fallback);
  int code = archive_errno(a);
  // libarchive reports a bad format as EILSEQ and a misuse as EINVAL: their texts would mislead.
  if (code > 0 && code != EILSEQ && code != EINVAL && text.find(std::strerror(code)) == std::string::npos)
    text += fmt::format(": {}", std::strerror(code));
  return fmt::format("unpacking the update failed: {}", text);
}

}  // namespace

Result<void> unpack_update_archive(int fd, const std::filesystem::path& into, UnpackLimits limits,
                                   const std::function<void()>& after_entry) {
  std::error_code ec;
  // canonical fails when `into` does not exist and resolves any links in it; every entry's path
  // and hard-link target is later rewritten as this root plus its checked relative path.
  std::filesystem::path root = std::filesystem::canonical(into, ec);
  if (ec) return fail(fmt::format("unpacking the update failed: {}", ec.message()));
  // The archive is always read from its first byte, wherever the descriptor's offset was left;
  // lseek returns the new offset, so any value but 0 is a failure.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(fmt::format("unpacking the update failed: {}", std::strerror(errno)));

  std::unique_ptr<archive, ArchiveFree> in(archive_read_new());
  std::unique_ptr<archive, DiskFree> out(archive_write_disk_new());
  if (!in || !out) return fail("unpacking the update failed: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Times and the masked permissions below are applied; the secure options make the writer refuse
  // to write through a link already on disk or to a path with "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) return fail(unpack_error(in.get(), "not an archive"));

  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(unpack_error(in.get(), "a damaged entry"));
    // Every header counts, including the skipped root entry and folders: with max_entries 100000
    // the 100001st header fails.
    if (++entries > limits.max_entries)
      return fail(fmt::format("the update archive holds more than {} entries", limits.max_entries));

    const char* raw_path = archive_entry_pathname(entry);
    std::optional<std::string> path = raw_path != nullptr ? relative_inside(raw_path) : std::nullopt;
    std::string shown = raw_path != nullptr ? raw_path : "(unreadable name)";
    if (!path) return fail(fmt::format("the update archive would write outside its folder: {}", shown));
    // The root entry ("./") is skipped because `root` already exists.
    if (path->empty()) continue;  // the folder itself

    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hardlink != nullptr) {
      auto target = relative_inside(hardlink);
      if (!target || target->empty())
        return fail(fmt::format("the update archive holds a link leaving its folder: {}", shown));
      // The hard-link target is rewritten under root, like the entry's own path below, so the link
      // names the unpacked file inside the folder.
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string_view t = target != nullptr ? target : "";
      auto inside = relative_inside(t);
      // The symlink target stays as written (relative), since it was checked to hold no ".." and
      // not to be absolute; an empty or "." target is refused too.
      if (!inside || inside->empty())
        return fail(fmt::format("the update archive holds a link leaving its folder: {}", shown));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("the update archive holds a special file: {}", shown));
    }

    // The header's size refuses an entry before any of it is written; the per-block count below
    // still catches data beyond it or entries without a size. Example: max_bytes 100, 90 already
    // written, entry of 20: 20 > 100 - 90, refused. The min keeps the subtraction from going below
    // zero.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (size > limits.max_bytes - std::min(bytes, limits.max_bytes))
        return fail(fmt::format("the update archive unpacks to more than {} bytes", limits.max_bytes));
    }
    // Set-id and sticky bits and group/other write are dropped (04777 becomes 0755); folders
    // always get owner rwx (0500 becomes 0700) so their later entries can be written into them.
    mode_t perm = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) perm |= 0700;
    archive_entry_set_perm(entry, perm);
    archive_entry_set_pathname(entry, (root / *path).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return fail(unpack_error(out.get(), "can't write"));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // The limit is on bytes actually written, checked before each block is written.
      bytes += size;
      if (bytes > limits.max_bytes)
        return fail(fmt::format("the update archive unpacks to more than {} bytes", limits.max_bytes));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return fail(unpack_error(out.get(), "can't write"));
    }
    // Anything but EOF here (a warning or a fatal read) means the entry's data could not be read
    // whole.
    if (r != ARCHIVE_EOF) return fail(unpack_error(in.get(), "a damaged entry"));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return fail(unpack_error(out.get(), "can't write"));
    // Called only once the entry has been finished on disk.
    if (after_entry) after_entry();
  }
  // Closing applies what the disk writer defers to the end, such as folder modes and times, so its
  // failure fails the unpack.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(unpack_error(out.get(), "can't finish"));
  return {};
}

// A single rename(2): an existing `to` that is a file or link is replaced in one step; the error
// names only the file name of `from`.
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(fmt::format("moving {} failed: {}", from.filename().string(), std::strerror(errno)));
  return {};
}

namespace {

// lstat: a link to a folder is not a real folder.
bool is_real_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat: a dangling link still counts as existing.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads errno, so it must be called right after the failing system call.
std::string system_error_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {} failed: {}", what, path.filename().string(), std::strerror(errno));
}

// A file's bytes into a new file `to` (created, never followed or overwritten), with the mode.
Result<void> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  // O_NOFOLLOW makes opening fail when `from` is itself a link.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail(system_error_text("copying", from));
  // O_EXCL with O_CREAT fails when `to` exists in any form, a dangling link included, so nothing
  // is overwritten or written through.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    ::close(in);
    return fail(system_error_text("copying", from));
  }
  Result<void> outcome;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome = fail(system_error_text("copying", from));
      break;
    }
    // Writes until the whole chunk is out; a write of 0 counts as a failure so the loop can't
    // spin.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        outcome = fail(system_error_text("copying", from));
        break;
      }
      done += w;
    }
    // A failed write breaks only the inner loop; this ends the outer one.
    if (!outcome) break;
  }
  ::close(in);
  // The close of the written file can report a deferred write error; it is recorded only when
  // nothing failed earlier, keeping the first error.
  if (::close(out) != 0 && outcome) outcome = fail(system_error_text("copying", from));
  return outcome;
}

// One entry of the installed tree into the new one: a folder made (its mode set by the caller
// once filled), a link made anew, a file hard-linked or else copied. Anything else (a socket, a
// pipe) is not carried over.
Result<void> carry_entry(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::vector<std::pair<std::filesystem::path, mode_t>>& folders) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(system_error_text("reading", from));
  if (S_ISDIR(st.st_mode)) {
    // Made 0700 so the caller can fill it even when the installed folder lacks owner write; its
    // real mode is recorded for the caller to set last.
    if (::mkdir(to.c_str(), 0700) != 0) return fail(system_error_text("carrying over", from));
    folders.emplace_back(to, st.st_mode & 07777);
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // The link is copied as written, its target neither resolved nor checked.
    auto target = std::filesystem::read_symlink(from, ec);
    if (ec) return fail(fmt::format("reading {} failed: {}", from.filename().string(), ec.message()));
    if (::symlink(target.c_str(), to.c_str()) != 0) return fail(system_error_text("carrying over", from));
  } else if (S_ISREG(st.st_mode)) {
    // A hard link shares the installed file's data, so nothing is copied.
    if (::link(from.c_str(), to.c_str()) != 0) {
      // Only a cross-device link, a link count limit or a permission refusal falls back to
      // copying; other errors fail the carry.
      if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EACCES)
        return fail(system_error_text("carrying over", from));
      if (auto copied = copy_file_contents(from, to, st.st_mode & 07777); !copied) return copied;
    }
  }
  return {};
}

}  // namespace

// A path ending in "/" has no file name and the root has no parent, so both are refused. The
// template is kUpdateWorkPrefix, the install folder's name, "-" and kUpdateWorkRandomLength Xs, in
// install_dir's parent; mkdtemp makes a unique folder with mode 0700.
Result<std::filesystem::path> make_update_work_folder(const std::filesystem::path& install_dir) {
  std::string name = install_dir.filename().string();
  if (name.empty() || install_dir.parent_path() == install_dir)
    return fail(fmt::format("the program's folder {} can't be updated in place", install_dir.string()));
  // mkdtemp fills the Xs in.
  std::string work_name = std::string(kUpdateWorkPrefix) + name + "-" + std::string(kUpdateWorkRandomLength, 'X');
  std::string name_template = (install_dir.parent_path() / work_name).string();
  if (::mkdtemp(name_template.data()) == nullptr)
    return fail(fmt::format("making room for the update failed: {}", std::strerror(errno)));
  return std::filesystem::path(name_template);
}

Result<void> complete_update_tree(const std::filesystem::path& tree, const std::filesystem::path& installed,
                                  const InstallStage& stage) {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::path, mode_t>> folders;
  bool first = true;
  for (std::filesystem::directory_iterator it(installed, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names the update already holds are skipped, checked with lstat so even a dangling link in
    // the update wins; names with the work prefix are earlier installers' folders.
    if (name.starts_with(kUpdateWorkPrefix) || exists_no_follow(tree / name)) continue;
    if (auto carried = carry_entry(it->path(), tree / name, folders); !carried)
      return fail(fmt::format("making the new build whole failed: {}", carried.error()));
    // The folder was just made by carry_entry; its contents are carried here, and the recursive
    // iterator does not descend through links to folders.
    if (is_real_directory(it->path())) {
      // The folder's own entries, depth first, without following links.
      std::filesystem::recursive_directory_iterator inner(it->path(), ec), inner_end;
      for (; !ec && inner != inner_end; inner.increment(ec)) {
        // Paths relative to `installed` keep nested entries at the same place under `tree`.
        auto relative = inner->path().lexically_relative(installed);
        if (auto carried = carry_entry(inner->path(), tree / relative, folders); !carried)
          return fail(fmt::format("making the new build whole failed: {}", carried.error()));
      }
      // An iteration error ends the outer loop and is reported below.
      if (ec) break;
    }
    // Reported once, after the first entry carried; not at all when nothing is carried.
    if (first && stage) stage("carrying-over");
    first = false;
  }
  if (ec) return fail(fmt::format("making the new build whole failed: {}", ec.message()));
  // Modes last, deepest first, so that a folder without write permission could still be filled.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
    if (::chmod(folder->first.c_str(), folder->second) != 0)
      return fail(fmt::format("making the new build whole failed: {}", system_error_text("setting up", folder->first)));
  struct stat st {};
  // stat follows links, so when `installed` is a link the build it leads to gives the mode.
  if (::stat(installed.c_str(), &st) != 0 || ::chmod(tree.c_str(), st.st_mode & 07777) != 0)
    return fail(fmt::format("making the new build whole failed: {}", std::strerror(errno)));
  return {};
}

namespace {

// The work folder a link made by the switch leads into: "<work>/tree" (the install folder's link)
// or "../<work>/tree/<program>" (the program's link in a real install folder).
std::optional<std::string> work_folder_of_link(const std::filesystem::path& link, std::string_view install_name) {
  // Accepts "W/tree" or "../W/tree/..." where W is a work folder name for this install; anything
  // after the tree part is not checked. A target "W" alone yields nothing.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  auto part = target.begin();
  if (part != target.end() && *part == "..") ++part;
  if (part == target.end()) return std::nullopt;
  std::string work = part->string();
  if (!is_update_work_folder_name(work, install_name) || ++part == target.end() || *part != kUpdateTreeName)
    return std::nullopt;
  return work;
}

}  // namespace

Result<void> switch_install_tree(const std::filesystem::path& tree, const std::filesystem::path& install_dir,
                                 std::string_view program, const SwitchOptions& options) {
  auto failed = [](std::string_view why) { return fail(fmt::format("switching to the new build failed: {}", why)); };
  struct stat st {};
  // lstat, so an install folder that is a link is seen as a link.
  if (::lstat(install_dir.c_str(), &st) != 0) return failed(std::strerror(errno));
  const std::filesystem::path link = tree.parent_path() / kUpdateLinkName;
  const std::string work = tree.parent_path().filename().string();
  // Kept so "linked" is reported once, though the link may be made twice when the exchange falls
  // back.
  bool linked = false;
  // The new link, in the work folder until it is put in place (relative: it is read in the
  // install folder's parent, or in the install folder).
  auto make_link = [&](const std::filesystem::path& target) -> Result<void> {
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) return failed(std::strerror(errno));
    if (!linked && options.stage) options.stage("linked");
    linked = true;
    return {};
  };
  // On failure the new link is removed from the work folder; "switched" is reported only on
  // success.
  auto switched = [&](Result<void> outcome) -> Result<void> {
    if (!outcome) {
      ::unlink(link.c_str());
      return failed(outcome.error());
    }
    if (options.stage) options.stage("switched");
    return {};
  };

  // Relative to the folder holding the final link, install_dir's parent, where the work folder
  // lives.
  std::filesystem::path to_tree = std::filesystem::path(work) / kUpdateTreeName;
  if (S_ISLNK(st.st_mode)) {
    if (auto made = make_link(to_tree); !made) return made;
    // The new link renamed over the old one replaces it in one step.
    return switched(options.rename(link, install_dir));
  }
  // A file or anything else at install_dir is refused before any link is made.
  if (!S_ISDIR(st.st_mode)) return failed("the program's folder is not a folder");
  if (options.exchange) {
    if (auto made = make_link(to_tree); !made) return made;
    // Both names swap at once: install_dir becomes the link, and the old folder ends up at the
    // link's path inside the work folder.
    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) return switched({});
    // Another file system or a refusal: nothing has changed.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return switched(fail(std::strerror(errno)));
  }
  // The target resolves from inside install_dir, whose ".." is its parent; the link is then
  // renamed over the program file.
  if (auto made = make_link(".." / to_tree / program); !made) return made;
  return switched(options.rename(link, install_dir / program));
}

std::vector<std::filesystem::path> update_leftovers(const std::filesystem::path& install_dir) {
  std::vector<std::filesystem::path> found;
  struct stat st {};
  // A missing install_dir yields an empty list.
  if (::lstat(install_dir.c_str(), &st) != 0) return found;
  const std::string install_name = install_dir.filename().string();
  // The work folders the install path leads into: through itself, or through the links in it.
  std::set<std::string> in_use;
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    if (auto work = work_folder_of_link(install_dir, install_name)) in_use.insert(*work);
  } else if (S_ISDIR(st.st_mode)) {
    for (std::filesystem::directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec)) {
      // is_symlink does not follow the link, so each link in a real install folder is read for the
      // work folder it leads into.
      if (std::error_code link_ec; it->is_symlink(link_ec)) {
        if (auto work = work_folder_of_link(it->path(), install_name)) in_use.insert(*work);
      } else if (it->path().filename().string().starts_with(kUpdateWorkPrefix) && is_real_directory(it->path())) {
        found.push_back(it->path());  // made inside it by earlier builds of the installer
      }
    }
  }
  for (std::filesystem::directory_iterator it(install_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Siblings that are not this install's work folders, or are links, are never listed.
    if (!is_update_work_folder_name(name, install_name) || !is_real_directory(it->path())) continue;
    if (!in_use.contains(name)) {
      found.push_back(it->path());
      continue;
    }
    std::error_code inner_ec;
    for (std::filesystem::directory_iterator inner(it->path(), inner_ec), end; !inner_ec && inner != end;
         inner.increment(inner_ec))
      if (inner->path().filename() != kUpdateTreeName) found.push_back(inner->path());
  }
  return found;
}

std::vector<std::string> remove_update_leftovers(const std::vector<std::filesystem::path>& leftovers) {
  std::vector<std::string> failures;
  for (const auto& path : leftovers) {
    std::error_code ec;
    // remove_all does not follow links and treats a missing path as no error; a failure is
    // recorded and the rest are still removed.
    std::filesystem::remove_all(path, ec);
    if (ec) failures.push_back(fmt::format("removing {} failed: {}", path.filename().string(), ec.message()));
  }
  return failures;
}

}  // namespace orv::platform
