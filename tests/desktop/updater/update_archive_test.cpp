// Unpacking update archives (what may be written and where), switching the program's path to the
// unpacked build in one step, and finding what installs leave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "update_fixtures.h"
#include "updater/update_archive.h"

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

// An install folder beside a work folder holding the new build's tree, as the installer has them
// right before the switch.
struct InstallFolders {
  InstallFolders() {
    std::filesystem::create_directories(install);
    test::write_whole_file(install / "orvanta", "old");
    std::filesystem::create_directories(install / "web-extension");
    test::write_whole_file(install / "web-extension" / "libext.so", "old ext");
    test::write_whole_file(install / "notes.txt", "kept");
    std::filesystem::permissions(install, std::filesystem::perms(0750));
    work = *make_update_work_folder(install);
    built = work / kUpdateTreeName;
    std::filesystem::create_directories(built);
    test::write_whole_file(built / "orvanta", "new");
    std::filesystem::create_directories(built / "web-extension");
    test::write_whole_file(built / "web-extension" / "libext.so", "new ext");
    test::write_whole_file(built / "added", "added");
  }
  // Makes the install folder what an earlier update leaves: a link to the build in use, which
  // sits in a work folder of its own.
  void install_as_link() {
    previous = dir.path() / ".orvanta-update-orvanta-Prev12";
    std::filesystem::create_directories(previous);
    std::filesystem::rename(install, previous / kUpdateTreeName);
    std::filesystem::create_directory_symlink(".orvanta-update-orvanta-Prev12/tree", install);
  }
  // The work folders beside the install folder.
  std::vector<std::string> work_folders() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(kUpdateWorkPrefix)) out.push_back(e.path().filename().string());
    return out;
  }
  test::TempDir dir;
  std::filesystem::path install = dir.path() / "orvanta";
  std::filesystem::path work;
  std::filesystem::path built;
  std::filesystem::path previous;  // the work folder of the build in use, once install_as_link
};
struct Switching : ::testing::Test, InstallFolders {};

TEST_F(Switching, TheWorkFolderIsNamedAfterTheInstallFolderBesideIt) {
  EXPECT_EQ(work.parent_path(), dir.path());
  EXPECT_TRUE(is_update_work_folder_name(work.filename().string(), "orvanta")) << work;
  struct stat st {};
  ASSERT_EQ(::lstat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  struct Row {
    std::string name;
    bool ours;
  };
  std::vector<Row> rows = {
      {".orvanta-update-orvanta-Ab3xYz", true},   {".orvanta-update-orvanta-beta-Ab3xYz", false},
      {".orvanta-update-orvanta-Ab3xY", false},   {".orvanta-update-orvanta-Ab3xYz1", false},
      {".orvanta-update-orvanta-Ab.xYz", false},  {".orvanta-update-Ab3xYz", false},
      {".orvanta-update-orvantaXAb3xYz", false},  {"orvanta-update-orvanta-Ab3xYz", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_update_work_folder_name(row.name, "orvanta"), row.ours) << row.name;
  EXPECT_FALSE(make_update_work_folder("/"));
}

// A build an update put in place runs from its work folder; it is started again, and by the
// desktop entries it writes, through the install path beside that folder.
TEST_F(Switching, TheProgramsLaunchPathLeadsThroughTheInstallPath) {
  std::filesystem::create_directories(dir.path() / "orvanta-beta");
  const auto& d = dir.path();
  struct Row {
    std::filesystem::path running;
    std::filesystem::path launched;
  };
  std::vector<Row> rows = {
      {d / ".orvanta-update-orvanta-Ab3xYz/tree/orvanta", install / "orvanta"},
      {d / ".orvanta-update-orvanta-beta-Ab3xYz/tree/orvanta", d / "orvanta-beta/orvanta"},
      {d / ".orvanta-update-gone-Ab3xYz/tree/orvanta", d / ".orvanta-update-gone-Ab3xYz/tree/orvanta"},
      {d / ".orvanta-update-orvanta-Ab3xY/tree/orvanta", d / ".orvanta-update-orvanta-Ab3xY/tree/orvanta"},
      {d / ".orvanta-update-orvanta-Ab3xYz/other/orvanta", d / ".orvanta-update-orvanta-Ab3xYz/other/orvanta"},
      {d / ".orvanta-update--Ab3xYz/tree/orvanta", d / ".orvanta-update--Ab3xYz/tree/orvanta"},
      {install / "orvanta", install / "orvanta"},
  };
  for (const auto& row : rows) EXPECT_EQ(program_launch_path(row.running), row.launched) << row.running;
}

// Every way of switching ends the same for the program's path: it starts the new build, made
// whole with what the build before held besides the update's entries, with that folder's
// permissions. What is left over (the build before, the spare link) is found and removed, the
// build in use kept.
TEST_F(Switching, TheProgramsPathStartsTheNewBuildWhole) {
  struct Row {
    std::string name;
    bool link_before;
    bool exchange;
    std::string link;  // the link switched: the install path itself ("") or its program
  };
  const std::vector<Row> rows = {
      {"a folder, exchanged with a link", false, true, ""},
      {"a folder that can't be exchanged: its program becomes a link", false, false, "orvanta"},
      {"a link, replaced", true, true, ""},
      {"a link where nothing can be exchanged", true, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InstallFolders s;
    if (row.link_before) s.install_as_link();
    std::vector<std::string> stages;
    auto record = [&](std::string_view n) { stages.emplace_back(n); };
    auto installed = std::filesystem::canonical(s.install / "orvanta").parent_path();
    ASSERT_TRUE(complete_update_tree(s.built, installed, record));
    auto switched = switch_install_tree(s.built, s.install, "orvanta",
                                        {.exchange = row.exchange, .rename = rename_path, .stage = record});
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(stages, (std::vector<std::string>{"carrying-over", "linked", "switched"}));
    std::string work_name = s.work.filename().string();
    EXPECT_EQ(std::filesystem::read_symlink(row.link.empty() ? s.install : s.install / row.link),
              row.link.empty() ? work_name + "/tree" : "../" + work_name + "/tree/orvanta");

    auto leftovers = update_leftovers(s.install);
    std::set<std::filesystem::path> expected;
    if (row.link_before) expected.insert(s.previous);
    if (!row.link_before && row.exchange) expected.insert(s.work / kUpdateLinkName);  // the old folder
    EXPECT_EQ(std::set<std::filesystem::path>(leftovers.begin(), leftovers.end()), expected);
    EXPECT_TRUE(remove_update_leftovers(leftovers).empty());
    EXPECT_EQ(s.work_folders(), std::vector<std::string>{work_name});

    auto program = std::filesystem::canonical(s.install / "orvanta");
    EXPECT_EQ(program, std::filesystem::canonical(s.built / "orvanta"));
    auto got = tree(program.parent_path());
    EXPECT_EQ(got["orvanta"].substr(0, 3), "new");
    EXPECT_EQ(got["web-extension/libext.so"].substr(0, 7), "new ext");
    EXPECT_EQ(got["added"].substr(0, 5), "added");
    EXPECT_EQ(got["notes.txt"].substr(0, 4), "kept");
    EXPECT_EQ(got.size(), 5u);
    struct stat st {};
    ASSERT_EQ(::lstat(s.built.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(program_launch_path(program), s.install / "orvanta");
  }
}

TEST_F(Switching, CarryingOverKeepsFoldersLinksAndModesAndLeavesTheInstallersFoldersOut) {
  std::filesystem::create_directories(install / "share" / "deep" / "er");
  test::write_whole_file(install / "share" / "deep" / "er" / "data", "data");
  std::filesystem::create_symlink("deep/er/data", install / "share" / "link");
  std::filesystem::create_symlink("/etc/hostname", install / "outside");
  std::filesystem::permissions(install / "share" / "deep", std::filesystem::perms(0555));
  ASSERT_EQ(::mkfifo((install / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(install / ".orvanta-update-AbCdEf" / "unpacked");
  ASSERT_TRUE(complete_update_tree(built, install));
  auto got = tree(built);
  EXPECT_EQ(got["share/deep/er/data"], "data mode 420");
  EXPECT_EQ(got["share/deep"], "dir mode 365");
  EXPECT_EQ(got["share/link"], "-> deep/er/data");
  EXPECT_EQ(got["outside"], "-> /etc/hostname");
  EXPECT_EQ(got["orvanta"], "new mode 420") << "the update's own entries are not replaced";
  EXPECT_FALSE(got.contains("pipe"));
  EXPECT_FALSE(got.contains(".orvanta-update-AbCdEf"));
  // Files are the same files, not copies.
  struct stat a {}, b {};
  ASSERT_EQ(::stat((install / "notes.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((built / "notes.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  std::filesystem::permissions(install / "share" / "deep", std::filesystem::perms(0755));
  std::filesystem::permissions(built / "share" / "deep", std::filesystem::perms(0755));
}

// The rename that would put the link in place fails: the install path is as it was, and no link
// is left behind.
TEST_F(Switching, AFailedSwitchChangesNothing) {
  for (bool link_before : {false, true}) {
    SCOPED_TRACE(link_before ? "a link" : "a folder");
    InstallFolders s;
    if (link_before) s.install_as_link();
    auto before = tree(s.install);
    auto no_room = [](const std::filesystem::path&, const std::filesystem::path&) -> Result<void> {
      return fail("no room");
    };
    auto switched =
        switch_install_tree(s.built, s.install, "orvanta", {.exchange = false, .rename = no_room, .stage = {}});
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "switching to the new build failed: no room");
    EXPECT_EQ(tree(s.install), before);
    EXPECT_EQ(std::filesystem::is_symlink(s.install), link_before);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(s.work / kUpdateLinkName)));
  }
}

// What the start removes: this install folder's work folders beside it (not another install's,
// not a link or a file of such a name) and those earlier installers made inside it; nothing at
// all while the install folder is missing.
TEST_F(Switching, TheStartRemovesOnlyThisInstallsLeftovers) {
  auto other = dir.path() / ".orvanta-update-orvanta-beta-Ab3xYz";
  std::filesystem::create_directories(other / "tree");
  auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere / "keep");
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / ".orvanta-update-orvanta-Lnk123");
  test::write_whole_file(dir.path() / ".orvanta-update-orvanta-File12", "x");
  auto inside = install / ".orvanta-update-Xy12Ab";
  std::filesystem::create_directories(inside / "previous");
  auto install_before = tree(install);

  std::filesystem::rename(install, dir.path() / "moved");
  EXPECT_TRUE(update_leftovers(install).empty());
  std::filesystem::rename(dir.path() / "moved", install);

  auto leftovers = update_leftovers(install);
  std::set<std::filesystem::path> found(leftovers.begin(), leftovers.end());
  EXPECT_EQ(found, (std::set<std::filesystem::path>{work, inside}));
  EXPECT_TRUE(remove_update_leftovers(leftovers).empty());
  EXPECT_TRUE(std::filesystem::exists(other / "tree"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".orvanta-update-orvanta-File12"));
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_FALSE(std::filesystem::exists(inside));
  install_before.erase(".orvanta-update-Xy12Ab");
  install_before.erase(".orvanta-update-Xy12Ab/previous");
  EXPECT_EQ(tree(install), install_before);
}

}  // namespace
}  // namespace orv::platform
