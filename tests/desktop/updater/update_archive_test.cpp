// Unpacking update archives (what may be written and where) and swapping the unpacked entries
// into the install folder with every rename undone when one fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/update_archive.h"
#include "temp_dir.h"
#include "update_fixtures.h"

namespace orv::platform {
namespace {

using test::tar_dir;
using test::tar_file;
using test::tar_link;
using test::TarEntry;

// Every path below root with what it is: file contents, "dir", or "-> target"; and modes.
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string mode = " mode " + std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode))
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = "dir" + mode;
    else
      out[rel] = test::read_whole_file(it->path()) + mode;
  }
  return out;
}

struct Unpacking : ::testing::Test {
  // Unpacks an archive of the entries into a fresh folder "into" beside a folder "outside".
  Result<void> unpack(const std::vector<TarEntry>& entries, UnpackLimits limits = {}) {
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    std::filesystem::create_directories(outside);
    auto archive = dir.path() / "update.tar.gz";
    test::write_tar_gz(archive, entries);
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = unpack_update_archive(fd, into, limits);
    ::close(fd);
    return result;
  }
  test::TempDir dir;
  std::filesystem::path into = dir.path() / "work" / "into";
  std::filesystem::path outside = dir.path() / "work" / "outside";
};

TEST_F(Unpacking, AProgramFolderUnpacksAsItIsWithoutSetIdBits) {
  auto done = unpack({
      tar_dir("./"),
      tar_file("./orvanta", "new build", 04755),
      tar_dir("web-extension"),
      tar_file("web-extension/libext.so", "ext", 0644),
      tar_file("lib/deep/data.bin", std::string(100000, 'z'), 0600),
      tar_link("lib/current", "deep"),
      {"orvanta-hardlink", TarEntry::Kind::Hardlink, "orvanta", 0755},
  });
  ASSERT_TRUE(done) << done.error();
  auto got = tree(into);
  EXPECT_EQ(got["orvanta"], "new build mode 493");  // 0755: the set-user-id bit is dropped
  EXPECT_EQ(got["web-extension"], "dir mode 493");
  EXPECT_EQ(got["web-extension/libext.so"], "ext mode 420");
  EXPECT_EQ(got["lib/deep/data.bin"], std::string(100000, 'z') + " mode 384");
  EXPECT_EQ(got["lib/current"], "-> deep");
  EXPECT_EQ(got["orvanta-hardlink"], "new build mode 493");
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(Unpacking, EntriesThatWouldLeaveTheFolderOrAreSpecialAreRefused) {
  struct Row {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  std::vector<Row> rows = {
      {"a parent path", {tar_file("../outside/x", "x")}, "the update archive would write outside its folder: ../outside/x"},
      {"a parent path inside a path",
       {tar_file("./a/../../outside/x", "x")},
       "the update archive would write outside its folder: ./a/../../outside/x"},
      {"an absolute path", {tar_file("/tmp/orv-absolute", "x")},
       "the update archive would write outside its folder: /tmp/orv-absolute"},
      {"a link upward", {tar_link("up", "../outside")}, "the update archive holds a link leaving its folder: up"},
      {"a link upward and back", {tar_dir("a"), tar_link("a/l", "../a")},
       "the update archive holds a link leaving its folder: a/l"},
      {"an absolute link", {tar_link("etc", "/etc")}, "the update archive holds a link leaving its folder: etc"},
      {"a hard link upward",
       {{"h", TarEntry::Kind::Hardlink, "../outside/victim", 0644}},
       "the update archive holds a link leaving its folder: h"},
      {"a device", {{"null", TarEntry::Kind::CharDevice, "", 0666}}, "the update archive holds a special file: null"},
      {"a pipe", {{"pipe", TarEntry::Kind::Fifo, "", 0644}}, "the update archive holds a special file: pipe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto done = unpack(row.entries);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), row.error);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/orv-absolute"));

  // A file written through a link that an earlier entry made is refused too, although the link
  // stays inside: writing never follows a link.
  auto through = unpack({tar_dir("sub"), tar_link("link", "sub"), tar_file("link/file", "x")});
  ASSERT_FALSE(through);
  EXPECT_FALSE(std::filesystem::exists(into / "sub" / "file"));
}

TEST_F(Unpacking, LimitsOnEntriesAndSize) {
  auto many = unpack({tar_file("a", "1"), tar_file("b", "2"), tar_file("c", "3")}, {.max_bytes = 100, .max_entries = 2});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "the update archive holds more than 2 entries");
  auto big = unpack({tar_file("a", std::string(60, 'a')), tar_file("b", std::string(60, 'b'))},
                    {.max_bytes = 100, .max_entries = 10});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "the update archive unpacks to more than 100 bytes");
  auto garbage_path = dir.path() / "garbage";
  test::write_whole_file(garbage_path, "this is not a gzip stream");
  int fd = ::open(garbage_path.c_str(), O_RDONLY | O_CLOEXEC);
  auto garbage = unpack_update_archive(fd, into);
  ::close(fd);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("unpacking the update failed: ")) << garbage.error();
}

struct Swapping : ::testing::Test {
  Swapping() {
    for (auto* d : {&staged, &install, &previous}) std::filesystem::create_directories(*d);
    test::write_whole_file(install / "orvanta", "old");
    std::filesystem::create_directories(install / "web-extension");
    test::write_whole_file(install / "web-extension" / "libext.so", "old ext");
    test::write_whole_file(install / "notes.txt", "kept");
    test::write_whole_file(staged / "orvanta", "new");
    std::filesystem::create_directories(staged / "web-extension");
    test::write_whole_file(staged / "web-extension" / "libext.so", "new ext");
    test::write_whole_file(staged / "added", "added");
  }
  test::TempDir dir;
  std::filesystem::path staged = dir.path() / "staged";
  std::filesystem::path install = dir.path() / "install";
  std::filesystem::path previous = dir.path() / "previous";
};

TEST_F(Swapping, TheNewEntriesTakeThePlaceOfTheOldOnes) {
  ASSERT_TRUE(swap_in_update(staged, install, previous));
  auto got = tree(install);
  EXPECT_EQ(got["orvanta"].substr(0, 3), "new");
  EXPECT_EQ(got["web-extension/libext.so"].substr(0, 7), "new ext");
  EXPECT_EQ(got["added"].substr(0, 5), "added");
  EXPECT_EQ(got["notes.txt"].substr(0, 4), "kept");
  EXPECT_EQ(tree(previous)["orvanta"].substr(0, 3), "old");
  EXPECT_TRUE(std::filesystem::is_empty(staged));
}

TEST_F(Swapping, AFailedRenameAtAnyStepPutsEverythingBack) {
  auto install_before = tree(install);
  auto staged_before = tree(staged);
  // added (new name: 1 rename), orvanta (2), web-extension (2): five renames.
  for (int failing = 0; failing < 5; ++failing) {
    SCOPED_TRACE("rename " + std::to_string(failing) + " fails");
    int n = 0;
    auto rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) -> Result<void> {
      if (n++ == failing) return fail("no room");
      return rename_path(from, to);
    };
    auto swapped = swap_in_update(staged, install, previous, rename);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().error, "no room");
    EXPECT_TRUE(swapped.error().undone);
    EXPECT_EQ(tree(install), install_before);
    EXPECT_EQ(tree(staged), staged_before);
    EXPECT_TRUE(std::filesystem::is_empty(previous));
  }
  EXPECT_TRUE(swap_in_update(staged, install, previous));
}

TEST_F(Swapping, WhenUndoingFailsTooTheErrorSaysSo) {
  int n = 0;
  auto rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) -> Result<void> {
    ++n;
    if (n == 3 || n == 4) return fail(n == 3 ? "no room" : "still no room");
    return rename_path(from, to);
  };
  auto swapped = swap_in_update(staged, install, previous, rename);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().error, "no room; putting the installed version back failed too: still no room");
  EXPECT_FALSE(swapped.error().undone);
}

}  // namespace
}  // namespace orv::platform
