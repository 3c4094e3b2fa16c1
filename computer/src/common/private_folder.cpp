#include "orv/private_folder.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace orv {
namespace {

// Deeper than anything the application or its web views make.
constexpr int kMaxDepth = 64;
constexpr const char* kDefaultAclName = "system.posix_acl_default";
constexpr mode_t kOwnersBits = 07700;  // the owner's permissions and the special bits

// The default access list user::rwx, group::---, other::--- in the kernel's form: the version,
// then each entry's tag, permissions and (unused) id, little-endian, in the order of the tags.
using AclBytes = std::array<unsigned char, sizeof(posix_acl_xattr_header) + 3 * sizeof(posix_acl_xattr_entry)>;
AclBytes owner_only_acl() {
  AclBytes bytes{};
  posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  std::memcpy(bytes.data(), &header, sizeof header);
  const std::array<std::pair<int, int>, 3> entries = {
      {{ACL_USER_OBJ, ACL_READ | ACL_WRITE | ACL_EXECUTE}, {ACL_GROUP_OBJ, 0}, {ACL_OTHER, 0}}};
  std::size_t at = sizeof header;
  for (const auto& [tag, perm] : entries) {
    posix_acl_xattr_entry entry{htole16(static_cast<std::uint16_t>(tag)), htole16(static_cast<std::uint16_t>(perm)),
                                htole32(static_cast<std::uint32_t>(ACL_UNDEFINED_ID))};
    std::memcpy(bytes.data() + at, &entry, sizeof entry);
    at += sizeof entry;
  }
  return bytes;
}

void give_owner_only_default(int folder_fd) {
  static const AclBytes wanted = owner_only_acl();
  std::array<unsigned char, 2 * sizeof(AclBytes)> current{};
  ssize_t n = ::fgetxattr(folder_fd, kDefaultAclName, current.data(), current.size());
  if (n == static_cast<ssize_t>(wanted.size()) && std::memcmp(current.data(), wanted.data(), wanted.size()) == 0)
    return;
  (void)::fsetxattr(folder_fd, kDefaultAclName, wanted.data(), wanted.size(), 0);
}

// The folder open as `fd` (a real folder of this user, described by `st`) and what it holds.
// Takes `fd`. The folder is made private before anything in it is looked at, so from then on
// nobody else can swap what it holds.
void mend(int fd, const struct stat& st, uid_t me, int depth) {
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & kOwnersBits);
  give_owner_only_default(fd);
  DIR* dir = depth < kMaxDepth ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat entry {};
    if (::fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(entry.st_mode) || entry.st_uid != me || entry.st_dev != st.st_dev) continue;
    if (S_ISDIR(entry.st_mode)) {
      int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      struct stat opened {};
      if (::fstat(sub, &opened) != 0 || opened.st_ino != entry.st_ino || opened.st_dev != entry.st_dev) {
        ::close(sub);
        continue;
      }
      mend(sub, opened, me, depth + 1);
    } else if ((entry.st_mode & 077) != 0) {
      (void)::fchmodat(fd, e->d_name, entry.st_mode & kOwnersBits, AT_SYMLINK_NOFOLLOW);
    }
  }
  ::closedir(dir);
}

}  // namespace

void make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  uid_t me = ::geteuid();
  if (::fstat(fd, &st) != 0 || st.st_uid != me) {
    ::close(fd);
    return;
  }
  mend(fd, st, me, 0);
}

}  // namespace orv
