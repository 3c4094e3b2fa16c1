// The browser engine against Debian's Chromium and npm's agent-browser: start and port proof,
// reads and acts on a local page, the approved act's re-checks, and the clean-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "engine/browser/agent_browser_engine.h"
#include "engine/browser/browser_calls.h"
#include "engine/browser/browser_start.h"
#include "engine/browser/page_step.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "orv/base64.h"
#include "process_probe.h"
#include "real_browser.h"
#include "records/browser_target.h"
#include "safety/guard.h"

namespace orv::computer::engine {
namespace {

namespace fs = std::filesystem;
using orv::test::BrowserTestHome;

// The whole file is read as raw bytes through the stream buffer, so NUL bytes such as those in
// /proc cmdline survive. A file that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the permission bits (setuid, setgid and sticky included) are kept, so a result compares
// directly with 0700. For example, a directory whose st_mode is 040700 gives 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// /proc/<pid>/cmdline ends each argument with a NUL byte; these are split into a vector. For
// example, "chromium\0--a\0" becomes {"chromium", "--a"}. Element 0 is the program itself.
std::vector<std::string> cmdline_of(int pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t end = raw.find('\0', at);
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Each test builds one real engine against the installed helper and browser. TearDown then proves
// that stopping the engine also ends the browser and the helper's background process.
class RealBrowser : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(orv::test::agent_browser_program())) << "scripts/install-deps installs agent-browser";
    // shared holds the engine through the generic interface whose stop() TearDown calls. engine is
    // the same object cast to AgentBrowserEngine, for the calls only that type offers.
    shared = orv::test::real_browser_engine(home);
    engine = std::dynamic_pointer_cast<AgentBrowserEngine>(shared);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->browser_executable()) << "scripts/install-deps installs chromium";
    // The tests expect Debian's Chromium at this fixed path.
    EXPECT_EQ(*engine->browser_executable(), "/usr/lib/chromium/chromium");
  }
  void TearDown() override {
    // Both pids are read before the engine is stopped, so those processes can still be watched
    // after stop() has run.
    auto browser_pid = home.remembered_browser_pid();
    auto daemon_pid = home.helper_daemon_pid();
    // The derived pointer is dropped first, so after stop() resetting shared releases the last
    // reference this fixture holds.
    engine.reset();
    shared->stop();
    shared.reset();
    if (browser_pid) {
      EXPECT_TRUE(orv::test::eventually([&] { return !orv::test::process_alive(*browser_pid); }))
          << "the browser ends with the engine";
    }
    if (daemon_pid) {
      EXPECT_TRUE(orv::test::eventually([&] { return !orv::test::process_alive(*daemon_pid); }))
          << "the helper's background process ends with the engine";
    }
  }

  // EXPECT does not abort the test. On failure the error is recorded and an empty connection is
  // returned, so callers that need a real port assert on it themselves.
  BrowserConnection start() {
    auto c = start_browser(*engine, {});
    EXPECT_TRUE(c) << c.error();
    return c.value_or(BrowserConnection{});
  }
  // resolved stays null for an ordinary step. With a ResolvedBrowserTarget the engine checks the
  // page against what was approved before acting.
  ToolOutput step(Json args, const ResolvedBrowserTarget* resolved = nullptr) {
    return engine->browser_input_step(args, resolved, {});
  }
  // Any op already in args is overwritten, so every call here is an act.
  ToolOutput act(Json args) {
    args["op"] = "act";
    return step(std::move(args));
  }
  // A JavaScript expression's value in the page.
  Json page_value(const BrowserConnection& c, const std::string& expression) {
    // The expression travels base64-encoded with -b, as one opaque argument whatever quotes or
    // dashes it holds.
    auto data = devtools_call(*engine, c, {"eval", "-b", base64_encode(expression)}, {});
    EXPECT_TRUE(data) << data.error();
    // On failure this yields a null Json, so the test's comparison fails visibly instead of
    // reading a missing field.
    return data ? data->value("result", Json()) : Json();
  }
  Json snapshot_refs(const BrowserConnection& c) {
    auto data = devtools_call(*engine, c, {"snapshot", "-c"}, {});
    EXPECT_TRUE(data) << data.error();
    // The refs map is keyed without the leading @. On failure it is an empty object, and then no
    // element is found.
    return data ? data->value("refs", Json::object()) : Json::object();
  }
  // The tests pass true for input fields and false for the Send button. On failure the result is a
  // bare "@" and the expectation records why.
  std::string ref_of(const BrowserConnection& c, const std::string& name, bool fields) {
    auto key = find_element_by_name(snapshot_refs(c), name, fields);
    EXPECT_TRUE(key) << key.error();
    return "@" + key.value_or("");
  }
  // What the relay resolves before an approved act (as its executor does).
  ResolvedBrowserTarget resolve(const BrowserConnection& c, Json args, const safety::StepTarget& target) {
    // The page identity is captured at approval time. A later step carrying it can then detect
    // that the page changed, as after a reload.
    auto identity = page_identity(*engine, c, {});
    EXPECT_TRUE(identity) << identity.error();
    args["op"] = "act";
    // StartedBrowser ties the approval to this browser's port and id, besides the target and the
    // page identity.
    return ResolvedBrowserTarget{target, args, identity.value_or(Json()), StartedBrowser{c.port, c.browser_id}};
  }
  // Starts or reuses the browser and navigates to the test form. The connection is returned for
  // page_value and snapshot_refs.
  BrowserConnection open_form() {
    BrowserConnection c = start();
    ToolOutput out = act({{"action", "navigate"}, {"url", pages.url()}});
    EXPECT_FALSE(out.failed) << out.text;
    return c;
  }

  // Each test gets its own home, whose state directory the tests inspect for files, modes and the
  // remembered pid.
  BrowserTestHome home;
  orv::test::TestPages pages;
  BrowserEnginePtr shared;
  std::shared_ptr<AgentBrowserEngine> engine;
};

// A cold start creates the state directory, the private profile and the stored-port file, and
// launches the browser. A second start in the same test must find that browser through the stored
// port and reuse it.
TEST_F(RealBrowser, ColdStartMakesThePrivateFilesAndProvesItsPortThenAWarmStartReusesIt) {
  BrowserConnection c = start();
  ASSERT_NE(c.port, 0);
  // The port must lie in 20000 to 32000 inclusive.
  EXPECT_GE(c.port, 20000);
  EXPECT_LE(c.port, 32000);
  EXPECT_EQ(c.config_path, home.state() / "agent-browser.json");
  // The helper's config file holds just an empty JSON object and a newline.
  EXPECT_EQ(read_file(c.config_path), "{}\n");
  EXPECT_EQ(mode_of(home.state()), 0700u);
  EXPECT_EQ(mode_of(home.state() / "chrome-profile"), 0700u);
  EXPECT_EQ(mode_of(home.state() / "chrome-direct.json"), 0600u);
  auto pid = home.remembered_browser_pid();
  ASSERT_TRUE(pid);
  // The stored-port file is one JSON line, such as {"port":23456,"pid":4242}, matching the live
  // browser.
  EXPECT_EQ(read_file(home.state() / "chrome-direct.json"), fmt::format("{{\"port\":{},\"pid\":{}}}\n", c.port, *pid));
  std::vector<std::string> args = cmdline_of(*pid);
  ASSERT_GE(args.size(), 5u);
  // Arguments 1 to 4 of the running process must be exactly the engine's launch arguments for this
  // profile and port.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 5),
            browser_launch_args(home.state() / "chrome-profile", c.port));

  // The warm start must give the same port and browser id, and the remembered pid must stay
  // unchanged.
  BrowserConnection again = start();
  EXPECT_EQ(again.port, c.port);
  EXPECT_EQ(again.browser_id, c.browser_id);
  EXPECT_EQ(home.remembered_browser_pid(), pid) << "the same browser, not a second one";
}

// The launch closes the browser's blank tab; the first run must not find it half closed.
TEST_F(RealBrowser, TheFirstStepOnAColdBrowserNavigates) {
  // There is no start() first: the act itself brings the browser up cold.
  ToolOutput out = act({{"action", "navigate"}, {"url", pages.url()}});
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_NE(step({{"op", "read"}, {"view", "tabs"}}).text.find("form.html"), std::string::npos);
}

TEST_F(RealBrowser, ReadsTheTabsTheSnapshotAndAPictureOfThePage) {
  open_form();
  ToolOutput tabs = step({{"op", "read"}, {"view", "tabs"}});
  EXPECT_FALSE(tabs.failed) << tabs.text;
  EXPECT_NE(tabs.text.find("form.html"), std::string::npos) << tabs.text;
  ToolOutput snapshot = step({{"op", "read"}});
  EXPECT_FALSE(snapshot.failed) << snapshot.text;
  EXPECT_NE(snapshot.text.find("textbox \"Email\""), std::string::npos) << snapshot.text;
  ToolOutput picture = step({{"op", "read"}, {"view", "screenshot"}});
  ASSERT_FALSE(picture.failed) << picture.text;
  // The text is exact, while the pixels go in the image.
  EXPECT_EQ(picture.text, "The page as it looks now.");
  ASSERT_TRUE(picture.image);
  EXPECT_GT(*picture.image->width, 0u);
  // The picture is fitted to at most 1280 pixels wide.
  EXPECT_LE(*picture.image->width, 1280u);
  // The page's picture was read and fitted: its pixels go to the relay's picture job.
  EXPECT_EQ(picture.image->rgb_pixels.size(), std::size_t(*picture.image->width) * *picture.image->height * 3);
}

TEST_F(RealBrowser, ActsOnThePageAndThePageChanges) {
  BrowserConnection c = open_form();
  ToolOutput fill = act({{"action", "fill"}, {"target", ref_of(c, "Email", true)}, {"text", "-- me@example.com"}});
  EXPECT_EQ(fill.text, "Browser step completed.");
  EXPECT_EQ(page_value(c, "document.getElementById('email').value"), "-- me@example.com")
      << "texts are taken literally, a leading -- included";
  ToolOutput type = act({{"action", "type"}, {"target", ref_of(c, "Note", true)}, {"text", "-x"}});
  EXPECT_EQ(type.text, "Browser step completed.");
  EXPECT_EQ(page_value(c, "document.getElementById('note').value"), "-x");
  // Selecting by the visible label "Banana" leaves the option's value "b" in the field.
  ToolOutput select = act({{"action", "select"}, {"target", ref_of(c, "Fruit", true)}, {"text", "Banana"}});
  EXPECT_EQ(select.text, "Browser step completed.");
  EXPECT_EQ(page_value(c, "document.getElementById('fruit').value"), "b");
  ToolOutput click = act({{"action", "click"}, {"target", ref_of(c, "Send", false)}});
  EXPECT_FALSE(click.failed) << click.text;
  // The click submitted the form, whose output echoes the email filled earlier.
  EXPECT_EQ(page_value(c, "document.getElementById('out').textContent"), "sent -- me@example.com");
  // A target may also be a plain accessible name instead of an @ref.
  ToolOutput by_name = act({{"action", "click"}, {"target", "Send"}});
  EXPECT_FALSE(by_name.failed) << by_name.text;

  ASSERT_EQ(act({{"action", "fill"}, {"target", ref_of(c, "Query", true)}, {"text", "cats"}}).text,
            "Browser step completed.");
  // With no target, the key goes to whatever has focus, here the Query field just filled.
  ToolOutput press = act({{"action", "press"}, {"text", "Enter"}});
  EXPECT_FALSE(press.failed) << press.text;
  EXPECT_EQ(page_value(c, "document.getElementById('out').textContent"), "searched cats") << "Enter reached the form";

  EXPECT_FALSE(act({{"action", "tab_new"}, {"url", pages.url("/other.html")}}).failed);
  EXPECT_NE(step({{"op", "read"}, {"view", "tabs"}}).text.find("other.html"), std::string::npos);
  // With no target, the current tab closes, which is the one tab_new just opened, as the next read
  // confirms.
  EXPECT_FALSE(act({{"action", "tab_close"}}).failed);
  EXPECT_EQ(step({{"op", "read"}, {"view", "tabs"}}).text.find("other.html"), std::string::npos);
  // A scroll without arguments only has to succeed.
  EXPECT_FALSE(act({{"action", "scroll"}}).failed);
}

TEST_F(RealBrowser, ApprovedActRunsOnTheSamePageAndNotAfterAReload) {
  BrowserConnection c = open_form();
  std::string email = ref_of(c, "Email", true);
  // Each field of the approved target is compared with the element on the page at the moment of
  // the step.
  safety::StepTarget target;
  target.elementKnown = true;
  target.role = "textbox";
  target.name = "Email";
  target.fieldType = "email";
  target.autocomplete = "email";
  ResolvedBrowserTarget resolved = resolve(c, {{"action", "fill"}, {"target", email}, {"text", "ok@example.com"}}, target);
  EXPECT_EQ(step(resolved.args, &resolved).text, "Browser step completed.");
  EXPECT_EQ(page_value(c, "document.getElementById('email').value"), "ok@example.com");

  // This approval is made before the reload, so the page identity it carries is stale when the
  // step runs.
  resolved = resolve(c, {{"action", "fill"}, {"target", email}, {"text", "late@example.com"}}, target);
  ASSERT_FALSE(act({{"action", "reload"}}).failed);
  ToolOutput out = step(resolved.args, &resolved);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, safety::kTargetChangedText);
  EXPECT_EQ(page_value(c, "document.getElementById('email').value"), "") << "nothing was typed";

  // The role, name and field type still match, but one different attribute alone is enough to
  // refuse.
  target.autocomplete = "username";
  resolved = resolve(c, {{"action", "fill"}, {"target", email}, {"text", "x"}}, target);
  EXPECT_EQ(step(resolved.args, &resolved).text, safety::kTargetChangedText) << "another autocomplete";
}

// The relay keeps a missing attribute as "", the page's answer leaves it out: both are absent.
TEST_F(RealBrowser, ApprovedEnterInAFieldWithoutAutocompleteRuns) {
  BrowserConnection c = open_form();
  ASSERT_EQ(act({{"action", "fill"}, {"target", ref_of(c, "Query", true)}, {"text", "dogs"}}).text,
            "Browser step completed.");
  safety::StepTarget target;
  target.elementKnown = true;
  // key names the press that was approved, alongside the field that must hold the focus.
  target.key = "Enter";
  target.role = "textbox";
  target.name = "Query";
  target.fieldType = "";
  target.autocomplete = "";
  ResolvedBrowserTarget resolved = resolve(c, {{"action", "press"}, {"text", "Enter"}}, target);
  ToolOutput out = step(resolved.args, &resolved);
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(page_value(c, "document.getElementById('out').textContent"), "searched dogs");

  // The focused field is still Query, so the mismatch in the approved name refuses the press.
  target.name = "Search";
  resolved = resolve(c, {{"action", "press"}, {"text", "Enter"}}, target);
  EXPECT_EQ(step(resolved.args, &resolved).text, safety::kTargetChangedText) << "another focused field";
}

// A paste approved into one field is judged where the focus is at the moment of the press.
TEST_F(RealBrowser, ApprovedPasteIsNotPressedWhenTheFocusMovedToAnotherField) {
  BrowserConnection c = open_form();
  ASSERT_EQ(act({{"action", "fill"}, {"target", ref_of(c, "Query", true)}, {"text", "dogs"}}).text,
            "Browser step completed.");
  // Each press the page receives is counted, so a press that was never made shows.
  page_value(c, "window.presses = 0; document.addEventListener('keydown', () => window.presses++, true); 0");
  safety::StepTarget target;
  target.elementKnown = true;
  target.key = "Control+v";
  target.role = "textbox";
  target.name = "Query";
  target.fieldType = "";
  target.autocomplete = "";
  // The approval is taken while Query has the focus. The next line moves the focus after approval
  // but before the press.
  ResolvedBrowserTarget resolved = resolve(c, {{"action", "press"}, {"text", "Control+v"}}, target);
  page_value(c, "document.getElementById('note').focus(); 0");
  ToolOutput out = step(resolved.args, &resolved);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, safety::kTargetChangedText);
  // A count of 0 shows the refusal came before any key event, not after it.
  EXPECT_EQ(page_value(c, "window.presses"), 0) << "nothing was pressed in the other field";

  // With the focus back on the approved field, a fresh approval lets the same press through.
  page_value(c, "document.getElementById('query').focus(); 0");
  resolved = resolve(c, {{"action", "press"}, {"text", "Control+v"}}, target);
  out = step(resolved.args, &resolved);
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_GE(page_value(c, "window.presses"), 1) << "the approved field got the press";
}

TEST_F(RealBrowser, ABrowserThatDiedIsReplacedByAFreshOneOnTheNextStep) {
  BrowserConnection c = start();
  auto pid = home.remembered_browser_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(orv::test::eventually([&] { return !orv::test::process_alive(*pid); }));
  // Reading the tabs must notice the dead browser and start a new one, not fail.
  ToolOutput out = step({{"op", "read"}, {"view", "tabs"}});
  EXPECT_FALSE(out.failed) << out.text;
  auto fresh = home.remembered_browser_pid();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *pid);
  (void)c;
}

// Everything this test's engine starts (the browser and its children, the helper's runs and its
// background process) carries a marker in its environment.
class RealBrowserMarked : public RealBrowser {
 protected:
  // The marker has the form NAME=value and is split at its first '='. The members initialise in
  // declaration order, so marker must come before mark_name and mark.
  std::string marker = orv::test::unique_marker("browser-killed");
  std::string mark_name = marker.substr(0, marker.find('='));
  // The variable stays set for the fixture's lifetime, so every process the engine starts inherits
  // it.
  orv::test::ScopedEnv mark{mark_name.c_str(), marker.substr(marker.find('=') + 1).c_str()};
};

// The browser dies while the helper is at work on a page (loading one that never finishes): the
// step ends at once with the during-the-run text, nothing of the run or of that browser is left,
// and the next step starts a fresh browser.
TEST_F(RealBrowserMarked, ABrowserKilledDuringARunEndsTheStepAndTheNextStepStartsAFreshOne) {
  // The service holds /slow.html for five minutes, so the navigation cannot finish by itself.
  orv::test::FakeService slow;
  orv::test::ScriptedAnswer never;
  never.content_type = "text/html";
  never.body = "<!doctype html><title>late</title>";
  never.hold = std::chrono::minutes(5);
  slow.set_default("/slow.html", never);
  start();
  auto pid = home.remembered_browser_pid();
  ASSERT_TRUE(pid);
  auto started = std::chrono::steady_clock::now();
  // The navigation runs on another thread. The lambda captures by reference, so the future must be
  // waited on before the test's locals go.
  auto running = std::async(std::launch::async, [&] { return act({{"action", "navigate"}, {"url", slow.url() + "/slow.html"}}); });
  // The step has reached the page request, and the next line confirms it has not yet returned.
  ASSERT_TRUE(slow.wait_for("/slow.html", 1, std::chrono::seconds(60))) << "the page was asked for";
  ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the run is still at work";
  auto marked = orv::test::processes_marked(marker);
  EXPECT_NE(std::ranges::find(marked, *pid), marked.end()) << "the browser carries the marker";
  ::kill(*pid, SIGKILL);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ToolOutput out = running.get();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, kBrowserChangedDuringCallText);
  // Well short of the run's 40 s limit and of the page's hold: the death itself ended it.
  EXPECT_LT(took, std::chrono::seconds(30)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // Of what was started, only the helper's background process lives on (the engine's stop ends it).
  auto daemon = home.helper_daemon_pid();
  // Within 30 s every marked process except the helper daemon must be gone. The daemon is left for
  // TearDown's stop.
  EXPECT_TRUE(orv::test::eventually(
      [&] {
        auto left = orv::test::processes_marked(marker);
        std::erase_if(left, [&](pid_t p) { return daemon && p == *daemon; });
        return left.empty();
      },
      std::chrono::seconds(30)))
      << "left running: " << orv::test::processes_marked(marker).size();

  // The next step must start a fresh, living browser with a new pid.
  ToolOutput next = step({{"op", "read"}, {"view", "tabs"}});
  EXPECT_FALSE(next.failed) << next.text;
  auto fresh = home.remembered_browser_pid();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *pid);
  EXPECT_TRUE(orv::test::process_alive(*fresh));
}

TEST_F(RealBrowser, AListenerOfAnotherProgramOnTheRememberedPortIsNotTakenForTheBrowser) {
  // A DevTools look-alike: it answers like Chrome, but the listening process is this test.
  orv::test::FakeService impostor;
  orv::test::ScriptedAnswer version;
  version.body = fmt::format(R"({{"Browser":"Chrome/156.0","webSocketDebuggerUrl":"ws://127.0.0.1:{}/devtools/browser/fake-id"}})",
                             impostor.port());
  impostor.set_default("/json/version", version);
  // The stored port must lie in the accepted range, or it would be passed over for that reason
  // alone and the listener check would go untested.
  if (impostor.port() < 20000) GTEST_SKIP() << "the look-alike's port is below the accepted range";
  fs::create_directories(home.state());
  // The stored record has the look-alike's port but no pid.
  write_stored_port(home.state() / "chrome-direct.json", static_cast<std::uint16_t>(impostor.port()), std::nullopt);
  orv::test::LogCapture log;
  BrowserConnection c = start();
  // The start must launch its own browser elsewhere and log the rejected port exactly once.
  EXPECT_NE(c.port, impostor.port());
  EXPECT_NE(c.browser_id, "fake-id");
  EXPECT_EQ(log.lines("computer-browser-port-not-ours").size(), 1u);
}

TEST_F(RealBrowser, AProfileOpenWithoutAPortIsReportedAndNoSecondBrowserStarts) {
  fs::create_directories(home.state() / "chrome-profile");
  ProcessOptions o;
  o.program = "/usr/lib/chromium/chromium";
  // The browser is launched outside the engine on the engine's own profile, without a debugging
  // port.
  o.args = {"--user-data-dir=" + (home.state() / "chrome-profile").string(), "--no-first-run"};
  for (const auto& a : orv::test::headless_browser_args()) o.args.push_back(a);
  o.stdout_mode = o.stderr_mode = StdioMode::Null;
  auto person = Child::spawn(o);
  ASSERT_TRUE(person);
  // The test waits until that process shows among the system's command lines, so the start below
  // can see it.
  ASSERT_TRUE(orv::test::eventually([&] {
    for (const auto& line : SystemBrowserHost().process_command_lines({}))
      if (line.find("--user-data-dir=" + (home.state() / "chrome-profile").string()) != std::string::npos) return true;
    return false;
  }));
  auto r = start_browser(*engine, {});
  // The start refuses rather than launching a second browser on the same profile.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The Orvanta's browser window is open without the connection it needs. Quit that window (the one Orvanta "
            "opened, not your everyday browser) and try again.");
  EXPECT_FALSE(home.remembered_browser_pid());
  (*person)->kill_group(SIGTERM);
  (*person)->wait();
}

// As root, Chromium with its sandbox on ends at once: the start says so at once (not after its
// 20 seconds), with the same text for the service, and the log names the cause. The engine
// never turns the sandbox off itself.
TEST(RealBrowserAsRoot, WithItsSandboxOnItEndsAtOnceAndTheLogSaysWhy) {
  // The scenario exists only for root. Other users skip it.
  if (::geteuid() != 0) GTEST_SKIP() << "an ordinary user's browser runs with its sandbox";
  BrowserTestHome home;
  orv::computer::EngineConfig config;
  config.agent_browser_path = orv::test::agent_browser_program();
  orv::computer::EngineContext context;
  context.data_dir = home.data();
  std::vector<std::string> args;
  // --no-sandbox is left out, so the browser keeps its sandbox, which Chromium refuses to run with
  // as root.
  for (const auto& a : orv::test::headless_browser_args())
    if (a != "--no-sandbox") args.push_back(a);
  auto shared = orv::computer::discover_browser_setup(config, context, {args, std::chrono::seconds(10)});
  auto engine = std::dynamic_pointer_cast<AgentBrowserEngine>(shared);
  ASSERT_TRUE(engine && engine->browser_executable()) << "scripts/install-deps installs chromium";

  orv::test::LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  auto r = start_browser(*engine, {});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // The failure uses the same timeout text, though the browser ended early.
  EXPECT_EQ(r.error(), "The browser didn't start within 20 seconds.");
  // Its early end is noticed: well short of the 20 s wait.
  EXPECT_LT(took, std::chrono::seconds(15));
  // One log line reports the early exit and one names running as root with the sandbox on as its
  // cause.
  ASSERT_EQ(log.lines("computer-browser-exited-before-ready").size(), 1u);
  EXPECT_EQ(log.lines("computer-browser-root-without-sandbox").size(), 1u);
  // There is no fixture here, so the engine is stopped explicitly.
  shared->stop();
}

}  // namespace
}  // namespace orv::computer::engine
