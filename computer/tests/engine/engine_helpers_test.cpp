/*
 * Tests helpers shared by the engines. ClipboardRestore, run on a background ThreadGroup, reads
 * the clipboard through a desktop CLI runner and then clears it, sets the saved text back, or
 * leaves it, depending on what it finds; spawn_desktop_task moves the restore out of its slot into
 * a thread. The fake agent-desktop fixture records each command in a FakeScenario, which the tests
 * read back. Also covered: the browser executable search order, parsing a counted record of a
 * process's path and arguments, and reading those from a live process.
 */
#include "engine/engine_helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "fake_scenario.h"
#include "orv/process.h"
#include "test_paths.h"

namespace orv::computer::engine {
namespace {

using namespace std::chrono_literals;
using orv::test::FakeScenario;
using orv::test::fixture_path;

DesktopCliRunnerPtr fake_runner() { return std::make_shared<CliRunner>(fixture_path("fake_agent_desktop"), std::nullopt); }

std::vector<std::string> commands(const FakeScenario& s) {
  std::vector<std::string> out;
  // Each recorded run's "key" is the command name, in the order the runs happened.
  for (const auto& run : s.runs()) out.push_back(run["key"]);
  return out;
}

Json clipboard_holds(const std::string& text) {
  // The fake returns this as the helper's stdout: a successful envelope whose data.text is the
  // clipboard contents.
  return {{"stdout", Json{{"ok", true}, {"data", {{"text", text}}}}.dump()}};
}

TEST(ClipboardRestore, PutsBackWhatWasThereOrClearsIt) {
  ThreadGroup background;
  struct Case {
    const char* name;
    Json clipboard_get;
    std::optional<std::string> saved;
    std::vector<std::string> expected;
  };
  // The restore acts only while the clipboard still holds the typed text: it clears it when
  // nothing was saved or sets the saved text back; other text, a failed read or a missing text
  // member leave the clipboard alone.
  const Case cases[] = {
      {"nothing saved: cleared", clipboard_holds("typed secret"), std::nullopt, {"clipboard-get", "clipboard-clear"}},
      {"saved text: set back", clipboard_holds("typed secret"), "earlier", {"clipboard-get", "clipboard-set"}},
      {"copied meanwhile: left", clipboard_holds("the person's copy"), "earlier", {"clipboard-get"}},
      {"unreadable clipboard: left", {{"stdout", R"({"ok":false})"}}, "earlier", {"clipboard-get"}},
      {"no text member: left", {{"stdout", R"({"ok":true,"data":{}})"}}, std::nullopt, {"clipboard-get"}},
  };
  for (const auto& c : cases) {
    FakeScenario s;
    s.reply("clipboard-get", c.clipboard_get);
    std::optional<ClipboardRestore> slot;
    slot.emplace(background, fake_runner(), "typed secret", c.saved);
    // spawn_desktop_task takes the restore out of the slot, leaving it empty, and returns the
    // thread running it.
    auto task = spawn_desktop_task(slot);
    EXPECT_FALSE(slot.has_value());
    ASSERT_TRUE(task.has_value());
    task->join();
    EXPECT_EQ(commands(s), c.expected) << c.name;
    // Without an explicit limit each run gets a 3000 ms timeout, and saved text goes in on stdin.
    EXPECT_EQ(s.runs("clipboard-get")[0]["argv"], Json::parse(R"(["clipboard-get","--timeout-ms","3000"])"));
    for (const auto& run : s.runs("clipboard-set")) {
      EXPECT_EQ(run["argv"], Json::parse(R"(["clipboard-set","--stdin","--timeout-ms","3000"])"));
      EXPECT_EQ(run["stdin"], "earlier");
    }
  }
  std::optional<ClipboardRestore> empty;
  // An empty slot starts no task.
  EXPECT_FALSE(spawn_desktop_task(empty).has_value());
}

TEST(ClipboardRestore, ADroppedStepStillRestoresOnItsOwn) {
  FakeScenario s;
  ThreadGroup background;
  s.reply("clipboard-get", clipboard_holds("typed"));
  {
    std::optional<ClipboardRestore> slot;
    slot.emplace(background, fake_runner(), "typed", std::nullopt);
    // Only the moved-to restore runs when the scope ends, so a single get and clear follow rather
    // than two.
    ClipboardRestore moved = std::move(*slot);  // a moved-from restore does nothing
  }
  // The restore runs in the background, so poll for up to five seconds until both commands appear.
  for (int i = 0; i < 500 && commands(s).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(commands(s), (std::vector<std::string>{"clipboard-get", "clipboard-clear"}));
}

// The fake helper's runner, noting what each run was asked and the limit it was given: a run
// cut off by a short limit on a loaded machine may end before the helper has recorded itself.
class NotingRunner final : public DesktopCliRunner {
 public:
  Envelope run(DesktopCliRequest request) override {
    {
      std::lock_guard lock(mu_);
      // The mutex guards runs_ because restores call run from their own threads.
      runs_.emplace_back(request.args.empty() ? "" : request.args[0], request.timeout);
    }
    return inner_->run(std::move(request));
  }
  std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  DesktopCliRunnerPtr inner_ = fake_runner();
  std::mutex mu_;
  std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> runs_;
};

TEST(ClipboardRestore, EachRunHasItsTimeLimit) {
  FakeScenario s;
  ThreadGroup background;
  // The fake's clipboard-get sleeps 10 seconds, far beyond the 200 ms limit given to this restore.
  s.reply("clipboard-get", {{"sleep_ms", 10000}});
  auto runner = std::make_shared<NotingRunner>();
  std::optional<ClipboardRestore> slot;
  slot.emplace(background, runner, "typed", std::nullopt, 200ms);
  auto t0 = std::chrono::steady_clock::now();
  spawn_desktop_task(slot)->join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  using Run = std::pair<std::string, std::optional<std::chrono::milliseconds>>;
  // The timed-out read is the only run: no clear follows a failed get.
  EXPECT_EQ(runner->runs(), std::vector<Run>{Run("clipboard-get", 200ms)});
  EXPECT_EQ(kClipboardRestoreTimeout, 3s);
}

TEST(BrowserCandidates, OrderWithAndWithoutHome) {
  // An explicit home folder, starting at candidate 0.
  BrowserCandidateIter with_home{std::filesystem::path("/Users/kim"), 0, false};
  std::vector<std::string> got;
  while (auto p = next_browser_candidate(with_home)) got.push_back(p->string());
  // Each browser is tried in /Applications first, then under the home folder's Applications.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                     "/Users/kim/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                     "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                     "/Users/kim/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                     "/Applications/Chromium.app/Contents/MacOS/Chromium",
                     "/Users/kim/Applications/Chromium.app/Contents/MacOS/Chromium",
                 }));
  // An exhausted iterator stays exhausted.
  EXPECT_FALSE(next_browser_candidate(with_home).has_value());

  // HOME is unset only while the iterator is built and is put back right after.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  BrowserCandidateIter no_home = browser_candidates_from_env();
  ::setenv("HOME", saved.c_str(), 1);
  got.clear();
  while (auto p = next_browser_candidate(no_home)) got.push_back(p->string());
  // Without HOME only the three system paths remain.
  EXPECT_EQ(got.size(), 3u);
  for (const auto& p : got) EXPECT_EQ(p.rfind("/Applications/", 0), 0u) << p;
}

std::string record(std::int32_t argc, std::string_view rest) {
  // A record starts with the argument count as four bytes in host byte order, followed by the raw
  // text.
  std::string r(4, '\0');
  std::memcpy(r.data(), &argc, 4);
  return r + std::string(rest);
}

TEST(ProcessArgs, RecordChecks) {
  using namespace std::string_literals;
  // After the path come NUL padding bytes, then the counted arguments beginning with the program
  // name; that first one is dropped, so a count of 3 yields --flag and the empty string.
  EXPECT_EQ(parse_process_args_record(record(3, "/bin/app\0\0\0\0app\0--flag\0\0"s)),
            (ProcessArgs{"/bin/app", {"--flag", ""}}));
  EXPECT_EQ(parse_process_args_record(record(1, "/bin/app\0app\0"s)), (ProcessArgs{"/bin/app", {}}));
  const std::string bad[] = {
      "\x01\x00"s,                                // shorter than the count
      record(0, "/bin/app\0app\0"s),             // no arguments
      record(4097, "/bin/app\0app\0"s),          // too many
      record(-1, "/bin/app\0app\0"s),
      record(1, "/bin/app"s),                    // the path never ends
      record(2, "/bin/app\0app\0"s),             // fewer arguments than counted
      record(2, "/bin/app\0app\0last"s),         // the last one never ends
      record(1, "/bin/\xff\0app\0"s),            // path not UTF-8
      record(2, "/bin/app\0app\0\xc3\x28\0"s),   // argument not UTF-8
  };
  // Each malformed record is rejected whole, with no partial result.
  for (const auto& r : bad) EXPECT_FALSE(parse_process_args_record(r).has_value());
}

std::unique_ptr<Child> sleeper(std::vector<std::string> args) {
  ProcessOptions o;
  o.program = fixture_path("sleeper");
  o.args = std::move(args);
  o.stderr_mode = StdioMode::Null;
  auto child = Child::spawn(o).value();
  // Its "ready" line shows the program itself is running with its arguments in place.
  char buf[8];
  // Blocks until the sleeper writes its ready line, so its arguments are in place before they are
  // read.
  [[maybe_unused]] auto n = ::read(child->stdout_fd(), buf, sizeof buf);
  return child;
}

TEST(ProcessArgs, ReadsALiveProcess) {
  auto child = sleeper({"--remote-debugging-port=9222", "", "profile dir é"});
  auto got = read_process_args(child->pid());
  ASSERT_TRUE(got.has_value());
  // The executable is reported as the canonical path of the running program.
  EXPECT_EQ(got->executable, std::filesystem::canonical(fixture_path("sleeper")).string());
  EXPECT_EQ(got->args, (std::vector<std::string>{"--remote-debugging-port=9222", "", "profile dir é"}));

  auto not_utf8 = sleeper({"ok", "\xff\xfe"});
  EXPECT_FALSE(read_process_args(not_utf8->pid()).has_value());
  // The count includes the program name, so 4096 arguments make 4097, over the limit; 4095 make
  // 4096 and are accepted.
  auto too_many = sleeper(std::vector<std::string>(4096, "a"));  // 4097 with the program name
  EXPECT_FALSE(read_process_args(too_many->pid()).has_value());
  auto most = sleeper(std::vector<std::string>(4095, "a"));
  ASSERT_TRUE(read_process_args(most->pid()).has_value());
  EXPECT_EQ(read_process_args(most->pid())->args.size(), 4095u);
  // A negative pid, or one with no process, gives no result.
  EXPECT_FALSE(read_process_args(-1).has_value());
  EXPECT_FALSE(read_process_args(0x7ffffff0).has_value());
}

}  // namespace
}  // namespace orv::computer::engine
