// Refs kept by a session: stable for a control, private, bounded, surviving damaged files.
#include "session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "process_probe.h"
#include "temp_dir.h"

namespace agent_desktop {
namespace {

// Every target shares one bus, window, index path and pair of runs, so only the path and the role
// tell two controls apart; the tests compare refs by that.
RefTarget target(const std::string& path, const std::string& role = "AXButton") {
  return RefTarget{":1.5", path, "w-42", role, {0, 1, 2}, 0, "x-run", "bus-run"};
}

// Times are passed in as milliseconds rather than read from a clock, so the expiry tests can step
// exactly one millisecond past a limit.
constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(Session, AControlKeepsItsRefAndRefsResolveInLaterRuns) {
  orv::test::TempDir dir;
  auto s = Session::open_in(dir.path(), "orvanta");
  ASSERT_TRUE(s.has_value());
  // Refs are numbered in the order the targets are given, from e1 in an empty session.
  auto first = s->assign({target("/a/1"), target("/a/2")}, kNow);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<std::string>{"e1", "e2"}));
  // A later run reads the file afresh.
  auto later = Session::open_in(dir.path(), "orvanta");
  ASSERT_TRUE(later.has_value());
  // A fresh open of the same session reads the file: /a/2 keeps e2 and the unseen /a/3 takes the
  // next number, e3.
  auto again = later->assign({target("/a/2"), target("/a/3")}, kNow + 1000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (std::vector<std::string>{"e2", "e3"}));
  auto third = Session::open_in(dir.path(), "orvanta");
  auto t = third->lookup("e1", kNow + 2000);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->bus, ":1.5");
  EXPECT_EQ(t->path, "/a/1");
  EXPECT_EQ(t->window, "w-42");
  EXPECT_EQ(t->role, "AXButton");
  EXPECT_EQ(t->index_path, (std::vector<int>{0, 1, 2}));
  // A ref never handed out finds nothing rather than failing.
  EXPECT_FALSE(third->lookup("e99", kNow).has_value());
  // Texts the file must escape come back as they were.
  const std::string odd = "AX\"Odd\\ ✓\n";
  // The role holds a quote, a backslash, a non-ASCII character and a newline, and the path a
  // quote, so a round trip through the file would change them if any were written unescaped.
  auto escaped = third->assign({target("/a/\"4", odd)}, kNow + 3000);
  ASSERT_TRUE(escaped.has_value());
  auto fourth = Session::open_in(dir.path(), "orvanta");
  auto o = fourth->lookup(escaped->front(), kNow + 3000);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->role, odd);
  EXPECT_EQ(o->path, "/a/\"4");
  // Sessions are apart.
  auto other = Session::open_in(dir.path(), "other");
  // Each session name has its own file (name.json in the folder, as later tests write it), so e1
  // of "orvanta" is unknown in "other".
  EXPECT_FALSE(other->lookup("e1", kNow).has_value());
}

TEST(Session, TheSameObjectInAnotherRunOfTheServerOrTheBusIsAnotherControl) {
  orv::test::TempDir dir;
  auto in_run = [](const std::string& x_run, const std::string& bus_run) {
    RefTarget t = target("/a/1");
    t.x_run = x_run;
    t.bus_run = bus_run;
    return t;
  };
  auto s = Session::open_in(dir.path(), "s");
  // Same bus and path in another X run or bus run gives e2 and e3; the last target repeats the
  // first's runs within the same call and gets e1 back.
  auto refs = s->assign({in_run("x1", "b1"), in_run("x2", "b1"), in_run("x1", "b2"), in_run("x1", "b1")}, kNow);
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(*refs, (std::vector<std::string>{"e1", "e2", "e3", "e1"}));
  // The runs a ref was read in come back with it.
  auto later = Session::open_in(dir.path(), "s");
  auto t = later->lookup("e3", kNow);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->x_run, "x1");
  EXPECT_EQ(t->bus_run, "b2");
  // A ref written before refs were bound to runs reads as bound to none.
  std::ofstream(dir.path() / "old.json")
      << R"({"next":2,"refs":{"e1":{"bus":":1.5","path":"/a/1","window":"w-42","role":"AXButton","at":[0],"seen":)"
      << kNow << "}}}";
  // The hand-written file has no run fields at all, yet the ref still resolves, with both runs
  // empty.
  auto old = Session::open_in(dir.path(), "old")->lookup("e1", kNow);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->x_run, "");
  EXPECT_EQ(old->bus_run, "");
}

TEST(Session, RefsExpireAnHourAfterTheLastReadThatReportedThem) {
  orv::test::TempDir dir;
  auto s = Session::open_in(dir.path(), "s");
  ASSERT_TRUE(s->assign({target("/a/1"), target("/a/2")}, kNow).has_value());
  const std::int64_t hour = 60 * 60 * 1000;
  // Read again half an hour later: e2 lives on from then.
  ASSERT_TRUE(s->assign({target("/a/2")}, kNow + hour / 2).has_value());
  auto later = Session::open_in(dir.path(), "s");
  // Last reported at kNow, e1 still resolves at exactly kNow + one hour and is gone one
  // millisecond later.
  EXPECT_TRUE(later->lookup("e1", kNow + hour).has_value());
  EXPECT_FALSE(later->lookup("e1", kNow + hour + 1).has_value());
  // The second assign at kNow + hour/2 moved e2's hour to end at kNow + 1.5 hours.
  EXPECT_TRUE(later->lookup("e2", kNow + hour + 1).has_value());
  // An expired control read again gets a new ref; numbers are never handed out twice.
  auto refs = later->assign({target("/a/1")}, kNow + 2 * hour);
  ASSERT_TRUE(refs.has_value());
  // The counter has reached 3 after e1 and e2, so the re-read control becomes e3 rather than
  // reviving e1.
  EXPECT_EQ(refs->front(), "e3");
}

TEST(Session, KeepsTheMostRecentlyReportedRefs) {
  orv::test::TempDir dir;
  auto s = Session::open_in(dir.path(), "s");
  std::vector<RefTarget> many;
  for (std::size_t i = 0; i < kMaxRefs; ++i) many.push_back(target("/old/" + std::to_string(i)));
  ASSERT_TRUE(s->assign(many, kNow).has_value());
  // kMaxRefs + 2 refs now exist, two over the cap; the two new ones were reported last.
  ASSERT_TRUE(s->assign({target("/new/1"), target("/new/2")}, kNow + 1).has_value());
  auto later = Session::open_in(dir.path(), "s");
  std::size_t alive = 0;
  for (std::size_t i = 1; i <= kMaxRefs + 2; ++i) alive += later->lookup("e" + std::to_string(i), kNow + 2) ? 1 : 0;
  // Exactly the cap survives, and e(kMaxRefs+1), the first new ref, is among them, so it is older
  // refs that give way.
  EXPECT_EQ(alive, kMaxRefs);
  EXPECT_TRUE(later->lookup("e" + std::to_string(kMaxRefs + 1), kNow + 2).has_value());

  // One read of a window with more controls than the cap keeps every ref it gave, and only those.
  std::vector<RefTarget> big;
  for (std::size_t i = 0; i < kMaxRefs + 10; ++i) big.push_back(target("/big/" + std::to_string(i)));
  // This single read hands out kMaxRefs + 10 refs, more than the cap, and every one must still
  // resolve.
  auto refs = later->assign(big, kNow + 3);
  ASSERT_TRUE(refs.has_value());
  auto last = Session::open_in(dir.path(), "s");
  for (const auto& ref : *refs) EXPECT_TRUE(last->lookup(ref, kNow + 4).has_value()) << ref;
  // e(kMaxRefs+2), reported by the earlier read, is pushed out by this larger one.
  EXPECT_FALSE(last->lookup("e" + std::to_string(kMaxRefs + 2), kNow + 4).has_value());
}

TEST(Session, ADamagedOrForeignFileCountsAsEmpty) {
  orv::test::TempDir dir;
  // Texts in order: not JSON, an array, a text counter with a number as ref, a ref without a path,
  // a bus that is an object, the right object inside an array, and a file cut short.
  for (std::string text : {std::string("{not json"), std::string("[]"), std::string(R"({"next":"x","refs":{"e1":5}})"),
                           std::string(R"({"refs":{"e1":{"bus":":1.1"}}})"),
                           std::string(R"({"refs":{"e1":{"bus":{"bus":":1.1"},"path":"/a"}}})"),
                           std::string(R"([{"refs":{"e1":{"bus":":1.1","path":"/a"}}}])"),
                           std::string(R"({"refs":{"e1":{"bus":":1.1","path":"/a"}})")}) {
    SCOPED_TRACE(text);
    std::ofstream(dir.path() / "s.json") << text;
    auto s = Session::open_in(dir.path(), "s");
    ASSERT_TRUE(s.has_value());
    // No damaged file yields e1, and assign must still succeed afterwards, writing over it.
    EXPECT_FALSE(s->lookup("e1", kNow).has_value());
    auto refs = s->assign({target("/a")}, kNow);
    ASSERT_TRUE(refs.has_value());
  }
  // A link in the file's place is never followed.
  std::filesystem::remove(dir.path() / "s.json");
  std::ofstream(dir.path() / "elsewhere.json")
      << R"({"next":7,"refs":{"e1":{"bus":":1.1","path":"/p","seen":1700000000000}}})";
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", dir.path() / "s.json");
  auto s = Session::open_in(dir.path(), "s");
  // The linked file holds a valid e1, so finding nothing shows the link was not read.
  EXPECT_FALSE(s->lookup("e1", kNow).has_value());
}

TEST(Session, OverlappingRunsGiveEachControlOneRef) {
  orv::test::TempDir dir;
  std::vector<std::vector<std::string>> got(4);
  {
    std::vector<std::jthread> runs;
    for (int r = 0; r < 4; ++r)
      runs.emplace_back([&, r] {
        auto s = Session::open_in(dir.path(), "s");
        // Four runs assign at once; each names the shared path and one path of its own.
        auto refs = s->assign({target("/shared"), target("/own/" + std::to_string(r))}, kNow);
        if (refs) got[static_cast<std::size_t>(r)] = *refs;
      });
  }
  // The jthreads joined when the block closed, so every run has finished before these checks.
  for (int r = 0; r < 4; ++r) {
    ASSERT_EQ(got[static_cast<std::size_t>(r)].size(), 2u);
    EXPECT_EQ(got[static_cast<std::size_t>(r)][0], got[0][0]);
  }
  std::set<std::string> own;
  for (const auto& g : got) own.insert(g[1]);
  // The four own paths got four distinct refs, so no number was given twice while the runs
  // overlapped.
  EXPECT_EQ(own.size(), 4u);
}

TEST(Session, TheFolderIsPrivate) {
  orv::test::TempDir dir;
  orv::test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto folder = session_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  EXPECT_EQ(*folder, dir.path() / "agent-desktop");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The folder is created under XDG_RUNTIME_DIR as agent-desktop with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder others may enter is not used.
  ::chmod(folder->c_str(), 0755);
  // With group and others allowed to enter, the folder is refused with SESSION_FOLDER rather than
  // tightened.
  auto loose = session_folder();
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error().code, "SESSION_FOLDER");
  ::chmod(folder->c_str(), 0700);

  // A link in its place is not followed.
  std::filesystem::remove_all(*folder);
  std::filesystem::create_directory(dir.path() / "target");
  ::chmod((dir.path() / "target").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir.path() / "target", *folder);
  // The link points at a private 0700 folder and is still refused.
  EXPECT_FALSE(session_folder().has_value());
}

TEST(Session, WithoutAPrivateRuntimeFolderItFallsBackToTheTemporaryFolder) {
  orv::test::TempDir dir;
  orv::test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0755);
  // XDG_RUNTIME_DIR unset, relative, or set to a folder others may enter (0755): each falls back.
  for (const char* value : {static_cast<const char*>(nullptr), "relative/path", runtime.path().c_str()}) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    orv::test::ScopedEnv run("XDG_RUNTIME_DIR", value);
    orv::test::ScopedEnv tmp("TMPDIR", dir.path().c_str());
    auto folder = session_folder();
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    // The fallback is TMPDIR/agent-desktop-<effective uid>, so users sharing the temporary folder
    // get separate folders.
    EXPECT_EQ(*folder, dir.path() / ("agent-desktop-" + std::to_string(::geteuid())));
  }
}

}  // namespace
}  // namespace agent_desktop
