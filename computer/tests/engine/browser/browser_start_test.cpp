// Finding or starting the engine's browser and proving its port, over a scriptable host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "browser_fixture.h"
#include "log_capture.h"

namespace orv::computer::engine {
namespace {

namespace fs = std::filesystem;

// Reads the file in binary, so the comparisons below see exact bytes, trailing newlines included.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Creates the parent folders first. The temporary stream flushes and closes at the end of the
// statement.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Keeps the permission, setuid, setgid and sticky bits. The stat result is not checked, so a
// missing path reads as 0 from the zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The exact user-facing text expected when the profile is already open in a browser that has no
// usable debugging port.
const std::string kOpenWithoutPort =
    "The Orvanta's browser window is open without the connection it needs. Quit that window (the one Orvanta opened, "
    "not your everyday browser) and try again.";

// A port must be a whole number that fits in 32 bits, under a single "port" key. Trailing
// whitespace is allowed, but trailing text is not. 4294967296 is 2^32, one past the largest 32-bit
// value, and is refused. 19999 is still read here even though the start ignores it.
TEST(StoredPort, ReadsObjectsAndOneElementArraysOnly) {
  auto dir = unique_temp_path("orv-port-").value();
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {"[24000]", 24000},
      {R"({"port":24000,"pid":7,"other":[1,{}]})", 24000},
      {"{\"port\":24000}\n  ", 24000},
      {R"({"port":19999})", 19999},  // read; the start looks only at 20000 to 65535
      {R"({"port":null})", std::nullopt},
      {R"({"port":-1})", std::nullopt},
      {R"({"port":20000.5})", std::nullopt},
      {R"({"port":4294967296})", std::nullopt},
      {R"({"port":"24000"})", std::nullopt},
      {R"({"port":24000,"port":24001})", std::nullopt},
      {R"({"port":24000} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    write_file(dir / "p.json", text);
    EXPECT_EQ(read_stored_port(dir / "p.json"), expected) << text;
  }
  EXPECT_EQ(read_stored_port(dir / "missing.json"), std::nullopt);
  // The file is written as compact JSON with a newline and mode 0600, and pid is included only
  // when one is given.
  write_stored_port(dir / "w.json", 24001, std::nullopt);
  EXPECT_EQ(read_file(dir / "w.json"), "{\"port\":24001}\n");
  EXPECT_EQ(mode_of(dir / "w.json"), 0600u);
  write_stored_port(dir / "w.json", 24001, 812);
  EXPECT_EQ(read_file(dir / "w.json"), "{\"port\":24001,\"pid\":812}\n");
  remove_tree_quietly(dir);
}

// A match needs the start of the line, whitespace or a quote before the token, and the end of the
// line, whitespace or a quote after it. A rejected match does not stop the search for later
// occurrences.
TEST(HasArgToken, NeedsABoundaryOnBothSides) {
  const std::string t = "--user-data-dir=/p/chrome-profile";
  EXPECT_TRUE(has_arg_token("/chrome " + t + " --x", t));
  EXPECT_TRUE(has_arg_token(t, t));
  EXPECT_TRUE(has_arg_token("/chrome\t\"" + t + "\"", t));
  EXPECT_FALSE(has_arg_token("/chrome " + t + "2 --x", t)) << "a longer profile path";
  EXPECT_FALSE(has_arg_token("/chrome x" + t, t)) << "in the middle of a word";
  EXPECT_TRUE(has_arg_token("/chrome " + t + "2 " + t, t)) << "a later occurrence counts";
}

class BrowserStart : public BrowserEngineTest {
 protected:
  std::expected<BrowserConnection, std::string> start(std::stop_token stop = {}) { return start_browser(*engine, stop); }
  // The 24 is the length of "--remote-debugging-port=". It returns 0 when the last launch carried
  // no port argument.
  std::uint16_t launched_port() {
    for (const auto& a : host->launches.back().args)
      if (a.starts_with("--remote-debugging-port=")) return static_cast<std::uint16_t>(std::stoi(a.substr(24)));
    return 0;
  }
};

// Cold start: there is no stored port and no running browser, and launches_start_a_browser makes
// the launch come up as the engine's own browser on the chosen port. The pid 4242 in the port file
// is own_browser's default.
TEST_F(BrowserStart, ColdStartLaunchesWithThePrivateProfileAndAFreshPort) {
  launches_start_a_browser();
  orv::test::LogCapture log;
  auto c = start();
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(host->launches.size(), 1u);
  EXPECT_EQ(host->launches[0].program, kTestBrowser);
  EXPECT_EQ(host->launches[0].args, browser_launch_args(profile, c->port));
  EXPECT_EQ(host->launches[0].args[0], "--user-data-dir=" + profile.string());
  EXPECT_GE(c->port, 20000);
  EXPECT_LE(c->port, 32000);
  EXPECT_EQ(c->browser_id, "browser-1");
  EXPECT_EQ(c->config_path, state_dir / "agent-browser.json");
  EXPECT_EQ(read_file(state_dir / "agent-browser.json"), "{}\n");
  EXPECT_EQ(read_file(port_file), fmt::format("{{\"port\":{},\"pid\":4242}}\n", c->port));
  EXPECT_EQ(mode_of(state_dir), 0700u);
  EXPECT_EQ(mode_of(profile), 0700u);
  EXPECT_EQ(host->closed_tabs_on, std::vector<std::uint16_t>{c->port});
  EXPECT_EQ(log.lines("computer-browser-started"), std::vector<std::string>{fmt::format("computer-browser-started port={}", c->port)});
}

TEST_F(BrowserStart, ExtraArgumentsFollowTheBrowsersOwn) {
  AgentBrowserSetup s = engine->setup();
  s.extra_browser_args = {"--headless=new"};
  engine = std::make_shared<AgentBrowserEngine>(s);
  launches_start_a_browser();
  ASSERT_TRUE(start());
  // browser_launch_args yields four arguments, so the single extra argument lands at index 4.
  ASSERT_EQ(host->launches[0].args.size(), 5u);
  EXPECT_EQ(host->launches[0].args[4], "--headless=new");
}

// The stored port holds a browser that passes the proof as pid 99. The file is rewritten to add
// that pid.
TEST_F(BrowserStart, WarmStartReusesTheProvenBrowserWithoutLaunchingOrClosingTabs) {
  host->own_browser(24555, profile, 99);
  write_file(port_file, R"({"port":24555})");
  auto c = start();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->port, 24555);
  EXPECT_TRUE(host->launches.empty());
  EXPECT_TRUE(host->closed_tabs_on.empty());
  EXPECT_EQ(read_file(port_file), "{\"port\":24555,\"pid\":99}\n");
}

// A free stored port with nothing answering on it is launched on directly. It is the only port
// whose freeness is asked.
TEST_F(BrowserStart, ASilentFreeStoredPortIsReusedWithoutADraw) {
  launches_start_a_browser();
  write_file(port_file, R"({"port":24600})");
  ASSERT_TRUE(start());
  EXPECT_EQ(host->free_asked, std::vector<std::uint16_t>{24600});
  EXPECT_EQ(launched_port(), 24600);
}

TEST_F(BrowserStart, StoredPortsOutsideTheRangeAreIgnored) {
  launches_start_a_browser();
  // [65536] is out of the 16-bit range. The browsers are cleared each round so that the previous
  // round's launch does not answer on the next round.
  for (const char* text : {R"({"port":19999})", "[65536]", "{}"}) {
    write_file(port_file, text);
    host->free_asked.clear();
    host->browsers.clear();
    ASSERT_TRUE(start());
    EXPECT_NE(launched_port(), 19999) << text;
  }
}

TEST_F(BrowserStart, AnotherProgramOnTheStoredPortIsRefusedAndNeverDrawnAgain) {
  launches_start_a_browser();
  host->own_browser(24700, profile, 7);
  // The process answers DevTools as a browser, but its executable fails the proof. The start then
  // logs the port once and draws a different one, never testing 24700 for freeness.
  host->processes[7].executable = "/usr/bin/python3";  // answers like a browser, is not one
  write_file(port_file, R"({"port":24700})");
  orv::test::LogCapture log;
  auto c = start();
  ASSERT_TRUE(c) << c.error();
  EXPECT_NE(c->port, 24700);
  EXPECT_EQ(log.lines("computer-browser-port-not-ours"), std::vector<std::string>{"computer-browser-port-not-ours port=24700"});
  for (auto p : host->free_asked) EXPECT_NE(p, 24700);
}

// Each case changes one fact of a browser set up by own_browser, and only the unchanged case may
// pass the proof.
TEST_F(BrowserStart, ProofChecksEveryFactOfTheListener) {
  struct Case {
    const char* name;
    std::function<void(FakeBrowserHost&)> change;
    bool proven;
  };
  const std::uint16_t port = 25000;
  const std::vector<Case> cases = {
      {"own browser", [](FakeBrowserHost&) {}, true},
      {"other executable", [](FakeBrowserHost& h) { h.processes[4242].executable = "/opt/test/chrome2"; }, false},
      {"executable not UTF-8", [](FakeBrowserHost& h) { h.processes[4242].executable = "/opt/test/chr\xFFme"; }, false},
      {"child process", [](FakeBrowserHost& h) { h.processes[4242].args.push_back("--type=renderer"); }, false},
      {"bare --type", [](FakeBrowserHost& h) { h.processes[4242].args.push_back("--type"); }, false},
      {"profile twice", [&](FakeBrowserHost& h) { h.processes[4242].args.push_back("--user-data-dir=" + profile.string()); }, false},
      {"other profile", [](FakeBrowserHost& h) { h.processes[4242].args[0] = "--user-data-dir=/elsewhere"; }, false},
      {"port twice", [&](FakeBrowserHost& h) { h.processes[4242].args.push_back("--remote-debugging-port=25000"); }, false},
      {"port leading zero", [](FakeBrowserHost& h) { h.processes[4242].args[1] = "--remote-debugging-port=025000"; }, false},
      {"another user", [](FakeBrowserHost& h) { h.uids[4242] = ::geteuid() + 1; }, false},
      {"no single listener", [&](FakeBrowserHost& h) { h.browsers[port].pid = std::nullopt; }, false},
      {"no arguments", [](FakeBrowserHost& h) { h.processes.clear(); }, false},
      {"id changes", [&](FakeBrowserHost& h) { h.browsers[port].ids = {"browser-1", "browser-2"}; }, false},
      {"second look fails", [&](FakeBrowserHost& h) { h.browsers[port].ids = {"browser-1", std::nullopt}; }, false},
  };
  for (const auto& c : cases) {
    host->browsers.clear();
    host->processes.clear();
    host->uids.clear();
    host->own_browser(port, profile);
    c.change(*host);
    orv::test::LogCapture log;
    // This first look uses up one id from the queue, so the proof's own look gets the next one.
    // With the ids browser-1 then browser-2 the two looks differ, and with a nullopt second id the
    // second look fails.
    auto version = host->browser_version(port, {});
    auto proven = prove_browser_port(*engine, profile, port, version ? version->browser_id : std::nullopt, {});
    EXPECT_EQ(proven.has_value(), c.proven) << c.name;
    if (proven) {
      EXPECT_EQ(proven->pid, 4242u);
    }
    // Only a changed id is logged as a change during proof; a failed second look fails without
    // that line.
    EXPECT_EQ(log.lines("computer-browser-changed-during-proof").size(), std::string(c.name) == "id changes" ? 1u : 0u)
        << c.name;
  }
}

// The renderer child line is skipped because of its --type argument. The main line names port
// 26000, and the browser there is proven without any launch.
TEST_F(BrowserStart, ARunningBrowserOnTheProfileIsFoundByItsCommandLine) {
  host->own_browser(26000, profile, 31);
  host->command_lines = {
      "/opt/test/chrome --type=renderer --user-data-dir=" + profile.string() + " --remote-debugging-port=26001",
      "/opt/test/chrome --user-data-dir=" + profile.string() + " --remote-debugging-port=26000 --no-first-run",
  };
  auto c = start();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->port, 26000);
  EXPECT_TRUE(host->launches.empty());
  EXPECT_EQ(read_file(port_file), "{\"port\":26000,\"pid\":31}\n");
}

TEST_F(BrowserStart, AProfileOpenWithoutItsPortIsReportedAndNothingLaunches) {
  // The three lines show the profile open with no port, with a port below the range, and with an
  // in-range port where nothing answers. Each one blocks the start.
  for (const std::string& line : {"/opt/test/chrome --user-data-dir=" + profile.string() + " --no-first-run",
                                  "/opt/test/chrome --user-data-dir=" + profile.string() + " --remote-debugging-port=19000",
                                  "/opt/test/chrome --user-data-dir=" + profile.string() + " --remote-debugging-port=27000"}) {
    host->command_lines = {line};
    auto c = start();
    ASSERT_FALSE(c) << line;
    EXPECT_EQ(c.error(), kOpenWithoutPort) << line;
  }
  EXPECT_TRUE(host->launches.empty());
  // The "-old" suffix fails the token boundary, and the gpu-process line is a child process, so
  // neither one blocks the launch.
  host->command_lines = {"/opt/test/chrome --user-data-dir=" + profile.string() + "-old --remote-debugging-port=27000",
                         "/opt/test/chrome --type=gpu-process --user-data-dir=" + profile.string()};
  launches_start_a_browser();
  EXPECT_TRUE(start()) << "another profile and child processes don't count";
}

TEST_F(BrowserStart, TwoHundredDrawsWithoutAFreePortGiveUp) {
  // With free_ports empty and all_ports_free off, every port checked reports taken, so the draws
  // run out after 200 tries.
  host->all_ports_free = false;
  auto c = start();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "No free local port for the browser.");
  EXPECT_EQ(host->free_asked.size(), 200u);
  for (auto p : host->free_asked) {
    EXPECT_GE(p, 20000);
    EXPECT_LE(p, 32000);
  }
}

TEST_F(BrowserStart, ALaunchThatFailsOrNeverAnswersIsReported) {
  host->launch_error = std::string(kLaunchFailedText);
  // The host's launch failure text is turned into the user-facing message.
  EXPECT_EQ(start().error(), "The browser couldn't be started.");
  host->launch_error.reset();
  auto c = start();  // nothing comes up on the port
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "The browser didn't start within 20 seconds.");
  // With the auto-advancing clock, the 200 pauses of kBrowserStartPause make up the whole wait
  // before the timeout message.
  auto sleeps = clock->sleeps();
  EXPECT_EQ(sleeps.size(), 200u);
  for (auto s : sleeps) EXPECT_EQ(s, kBrowserStartPause);
  EXPECT_TRUE(fs::exists(port_file)) << "the port stays for the next start";
}

// A browser that ends before it answers (as Chromium does at once when run as root with its
// sandbox on) ends the wait at once, with the same text; the log says how it ended and, when it
// plainly is the cause, that the sandbox can't run as root. The sandbox is never turned off.
TEST_F(BrowserStart, ABrowserThatEndsBeforeItAnswersEndsTheWaitAtOnce) {
  struct Row {
    std::vector<std::string> extra_args;
    int status;
    std::string how;
  };
  // The statuses are raw wait statuses. 1 << 8 encodes exit code 1, and a bare SIGABRT encodes a
  // kill by signal 6.
  const std::vector<Row> rows = {
      {{}, 1 << 8, "exit code 1"},
      {{"--headless=new", "--no-sandbox"}, SIGABRT, "signal 6"},
  };
  for (const auto& row : rows) {
    AgentBrowserSetup s = engine->setup();
    s.extra_browser_args = row.extra_args;
    engine = std::make_shared<AgentBrowserEngine>(s);
    host->exit_status.reset();
    // The status is set during the launch itself, so the very first check already finds the
    // browser ended.
    host->on_launch = [&](const FakeBrowserHost::Launch&) { host->exit_status = row.status; };
    orv::test::LogCapture log;
    const auto sleeps_before = clock->sleeps().size();
    auto c = start();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "The browser didn't start within 20 seconds.");
    EXPECT_EQ(clock->sleeps().size(), sleeps_before) << "no pause after the browser had ended";
    auto launched = browser_launch_args(profile, launched_port());
    launched.insert(launched.end(), row.extra_args.begin(), row.extra_args.end());
    // The arguments are exactly the browser's own plus the extras: nothing, such as a sandbox
    // switch, is added by the engine.
    EXPECT_EQ(host->launches.back().args, launched) << "the engine turns nothing off on its own";
    EXPECT_EQ(log.lines("computer-browser-exited-before-ready"),
              std::vector<std::string>{fmt::format("computer-browser-exited-before-ready port={} status=\"{}\"",
                                                   launched_port(), row.how)});
    // The root warning is expected only when the effective uid is 0 and no extras were given. The
    // --no-sandbox row must not trigger it.
    bool root_without_sandbox = ::geteuid() == 0 && row.extra_args.empty();
    EXPECT_EQ(log.lines("computer-browser-root-without-sandbox").size(), root_without_sandbox ? 1u : 0u);
    EXPECT_TRUE(fs::exists(port_file)) << "the port stays for the next start";
  }
}

// The checks run in this order. A missing helper or a folder given as the helper comes first, then
// a missing browser. The config file is already written by the time the browser check fails.
TEST_F(BrowserStart, MissingPiecesAreReportedInOrder) {
  AgentBrowserSetup s = engine->setup();
  s.agent_browser_path = state_dir / "no-such-helper";
  EXPECT_EQ(start_browser(*std::make_shared<AgentBrowserEngine>(s), {}).error(), kHelperMissingText);
  s.agent_browser_path = dir_;  // a folder is no program
  EXPECT_EQ(start_browser(*std::make_shared<AgentBrowserEngine>(s), {}).error(), kHelperMissingText);
  s = engine->setup();
  s.browser_path.reset();
  EXPECT_EQ(start_browser(*std::make_shared<AgentBrowserEngine>(s), {}).error(), kNoBrowserText);
  EXPECT_EQ(read_file(state_dir / "agent-browser.json"), "{}\n") << "the folder is prepared before";
}

// A nonempty config is reset to "{}\n", and the 0755 folder is tightened to 0700. A config that is
// already empty JSON with extra whitespace is left byte for byte.
TEST_F(BrowserStart, TheConfigurationIsRestoredAndTheFolderMustBePrivate) {
  launches_start_a_browser();
  write_file(state_dir / "agent-browser.json", R"({"extensions":["/tmp/x"]})");
  ::chmod(state_dir.c_str(), 0755);
  ASSERT_TRUE(start());
  EXPECT_EQ(read_file(state_dir / "agent-browser.json"), "{}\n");
  EXPECT_EQ(mode_of(state_dir), 0700u);
  write_file(state_dir / "agent-browser.json", "  {}\n\n");
  ASSERT_TRUE(start());
  EXPECT_EQ(read_file(state_dir / "agent-browser.json"), "  {}\n\n") << "already empty: left alone";

  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::path linked = dir_ / "linked";
  // A state folder reached through a symlink is refused as not private.
  fs::create_directory_symlink(elsewhere, linked);
  AgentBrowserSetup s = engine->setup();
  s.state_dir = linked;
  EXPECT_EQ(start_browser(*std::make_shared<AgentBrowserEngine>(s), {}).error(), kFolderNotPrivateText);
}

TEST_F(BrowserStart, AStopEndsAStartThatWaitsForAnother) {
  // The test holds the start lock, so the start blocks until the stop request arrives after 50 ms
  // of real time.
  ASSERT_TRUE(engine->start_lock().lock({}));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto c = start(stop.get_token());
  // The lock is released only after the start has returned.
  engine->start_lock().unlock();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Stopped.");
}

}  // namespace
}  // namespace orv::computer::engine

namespace orv::computer::engine {
namespace {

// The engine returned by discovery is cast to AgentBrowserEngine, and its setup is returned. The
// cast is assumed to succeed.
AgentBrowserSetup discovered(const EngineConfig& config, const EngineContext& context) {
  auto engine = std::dynamic_pointer_cast<AgentBrowserEngine>(discover_browser_setup(config, context));
  return engine->setup();
}

// A data folder gives state in its browser subfolder and no temp folder of its own. The helper
// path is built from the resource folder, and a configured helper path replaces it unchanged.
TEST(BrowserDiscovery, StateFolderHelperAndBrowser) {
  EngineConfig config;
  EngineContext context;
  context.data_dir = "/data/app";
  context.resource_dir = "/res";
  AgentBrowserSetup s = discovered(config, context);
  EXPECT_EQ(s.state_dir, "/data/app/browser");
  EXPECT_FALSE(s.own_temp_dir);
  EXPECT_EQ(s.agent_browser_path, "/res/bin/agent-browser/x64/agent-browser");
  config.agent_browser_path = "/elsewhere/agent-browser";  // used unchanged, existing or not
  EXPECT_EQ(discovered(config, context).agent_browser_path, "/elsewhere/agent-browser");
  EXPECT_FALSE(discovered(EngineConfig{}, EngineContext{}).agent_browser_path);
  // The browser path is only checked on a machine where this is the sole candidate found, so the
  // choice is unambiguous.
  if (std::filesystem::is_regular_file("/usr/lib/chromium/chromium") &&
      !std::filesystem::exists("/opt/google/chrome/chrome") && !std::filesystem::exists("/opt/microsoft/msedge/msedge")) {
    EXPECT_EQ(s.browser_path, "/usr/lib/chromium/chromium") << "the real program, not the /usr/bin launcher";
  }
}

// /tmp is shared with every user; the browser's state never lies directly in it.
TEST(BrowserDiscovery, WithoutADataFolderAFolderOfThisUserUnderTheTemporaryFolder) {
  // TMPDIR is saved and put back before the expectations, so that later tests see the original
  // value.
  const char* old = std::getenv("TMPDIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", "/tmp", 1);
  AgentBrowserSetup shared = discovered({}, {});
  auto own = unique_temp_path("orv-tmpdir-").value();  // 0700: this user's alone
  ::setenv("TMPDIR", own.c_str(), 1);
  AgentBrowserSetup mine = discovered({}, {});
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // A shared /tmp gives a folder named after the effective uid, with the state under it. A private
  // TMPDIR holds the state directly.
  EXPECT_EQ(shared.own_temp_dir, fmt::format("/tmp/orvanta-{}", ::geteuid()));
  EXPECT_EQ(shared.state_dir, fmt::format("/tmp/orvanta-{}/browser", ::geteuid()));
  EXPECT_FALSE(mine.own_temp_dir);
  EXPECT_EQ(mine.state_dir, own / "browser");
  remove_tree_quietly(own);
}

}  // namespace
}  // namespace orv::computer::engine
