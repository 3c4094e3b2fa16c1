/*
 * Unpacks an update archive into a folder and moves its top-level entries into an install folder.
 * unpack_update_archive reads a gzip-compressed tar from a descriptor with libarchive. For each
 * entry it checks path, link target, type and size, then rewrites the path under the canonical
 * destination before libarchive's disk writer writes it. swap_in_update moves each unpacked
 * top-level entry into place, first setting aside any entry already there. It records each rename
 * so that a failure can be reversed in the opposite order.
 */
#include "platform/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace orv::platform {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The path with "." and empty parts dropped; nothing when it is absolute or has a ".." part.
std::optional<std::string> relative_inside(std::string_view path) {
  // Example: "./a//b/" gives "a/b", "." gives an empty path, and "a/../b" and "/etc" give nothing.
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
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return out;
}

// libarchive's text, with the system's reason when it didn't say it (a full disk reads
// "Write failed" alone otherwise).
std::string unpack_error(archive* a, std::string_view fallback) {
  std::string text = archive_error_string(a) != nullptr ? archive_error_string(a) : std::string(fallback);
  // Only a positive code is a system error number whose text can be appended.
  int code = archive_errno(a);
  // libarchive reports a bad format as EILSEQ and a misuse as EINVAL: their texts would mislead.
  if (code > 0 && code != EILSEQ && code != EINVAL && text.find(std::strerror(code)) == std::string::npos)
    text += fmt::format(": {}", std::strerror(code));
  return fmt::format("unpacking the update failed: {}", text);
}

}  // namespace

Result<void> unpack_update_archive(int fd, const std::filesystem::path& into, UnpackLimits limits) {
  std::error_code ec;
  // Canonical so that every rewritten path and hard-link target below shares one absolute root
  // with no symlinks in it.
  std::filesystem::path root = std::filesystem::canonical(into, ec);
  if (ec) return fail(fmt::format("unpacking the update failed: {}", ec.message()));
  // The descriptor may have been used before, so the archive is always read from its first byte.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(fmt::format("unpacking the update failed: {}", std::strerror(errno)));

  std::unique_ptr<archive, ArchiveFree> in(archive_read_new());
  std::unique_ptr<archive, DiskFree> out(archive_write_disk_new());
  if (!in || !out) return fail("unpacking the update failed: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Besides applying times and the masked modes, the writer itself refuses paths through an
  // existing symlink or with a ".." part.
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
    // Counted before the path checks, so skipped entries such as "." count toward the limit too.
    if (++entries > limits.max_entries)
      return fail(fmt::format("the update archive holds more than {} entries", limits.max_entries));

    const char* raw_path = archive_entry_pathname(entry);
    std::optional<std::string> path = raw_path != nullptr ? relative_inside(raw_path) : std::nullopt;
    std::string shown = raw_path != nullptr ? raw_path : "(unreadable name)";
    if (!path) return fail(fmt::format("the update archive would write outside its folder: {}", shown));
    if (path->empty()) continue;  // the folder itself

    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hardlink != nullptr) {
      auto target = relative_inside(hardlink);
      if (!target || target->empty())
        return fail(fmt::format("the update archive holds a link leaving its folder: {}", shown));
      // Rewritten onto the same absolute root as the entry's own path, so the link names the file
      // inside the folder.
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string_view t = target != nullptr ? target : "";
      auto inside = relative_inside(t);
      if (!inside || inside->empty())
        return fail(fmt::format("the update archive holds a link leaving its folder: {}", shown));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("the update archive holds a special file: {}", shown));
    }

    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      // The min keeps the unsigned subtraction from wrapping. With max 100 and 90 already written,
      // a declared size of 20 exceeds the remaining 10 and fails before the header is written.
      if (size > limits.max_bytes - std::min(bytes, limits.max_bytes))
        return fail(fmt::format("the update archive unpacks to more than {} bytes", limits.max_bytes));
    }
    // Example: 04777 becomes 0755, and a directory stored as 0055 becomes 0755 so that its entries
    // can still be written into it.
    mode_t perm = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) perm |= 0700;
    archive_entry_set_perm(entry, perm);
    archive_entry_set_pathname(entry, (root / *path).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return fail(unpack_error(out.get(), "can't write"));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // Counting the bytes actually read catches entries whose declared size was missing or too
    // small; the offset places each block where it belongs.
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      bytes += size;
      if (bytes > limits.max_bytes)
        return fail(fmt::format("the update archive unpacks to more than {} bytes", limits.max_bytes));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return fail(unpack_error(out.get(), "can't write"));
    }
    if (r != ARCHIVE_EOF) return fail(unpack_error(in.get(), "a damaged entry"));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return fail(unpack_error(out.get(), "can't write"));
  }
  // Closing can still fail, so its result decides the outcome.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(unpack_error(out.get(), "can't finish"));
  return {};
}

Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces an existing file in one step; the error names only the file, not its folder.
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(fmt::format("moving {} failed: {}", from.filename().string(), std::strerror(errno)));
  return {};
}

std::expected<void, SwapFailure> swap_in_update(const std::filesystem::path& staged,
                                                const std::filesystem::path& install_dir,
                                                const std::filesystem::path& previous, const RenameStep& rename) {
  std::error_code ec;
  std::vector<std::string> names;
  // Only top-level names are moved; iteration stops at the first error, which fails the swap
  // before anything moves.
  for (std::filesystem::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return std::unexpected(SwapFailure{fmt::format("reading the unpacked update failed: {}", ec.message())});
  // Sorted so that entries move in a fixed order, whatever order the directory lists them in.
  std::sort(names.begin(), names.end());

  struct Step {
    std::filesystem::path from;
    std::filesystem::path to;
  };
  std::vector<Step> done;
  // Only successful renames are recorded, so the undo reverses exactly what happened.
  auto move = [&](const std::filesystem::path& from, const std::filesystem::path& to) -> Result<void> {
    auto moved = rename(from, to);
    if (moved) done.push_back({from, to});
    return moved;
  };
  // Starts as success, so an empty unpacked folder returns success without moving anything.
  Result<void> outcome;
  for (const auto& name : names) {
    std::filesystem::path target = install_dir / name;
    struct stat st {};
    // Uses lstat, so a dangling symlink still counts as present and is set aside.
    if (::lstat(target.c_str(), &st) == 0) {
      if (outcome = move(target, previous / name); !outcome) break;
    }
    if (outcome = move(staged / name, target); !outcome) break;
  }
  if (outcome) return {};

  // Undo everything that can be undone, even past a failed step.
  std::optional<std::string> undo_error;
  // Newest first: a new entry leaves the target before the old one is moved back into it.
  for (auto step = done.rbegin(); step != done.rend(); ++step) {
    if (auto undone = rename(step->to, step->from); !undone && !undo_error) undo_error = undone.error();
  }
  // The false flag marks a swap whose undo failed; the first undo error is reported together with
  // the original one.
  if (undo_error)
    return std::unexpected(SwapFailure{
        fmt::format("{}; putting the installed version back failed too: {}", outcome.error(), *undo_error), false});
  return std::unexpected(SwapFailure{outcome.error()});
}

}  // namespace orv::platform
