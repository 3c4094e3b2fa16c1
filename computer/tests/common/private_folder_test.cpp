#include "orv/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace orv {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void make_file(const std::filesystem::path& p, unsigned mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

void make_folder(const std::filesystem::path& p, unsigned mode) {
  std::filesystem::create_directories(p);
  ::chmod(p.c_str(), mode);
}

// The process's umask for the test's span: that of a build that left its folders open to others,
// or of a program that writes there later.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

struct Expected {
  std::filesystem::path path;
  unsigned mode;
};

void expect_modes(const std::vector<Expected>& rows) {
  for (const auto& row : rows) EXPECT_EQ(mode_of(row.path), row.mode) << row.path;
}

TEST(PrivateFolder, MissingFoldersAreMadeOwnerOnly) {
  test::TempDir root;
  Umask open_to_all(0);
  auto folder = root.path() / "share" / "com.orvanta.desktop";
  make_private_folder(folder);
  expect_modes({{root.path() / "share", 0700}, {folder, 0700}});
}

// What an earlier build left open to others is closed to them; the owner keeps what it had, links
// are not followed, and another user's file is left as it is.
TEST(PrivateFolder, AnEarlierBuildsFolderIsMendedWithoutFollowingLinks) {
  test::TempDir root;
  Umask open_to_all(0);
  auto folder = root.path() / "data";
  auto outside = root.path() / "outside";
  make_folder(folder / "webkit" / "localstorage", 0755);
  for (const auto& f : {folder, folder / "webkit"}) ::chmod(f.c_str(), 0755);
  make_file(folder / "webkit" / "cookies.sqlite", 0644);
  make_file(folder / "webkit" / "localstorage" / "page.localstorage", 0666);
  make_file(folder / "tool", 0755);
  make_file(folder / "read-only", 0444);
  make_file(folder / "theirs", 0644);
  bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown((folder / "theirs").c_str(), 4242, 4242), 0);
  }
  make_folder(outside, 0755);
  make_file(outside / "note", 0644);
  std::filesystem::create_symlink(outside / "note", folder / "note-link");
  std::filesystem::create_symlink(outside, folder / "outside-link");
  // The folder itself a link: what it leads to is left as it is.
  std::filesystem::create_symlink(outside, root.path() / "linked");

  make_private_folder(folder);
  make_private_folder(root.path() / "linked");

  expect_modes({
      {folder, 0700},
      {folder / "webkit", 0700},
      {folder / "webkit" / "localstorage", 0700},
      {folder / "webkit" / "cookies.sqlite", 0600},
      {folder / "webkit" / "localstorage" / "page.localstorage", 0600},
      {folder / "tool", 0700},
      {folder / "read-only", 0400},
      {outside, 0755},
      {outside / "note", 0644},
  });
  if (as_root) {
    EXPECT_EQ(mode_of(folder / "theirs"), 0644u);
  }
}

// Whatever is made there afterwards, by any program with the usual umask, is the owner's only:
// in the folder, in a folder made later and in one an earlier build left.
TEST(PrivateFolder, WhatIsMadeThereLaterIsOwnerOnlyWhateverTheUmask) {
  test::TempDir root;
  auto folder = root.path() / "data";
  make_folder(folder / "earlier", 0755);
  make_private_folder(folder);
  if (::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
    GTEST_SKIP() << "this file system keeps no access lists";
  }

  Umask usual(022);
  auto create = [](const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
  };
  create(folder / "cookies.sqlite");
  ASSERT_EQ(::mkdir((folder / "storage").c_str(), 0777), 0);
  create(folder / "storage" / "origin");
  create(folder / "earlier" / "cache");
  expect_modes({
      {folder / "cookies.sqlite", 0600},
      {folder / "storage", 0700},
      {folder / "storage" / "origin", 0600},
      {folder / "earlier" / "cache", 0600},
  });
}

}  // namespace
}  // namespace orv
