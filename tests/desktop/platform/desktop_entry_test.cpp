// The Exec line of the program's own desktop entries: bare where every opener reads it alike,
// through a plain link otherwise.
#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace orv::platform {
namespace {

TEST(DesktopEntry, APathStandsBareOnlyWhenEveryOpenerReadsItAsOneWord) {
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/orvanta", true},
      {"/opt/orvanta-0.2/bin/orvanta", true},
      {"/a/b_c.d+e,f@g:h=i/x", true},
      {"/opt/Orvanta App/orvanta", false},  // a blank splits it
      {"/home/o'neil/orvanta", false},       // quotes, shell and glob characters
      {"/home/a\"b/orvanta", false},
      {"/x/$HOME/orvanta", false},
      {"/x/*/orvanta", false},
      {"/x/a\\sb/orvanta", false},          // the entry format's escapes
      {"/x/100%u/orvanta", false},          // a field code
      {"/x/caf\xc3\xa9/orvanta", false},
      {"/x/tab\there", false},
      {"relative/orvanta", false},
      {"", false},
  };
  for (const auto& [path, plain] : cases) EXPECT_EQ(plain_exec_path(path), plain) << path;
}

TEST(DesktopEntry, AnUnplainProgramIsReachedThroughALink) {
  orv::test::TempDir dir;
  auto link = dir.path() / "bin" / "orvanta";
  EXPECT_EQ(desktop_exec("/usr/bin/orvanta", "%u", link), "/usr/bin/orvanta %u");
  EXPECT_EQ(desktop_exec("/usr/bin/orvanta", "", link), "/usr/bin/orvanta");
  EXPECT_FALSE(std::filesystem::exists(link)) << "a plain path needs no link";

  auto spaced = dir.path() / "Orvanta App" / "orvanta";
  EXPECT_EQ(desktop_exec(spaced, "%u", link), link.string() + " %u");
  EXPECT_EQ(std::filesystem::read_symlink(link), spaced);
  // Made again (the program moved): the link follows.
  auto moved = dir.path() / "Orvanta 2" / "orvanta";
  EXPECT_EQ(desktop_exec(moved, "", link), link.string());
  EXPECT_EQ(std::filesystem::read_symlink(link), moved);

  // Without a plain place for the link: quoted as the entry format asks (the string escape of a
  // backslash comes on top of the quoting's), "%" doubled.
  auto nowhere = dir.path() / "no plain place" / "orvanta";
  EXPECT_EQ(desktop_exec("/opt/my \"app\" 100%/a\\b", "%u", nowhere),
            "\"/opt/my \\\\\"app\\\\\" 100%%/a\\\\\\\\b\" %u");
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

}  // namespace
}  // namespace orv::platform
