/*
 * Tests the engine that runs a helper program as a long-lived daemon on a private Unix socket and
 * sends each tool call to it through a separate client run of the same program. The fake helper
 * records each run's argv, stdin, env, cwd and pid in a FakeScenario. It answers each tool with
 * canned output, delays, exits, signals or socket drops, set with s.reply before the run. Start
 * tests cover reading the version, the socket folder, readiness probes, deadlines, cancellation
 * and concurrent starts. Call tests cover the argument JSON, screenshot shrinking and the
 * coordinate scale it sets for later calls, run failures, time limits and how an answer is read.
 */
#include "engine/cua_driver_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "orv/base64.h"
#include "engine/desktop_cli.h"
#include "common/claimed_size_pictures.h"
#include "common/image.h"
#include "fake_clock.h"
#include "fake_scenario.h"
#include "orv/temp.h"
#include "test_paths.h"

namespace orv::computer::engine {
namespace {

using namespace std::chrono_literals;
using orv::test::FakeScenario;
using orv::test::fixture_path;

// Short limits so that failures show in milliseconds; the real constants are checked once.
CuaTimings quick() {
  CuaTimings t;
  t.version_timeout = 2s;
  t.ready_deadline = 3s;
  t.probe_timeout = 1s;
  // Probes 20 ms apart fit many times into the short deadlines, which the deadline test counts on.
  t.probe_interval = 20ms;
  // A call's limit is checked with a short one of its own; elsewhere a helper run (16 MiB of
  // reply among them) must not be cut short by a loaded machine, so it keeps the real minute.
  t.call_timeout = 60s;
  return t;
}

// Builds an engine on the fake helper. The bundle identifier is passed on as --host-bundle-id. A
// null clock is passed through unchanged; only the deadline test supplies a fake one.
std::shared_ptr<CuaDriverEngine> fake_engine(std::optional<std::string> bundle = "com.orvanta.desktop",
                                             CuaTimings timings = quick(), std::shared_ptr<Clock> clock = nullptr) {
  return std::make_shared<CuaDriverEngine>(fixture_path("fake_cua_driver"), std::move(bundle), timings,
                                           std::move(clock));
}

// Generous waits: a loaded machine may take seconds to reap a killed helper.
bool gone(int pid) {
  // Signal 0 sends nothing and only checks that the process exists; a nonzero result means the pid
  // is gone.
  return test::eventually([&] { return ::kill(pid, 0) != 0; }, 30s);
}

bool folder_gone(const std::filesystem::path& p) {
  return test::eventually([&] { return !std::filesystem::exists(p); }, 30s);
}

std::filesystem::path socket_folder_of(const Json& serve_run) {
  // The socket path is argv[3] of the serve run ("serve --embedded --socket PATH ..."), and its
  // parent is the engine's private folder.
  return std::filesystem::path(serve_run["argv"][3].get<std::string>()).parent_path();
}

TEST(CuaDriverVersion, Parsing) {
  EXPECT_EQ(parse_cua_version("cua-driver 0.41.2 (build 7)\n"), "0.41.2");
  EXPECT_EQ(parse_cua_version("v1.2.3.4"), "1.2.3");
  EXPECT_EQ(parse_cua_version("build 7, version 10.20.30-beta"), "10.20.30");
  EXPECT_FALSE(parse_cua_version("1.2").has_value());
  EXPECT_FALSE(parse_cua_version("1..2.3").has_value());
  EXPECT_FALSE(parse_cua_version("").has_value());
  EXPECT_FALSE(parse_cua_version(".1.2.3").has_value());
}

TEST(CuaDriverSocket, PrivateFolderWithAShortSocketPath) {
  auto place = make_cua_socket_path();
  ASSERT_TRUE(place.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(place->folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masks to the permission bits: only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(place->socket, (place->folder / "d.sock").string());
  EXPECT_EQ(place->folder.filename().string().rfind(fmt::format("orv-{}-", ::getpid()), 0), 0u);
  remove_tree_quietly(place->folder);

  // A temporary folder so deep that the socket could not be bound there.
  auto deep = unique_temp_path("orv-deep-").value();
  // 80 more characters make any socket path inside too long to bind, so the engine must fall back
  // to /tmp.
  std::filesystem::path long_tmp = deep / std::string(80, 'x');
  std::filesystem::create_directories(long_tmp);
  const char* old = std::getenv("TMPDIR");
  // TMPDIR is restored before any ASSERT, so a failing assertion's early return can't leave it
  // changed for later tests.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", long_tmp.c_str(), 1);
  auto short_place = make_cua_socket_path();
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(short_place.has_value());
  EXPECT_LE(short_place->socket.size(), kMaxSocketPathBytes);
  EXPECT_EQ(short_place->folder.parent_path(), "/tmp");
  // The fallback creates nothing in the too-deep folder first.
  EXPECT_TRUE(std::filesystem::is_empty(long_tmp));
  remove_tree_quietly(short_place->folder);
  remove_tree_quietly(deep);
}

TEST(CuaDriverDaemon, StartsServesAndStops) {
  FakeScenario s;
  auto engine = fake_engine();
  EXPECT_EQ(engine->name(), "cua-driver");
  EXPECT_FALSE(engine->is_running());
  // start reports the version the helper printed for --version.
  EXPECT_EQ(engine->start({}), "0.41.2");
  EXPECT_TRUE(engine->is_running());

  auto version_runs = s.runs("version");
  ASSERT_EQ(version_runs.size(), 1u);
  EXPECT_EQ(version_runs[0]["argv"], Json::parse(R"(["--version"])"));
  auto serve = s.runs("serve");
  ASSERT_EQ(serve.size(), 1u);
  std::string socket = serve[0]["argv"][3];
  // Argument order matters: socket_folder_of and the fixture below read the socket from argv[3].
  EXPECT_EQ(serve[0]["argv"], (Json{"serve", "--embedded", "--socket", socket, "--dangerously-bypass-approvals",
                                    "--host-bundle-id", "com.orvanta.desktop"}));
  // Telemetry is switched off in the environment of each run checked here: the daemon, the probe
  // and, in CuaCalls, every call.
  EXPECT_EQ(serve[0]["env"]["CUA_DRIVER_RS_TELEMETRY_ENABLED"], "0");
  EXPECT_EQ(serve[0]["cwd"], std::filesystem::current_path().string());
  std::filesystem::path folder = socket_folder_of(serve[0]);
  EXPECT_EQ(folder.filename().string().rfind("orv-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Readiness is probed by calling get_recording_state through the client with "{}" on standard
  // input.
  auto probes = s.runs("get_recording_state");
  ASSERT_GE(probes.size(), 1u);
  EXPECT_EQ(probes[0]["argv"], (Json{"call", "--socket", socket, "get_recording_state"}));
  EXPECT_EQ(probes[0]["stdin"], "{}");
  EXPECT_EQ(probes[0]["env"]["CUA_DRIVER_RS_TELEMETRY_ENABLED"], "0");

  // A second start reuses the daemon and its cached version.
  EXPECT_EQ(engine->start({}), "0.41.2");
  EXPECT_EQ(s.runs("version").size(), 1u);
  EXPECT_EQ(s.runs("serve").size(), 1u);

  int pid = serve[0]["pid"];
  // stop kills the daemon, reaps it and removes its socket folder; a second stop does nothing.
  engine->stop();
  EXPECT_FALSE(engine->is_running());
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(std::filesystem::exists(folder));
  engine->stop();  // twice: nothing
}

TEST(CuaDriverDaemon, WithoutABundleIdentifierThereIsNoHostOption) {
  FakeScenario s;
  auto engine = fake_engine(std::nullopt);
  ASSERT_TRUE(engine->start({}).has_value());
  auto serve = s.runs("serve");
  ASSERT_EQ(serve.size(), 1u);
  // Five words rather than seven: the --host-bundle-id pair is left out entirely.
  EXPECT_EQ(serve[0]["argv"].size(), 5u);
  engine->stop();
}

TEST(CuaDriverDaemon, MissingProgram) {
  FakeScenario s;
  // Three missing programs: a fixture path with an empty name, a path that doesn't exist, and no
  // path at all.
  for (auto path : {std::optional<std::filesystem::path>(fixture_path("")),
                    std::optional<std::filesystem::path>("/nonexistent/cua-driver"),
                    std::optional<std::filesystem::path>()}) {
    CuaDriverEngine engine(path, "b", quick());
    EXPECT_EQ(engine.start({}).error(), kCuaMissingText);
  }
  // A missing program is detected without running anything.
  EXPECT_TRUE(s.runs().empty());
}

TEST(CuaDriverDaemon, StartFailures) {
  struct Case {
    const char* name;
    // version and serve replace the fake's default answers when set; launched says whether the
    // daemon should have been started at all.
    std::optional<Json> version;
    std::optional<Json> serve;
    bool launched;
    std::chrono::milliseconds version_timeout;
  };
  // Only the slow version run is held to a short limit: elsewhere the version must be read
  // however long a loaded machine takes to start the helper, or the daemon is never launched.
  const Case cases[] = {
      {"no version", Json{{"stdout", "cua-driver 1.2\n"}}, std::nullopt, false, 30s},
      {"version too slow", Json{{"sleep_ms", 10000}, {"stdout", "1.2.3"}}, std::nullopt, false, 300ms},
      {"daemon exits at once", std::nullopt, Json{{"exit_after_ms", 0}, {"exit", 1}}, true, 30s},
      {"daemon exits soon", std::nullopt, Json{{"exit_after_ms", 100}, {"never_listen", true}}, true, 30s},
  };
  for (const auto& c : cases) {
    // A fresh scenario per row, so replies and recorded runs don't leak between rows.
    FakeScenario s;
    if (c.version) s.reply("version", *c.version);
    if (c.serve) s.reply("serve", *c.serve);
    CuaTimings t = quick();
    t.version_timeout = c.version_timeout;
    auto engine = fake_engine("b", t);
    // All four failures give the same text, whether the version was bad or the daemon died.
    EXPECT_EQ(engine->start({}).error(), kCuaCouldNotStartText) << c.name;
    EXPECT_FALSE(engine->is_running()) << c.name;
    auto serve = s.runs("serve");
    ASSERT_EQ(serve.size(), c.launched ? 1u : 0u) << c.name;
    // Once a daemon was launched, a failed start must still reap it and remove its folder.
    if (c.launched) {
      EXPECT_TRUE(folder_gone(socket_folder_of(serve[0]))) << c.name;
      EXPECT_TRUE(gone(serve[0]["pid"])) << c.name;
    }
  }
}

TEST(CuaDriverDaemon, ADaemonThatNeverAnswersIsKilledAfterTheDeadline) {
  FakeScenario s;
  s.reply("serve", {{"never_listen", true}});
  CuaTimings t = quick();
  t.ready_deadline = 400ms;
  // A long probe limit: on the fake clock, only the engine's pauses move time, so a slow probe run
  // can't be what ends the start.
  t.probe_timeout = 10s;  // real time: a probe is never cut short by a slow machine
  // On a clock that moves only by the engine's own pauses, however slowly the probes run.
  auto clock = std::make_shared<test::FakeClock>();
  clock->set_auto_advance(true);
  auto engine = fake_engine("b", t, clock);
  auto t0 = clock->steady_now();
  EXPECT_EQ(engine->start({}).error(), kCuaCouldNotStartText);
  auto took = clock->steady_now() - t0;
  EXPECT_GE(took, 400ms);
  // 20 pauses of 20 ms reach exactly the 400 ms deadline without passing it. The engine therefore
  // probes once more and gives up after the 21st pause, at 420 ms.
  EXPECT_EQ(took, 420ms) << "given up at the first probe past the deadline";
  auto serve = s.runs("serve");
  ASSERT_EQ(serve.size(), 1u);
  EXPECT_TRUE(gone(serve[0]["pid"]));
  EXPECT_FALSE(std::filesystem::exists(socket_folder_of(serve[0])));
  // 420 ms at 20 ms apart leaves room for many probes; at least three prove the engine retried
  // rather than waiting once.
  EXPECT_GE(s.runs("get_recording_state").size(), 3u);  // probed again and again, 20 ms apart
}

TEST(CuaDriverDaemon, ASlowDaemonIsWaitedFor) {
  FakeScenario s;
  // Ready only after 300 ms, well past the 20 ms interval, so at least one probe fails before one
  // succeeds, all within the 3 s deadline.
  s.reply("serve", {{"ready_after_ms", 300}});
  auto engine = fake_engine();
  EXPECT_EQ(engine->start({}), "0.41.2");
  EXPECT_GE(s.runs("get_recording_state").size(), 2u);
  engine->stop();
}

TEST(CuaDriverDaemon, ADeadDaemonIsReplacedInANewFolder) {
  FakeScenario s;
  auto engine = fake_engine();
  ASSERT_TRUE(engine->start({}).has_value());
  auto first = s.runs("serve")[0];
  std::filesystem::path old_folder = socket_folder_of(first);
  // The daemon is killed behind the engine's back; the loop gives it up to 3 s (300 × 10 ms) to
  // notice on its own.
  ASSERT_EQ(::kill(first["pid"].get<int>(), SIGKILL), 0);
  bool noticed = false;
  for (int i = 0; i < 300 && !noticed; ++i) {
    noticed = !engine->is_running();
    if (!noticed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(noticed);
  EXPECT_FALSE(std::filesystem::exists(old_folder));
  // After the engine notices, calls are refused with kNotRunningText instead of reaching a dead
  // socket.
  EXPECT_EQ(engine->perform("list_apps", Json::object(), {}).error(), kNotRunningText);

  ASSERT_TRUE(engine->start({}).has_value());
  auto serve = s.runs("serve");
  ASSERT_EQ(serve.size(), 2u);
  EXPECT_NE(socket_folder_of(serve[1]), old_folder);
  // The restart reads the version again and binds a new folder, so nothing cached survives the
  // dead daemon.
  EXPECT_EQ(s.runs("version").size(), 2u);
  engine->stop();
}

TEST(CuaDriverDaemon, AbandoningAStartCleansUpAndFreesTheLock) {
  FakeScenario s;
  // An array gives one reply per successive run: the first daemon never listens, the second
  // behaves normally.
  s.reply("serve", Json::array({{{"never_listen", true}}, Json::object()}));
  CuaTimings t = quick();
  // A 20 s deadline, so only the stop, not the deadline, can end this start.
  t.ready_deadline = 20s;
  auto engine = fake_engine("b", t);
  std::stop_source source;
  // Atomic because the stopper thread writes it while the test thread reads it.
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  // The stop comes once the daemon is running (not after a fixed delay, which a loaded machine
  // can spend before the daemon even starts), so it always abandons a start in progress.
  std::jthread stopper([&] {
    // Waits up to 20 s (2000 × 10 ms) for the serve run to be recorded.
    for (int i = 0; i < 2000 && s.runs("serve").empty(); ++i) std::this_thread::sleep_for(10ms);
    stopped_at = std::chrono::steady_clock::now();
    source.request_stop();
  });
  EXPECT_EQ(engine->start(source.get_token()).error(), "The operation was aborted.");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at.load(), 10s);
  auto serve = s.runs("serve");
  ASSERT_EQ(serve.size(), 1u);
  EXPECT_TRUE(gone(serve[0]["pid"]));
  EXPECT_TRUE(folder_gone(socket_folder_of(serve[0])));
  // The second start gets the normal daemon and succeeds, which it couldn't if the abandoned start
  // had kept its lock.
  EXPECT_EQ(engine->start({}), "0.41.2");  // the lock was released
  engine->stop();
}

// The application quitting asks the start's token and then stops the engine. A probe whose
// helper has already answered still counts as answered; the daemon it found must not be kept
// past that stop, or it would outlive the application.
TEST(CuaDriverDaemon, AQuitWhileTheProbeIsAnsweringLeavesNoDaemon) {
  FakeScenario s;
  // The answering probe's output stays open a while after it ends: its run is read on.
  s.reply("get_recording_state", {{"hold_output_ms", 1500}});
  CuaTimings t = quick();
  t.ready_deadline = 20s;
  auto engine = fake_engine("b", t);
  std::stop_source quit;
  std::expected<std::string, std::string> started;
  // The start runs on its own thread so the test can quit while a probe is in flight.
  std::jthread starter([&] { started = engine->start(quit.get_token()); });

  // Once the answering probe has ended (reaped by its run), the quit comes.
  const auto holding = s.dir() / "holding";
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(holding); }, 20s));
  int probe = 0;
  std::ifstream(holding) >> probe;
  ASSERT_GT(probe, 0);
  // The quit waits until the probe's process has ended, so the probe has already answered.
  ASSERT_TRUE(test::eventually([&] { return ::kill(probe, 0) != 0; }, 20s));
  quit.request_stop();
  // The stop comes right after the token's stop request, in the same order as the application's
  // quit.
  engine->stop();
  starter.join();

  auto serve = s.runs("serve");
  ASSERT_EQ(serve.size(), 1u);
  // Whatever start returned, no daemon may be left running; on failure the start's result is
  // printed.
  EXPECT_FALSE(engine->is_running()) << "start gave " << (started ? *started : started.error());
  EXPECT_TRUE(gone(serve[0]["pid"]));
  EXPECT_TRUE(folder_gone(socket_folder_of(serve[0])));
  engine->stop();
}

TEST(CuaDriverDaemon, ConcurrentStartsLaunchOneDaemon) {
  FakeScenario s;
  // A 200 ms delay keeps the first start in progress while the other two arrive.
  s.reply("serve", {{"ready_after_ms", 200}});
  auto engine = fake_engine();
  std::vector<std::expected<std::string, std::string>> results(3);
  {
    std::vector<std::jthread> starters;
    // Each thread writes only its own slot of results.
    for (auto& r : results) starters.emplace_back([&] { r = engine->start({}); });
  }
  for (const auto& r : results) EXPECT_EQ(r, "0.41.2");
  EXPECT_EQ(s.runs("serve").size(), 1u);
  engine->stop();
}

TEST(CuaDriverDaemon, RealLimits) {
  CuaTimings t;
  EXPECT_EQ(t.version_timeout, 10s);
  EXPECT_EQ(t.ready_deadline, 20s);
  EXPECT_EQ(t.probe_timeout, 5s);
  EXPECT_EQ(t.probe_interval, 250ms);
  EXPECT_EQ(t.call_timeout, 60s);
}

// ---- calls

class CuaCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = fake_engine();
    ASSERT_TRUE(engine->start({}).has_value());
    // The socket path is kept so each call's argv can be checked against it.
    socket = s.runs("serve")[0]["argv"][3];
  }
  void TearDown() override { engine->stop(); }

  Json last_call(const std::string& tool) {
    auto runs = s.runs(tool);
    // The latest recorded run of the tool, or a null Json if it never ran.
    return runs.empty() ? Json() : runs.back();
  }
  Json sent(const std::string& tool) { return Json::parse(last_call(tool)["stdin"].get<std::string>()); }

  FakeScenario s;
  std::shared_ptr<CuaDriverEngine> engine;
  std::string socket;
};

TEST_F(CuaCalls, EachToolSendsItsArgumentsAsCompactJsonOnStandardInput) {
  struct Case {
    std::string tool;
    Json args;
    std::string stdin_text;
  };
  // Arguments are sent as compact JSON with keys in sorted order. get_window_state gains
  // max_dimension 1280 when none was given.
  const Case cases[] = {
      {"get_screen_size", Json::object(), "{}"},
      {"list_apps", Json::object(), "{}"},
      {"list_windows", {{"pid", 42}, {"on_screen_only", true}}, R"({"on_screen_only":true,"pid":42})"},
      {"get_window_state", {{"window_id", 7}}, R"({"max_dimension":1280,"window_id":7})"},
      {"clipboard_read", Json::object(), "{}"},
      {"clipboard_write", {{"text", "p@ss word"}}, R"({"text":"p@ss word"})"},
      {"click", {{"x", 10}, {"y", 20}, {"button", "left"}}, R"({"button":"left","x":10,"y":20})"},
      {"type_text", {{"text", "hunter2 \"q\""}, {"element_token", "e1"}}, R"({"element_token":"e1","text":"hunter2 \"q\""})"},
      {"press_key", {{"key", "cmd+c"}}, R"({"key":"cmd+c"})"},
      {"hotkey", {{"keys", {"cmd", "shift", "t"}}}, R"({"keys":["cmd","shift","t"]})"},
      {"scroll", {{"direction", "down"}, {"amount", 3}}, R"({"amount":3,"direction":"down"})"},
      {"launch_app", {{"name", "Notes"}, {"bundle_id", nullptr}}, R"({"bundle_id":null,"name":"Notes"})"},
      {"get_focused_element", Json::object(), "{}"},
      {"get_recording_state", Json::object(), "{}"},
  };
  for (const auto& c : cases) {
    auto out = engine->perform(c.tool, c.args, {});
    ASSERT_TRUE(out.has_value()) << c.tool << ": " << out.error();
    Json run = last_call(c.tool);
    EXPECT_EQ(run["argv"], (Json{"call", "--socket", socket, c.tool})) << c.tool;
    EXPECT_EQ(run["stdin"], c.stdin_text) << c.tool;
    EXPECT_EQ(run["env"]["CUA_DRIVER_RS_TELEMETRY_ENABLED"], "0") << c.tool;
    // Typed text and clipboard text travel only on standard input, never among the arguments.
    for (const auto& a : run["argv"]) EXPECT_EQ(a.get<std::string>().find("hunter2"), std::string::npos);
  }
}

std::string png_base64(std::uint32_t w, std::uint32_t h) {
  // A solid picture with every byte 90, used to check the shrunk pixels' values.
  RasterImage img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 90)};
  return base64_encode(encode_png(img).value());
}

// The answer is large, so the fake prints it from a file.
void reply_screenshot(const FakeScenario& s, const std::string& b64, Json fields) {
  fields["screenshot_b64"] = b64;
  // The reply is written to a file in the scenario's folder; the fake prints that file as its
  // answer.
  s.write("shot.json", fields.dump());
  s.reply("get_desktop_state", {{"stdout_file", "shot.json"}});
}

TEST_F(CuaCalls, AShrunkScreenshotScalesLaterClicks) {
  // A 2560 × 1600 picture is halved to 1280 × 800, which gives a scale of 2560 / 1280 = 2.0.
  reply_screenshot(s, png_base64(2560, 1600), {{"screenshot_width", 2560}, {"screenshot_height", 1600}});
  auto shot = engine->perform("get_desktop_state", Json::object(), {});
  ASSERT_TRUE(shot.has_value());
  ASSERT_TRUE(shot->image.has_value());
  EXPECT_EQ(shot->image->width, 1280u);
  EXPECT_EQ(shot->image->height, 800u);
  // Shrunk once, to the pixels the relay's picture job encodes.
  EXPECT_TRUE(shot->image->bytes.empty());
  EXPECT_EQ(shot->image->rgb_pixels, std::vector<std::uint8_t>(std::size_t(1280) * 800 * 3, 90));
  // The picture is taken out of the structured answer, so it isn't sent twice.
  EXPECT_FALSE(shot->structured->contains("screenshot_b64"));
  EXPECT_EQ(engine->screenshot_scale(), 2.0);

  // Coordinates are multiplied by the scale and sent as floating point: 640 becomes 1280.0. Clicks
  // with a window_id or an element_token key, even a null one, keep their numbers as given.
  ASSERT_TRUE(engine->perform("click", {{"x", 640}, {"y", 400}}, {}).has_value());
  EXPECT_EQ(last_call("click")["stdin"], R"({"x":1280.0,"y":800.0})");
  ASSERT_TRUE(engine->perform("click", {{"x", 640}, {"y", 400}, {"window_id", 3}}, {}).has_value());
  EXPECT_EQ(last_call("click")["stdin"], R"({"window_id":3,"x":640,"y":400})");
  ASSERT_TRUE(engine->perform("click", {{"x", 640}, {"y", 400}, {"element_token", nullptr}}, {}).has_value());
  EXPECT_EQ(sent("click")["x"], 640);
  // A string coordinate is left alone. Results are rounded half away from zero: 400.25 × 2 = 800.5
  // becomes 801.0, and -0.25 × 2 = -0.5 becomes -1.0 on the scroll below.
  ASSERT_TRUE(engine->perform("type_text", {{"x", "640"}, {"y", 400.25}, {"text", "a"}}, {}).has_value());
  EXPECT_EQ(last_call("type_text")["stdin"], R"({"text":"a","x":"640","y":801.0})");
  ASSERT_TRUE(engine->perform("scroll", {{"x", -0.25}, {"y", 1}}, {}).has_value());
  EXPECT_EQ(last_call("scroll")["stdin"], R"({"x":-1.0,"y":2.0})");
  // press_key's x isn't scaled: the scaling is limited to the tools shown scaling here.
  ASSERT_TRUE(engine->perform("press_key", {{"x", 5}}, {}).has_value());
  EXPECT_EQ(last_call("press_key")["stdin"], R"({"x":5})");

  // A desktop picture within the limit sets the scale back to 1.
  s.reply("get_desktop_state", {{"stdout", Json{{"screenshot_b64", png_base64(20, 10)}, {"screenshot_width", 20}}.dump()}});
  ASSERT_TRUE(engine->perform("get_desktop_state", Json::object(), {}).has_value());
  EXPECT_EQ(engine->screenshot_scale(), 1.0);
  ASSERT_TRUE(engine->perform("click", {{"x", 640}, {"y", 400}}, {}).has_value());
  EXPECT_EQ(last_call("click")["stdin"], R"({"x":640,"y":400})");
}

TEST_F(CuaCalls, ScreenshotScaleCases) {
  struct Case {
    const char* name;
    std::string stdout_text;
    double scale;
    std::optional<std::uint32_t> width;
    std::string kept = {};  // a picture that can't be shrunk stays as sent
  };
  // Bytes that claim a huge size but can't be decoded in full are kept as sent, with the scale
  // left at 1.
  const std::string short_png = test::short_png_claiming_huge_size();
  const std::string progressive_jpeg = test::progressive_jpeg_claiming_huge_size();
  auto claimed = [](const std::string& bytes) {
    return Json{{"screenshot_b64", base64_encode(bytes)}, {"screenshot_width", 10000}, {"screenshot_height", 10000}}.dump();
  };
  // Worked rows: a width declared as 3000 over 1000 real pixels gives a scale of 3. A 100 × 2560
  // picture is halved so its longest side is 1280, giving a width of 50 and a scale of 100 / 50 =
  // 2. An undecodable picture keeps its declared width at scale 1. With no declared width, or
  // after a failed run, the scale returns to 1.
  const Case cases[] = {
      {"no picture", R"({"apps":[]})", 1.0, std::nullopt},
      {"declared wider than the pixels", Json{{"screenshot_b64", png_base64(1000, 500)}, {"screenshot_width", 3000}}.dump(), 3.0, 1000u},
      {"tall picture", Json{{"screenshot_b64", png_base64(100, 2560)}, {"screenshot_width", 100}, {"screenshot_height", 2560}}.dump(), 2.0, 50u},
      {"undecodable picture", Json{{"screenshot_b64", "bm90IGEgcGljdHVyZQ=="}, {"screenshot_width", 3000}}.dump(), 1.0, 3000u},
      {"short png claiming 10000 x 10000", claimed(short_png), 1.0, 10000u, short_png},
      {"progressive jpeg claiming 10000 x 10000", claimed(progressive_jpeg), 1.0, 10000u, progressive_jpeg},
      {"width unknown", Json{{"screenshot_b64", png_base64(2000, 10)}}.dump(), 1.0, std::nullopt},
      {"failed run", "", 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Start from a scale other than 1 each time.
    s.reply("get_desktop_state", {{"stdout", Json{{"screenshot_b64", png_base64(2560, 10)}, {"screenshot_width", 2560}}.dump()}});
    ASSERT_TRUE(engine->perform("get_desktop_state", Json::object(), {}).has_value());
    ASSERT_EQ(engine->screenshot_scale(), 2.0);
    if (std::string(c.name) == "failed run") {
      s.reply("get_desktop_state", {{"exit", 1}});
    } else {
      s.reply("get_desktop_state", {{"stdout", c.stdout_text}});
    }
    auto out = engine->perform("get_desktop_state", Json::object(), {});
    // A failed run still gives a value, an output marked failed, rather than an error.
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(engine->screenshot_scale(), c.scale) << c.name;
    // The width is taken from the picture, or is nullopt when there is none.
    EXPECT_EQ(out->image ? out->image->width : std::nullopt, c.width) << c.name;
    if (!c.kept.empty()) {
      ASSERT_TRUE(out->image.has_value()) << c.name;
      EXPECT_EQ(out->image->bytes, c.kept) << c.name;
      EXPECT_TRUE(out->image->rgb_pixels.empty()) << c.name;
    }
  }
}

TEST_F(CuaCalls, RunFailuresAndLimits) {
  // Six replies, used in order by the six calls below.
  s.reply("list_apps", Json::array({
                           {{"exit", 1}},
                           {{"exit", 2}, {"stdout", " out text \n"}, {"stderr", " \n"}},
                           {{"exit", 1}, {"stderr", std::string(3000, 'e')}},
                           {{"stdout", "  plain words\n"}},
                           {{"pad_stdout", kMaxHelperReplyBytes}, {"stdout", "{}"}},
                           {{"signal", SIGKILL}, {"stdout", "{}"}},
                       }));
  auto expect_failed = [&](const std::string& text) {
    auto out = engine->perform("list_apps", Json::object(), {});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->failed);
    EXPECT_EQ(out->text, text);
    EXPECT_FALSE(out->structured.has_value());
  };
  // Exit 1 with no output gives the generic text. Exit 2 with a blank stderr uses the trimmed
  // stdout. 3000 characters of stderr are cut to 2000.
  expect_failed("Computer control didn't answer.");
  expect_failed("out text");
  expect_failed(std::string(2000, 'e'));
  // A successful answer that isn't JSON becomes trimmed text, with no structured value.
  auto plain = engine->perform("list_apps", Json::object(), {});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->failed);
  EXPECT_EQ(plain->text, "plain words");
  EXPECT_FALSE(plain->structured.has_value());
  expect_failed("Computer control didn't answer.");  // a reply past the size limit
  expect_failed("{}");  // killed by a signal: what it printed is the failure's text
}

// The client's answer would take 20 s: the call's limit, or a stop, ends it well before (a
// loaded machine may be slow to start and end the client, so only "well before" is asked).
TEST_F(CuaCalls, TimeLimitAndCancellation) {
  // The fake sleeps 20 s, far past both the call limit and the stop.
  s.reply("get_window_state", {{"sleep_ms", 20000}});
  CuaTimings t = quick();
  t.call_timeout = 2s;
  // A separate engine with a 2 s limit. The fixture's engine keeps 60 s, so only the stop can end
  // its call below.
  CuaDriverEngine short_engine(fixture_path("fake_cua_driver"), "b", t);
  ASSERT_TRUE(short_engine.start({}).has_value());
  auto t0 = std::chrono::steady_clock::now();
  // Running out of time has its own text, distinct from the abort text below.
  EXPECT_EQ(short_engine.perform("get_window_state", Json::object(), {}).error(), "Computer control didn't answer in time.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  // The client, once it got as far as saying it ran, is gone.
  if (Json call = last_call("get_window_state"); call.is_object()) {
    EXPECT_TRUE(gone(call["pid"]));
  }
  short_engine.stop();

  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  // A stop 200 ms into the call ends it with the abort text.
  EXPECT_EQ(engine->perform("get_window_state", Json::object(), source.get_token()).error(), "The operation was aborted.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST_F(CuaCalls, ADroppedSocketFailsTheCallWithTheHelpersWords) {
  engine->stop();
  // The fake daemon removes its socket 300 ms after starting, yet its process stays alive.
  s.reply("serve", {{"drop_socket_after_ms", 300}});
  ASSERT_TRUE(engine->start({}).has_value());
  // Dropped a while after the start's probe was answered, however late that came.
  ASSERT_TRUE(folder_gone(s.runs("serve").back()["argv"][3].get<std::string>()));
  // The process is still alive, so the engine still counts as running.
  EXPECT_TRUE(engine->is_running());
  auto out = engine->perform("list_apps", Json::object(), {});
  // The call fails as an output marked failed that carries the helper's own message, not as an
  // error.
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->failed);
  EXPECT_EQ(out->text.rfind("cua-driver: could not reach the daemon", 0), 0u) << out->text;
}

TEST(CuaCallsWithoutDaemon, NotRunningAndMissingProgram) {
  FakeScenario s;
  auto engine = fake_engine();
  // Without a start, a call is refused and runs nothing.
  EXPECT_EQ(engine->perform("click", {{"x", 1}}, {}).error(), "Computer control isn't running.");
  EXPECT_TRUE(s.runs().empty());

  // The program removed while the daemon runs.
  auto dir = unique_temp_path("orv-copy-").value();
  // The fake is copied into a folder of its own so it can be deleted without touching the fixture;
  // owner_all makes the copy executable.
  std::filesystem::copy_file(fixture_path("fake_cua_driver"), dir / "cua-driver");
  std::filesystem::permissions(dir / "cua-driver", std::filesystem::perms::owner_all);
  CuaDriverEngine copy(dir / "cua-driver", std::nullopt, quick());
  ASSERT_TRUE(copy.start({}).has_value());
  std::filesystem::remove(dir / "cua-driver");
  // A program removed after the start is reported as missing, not as a failed call.
  EXPECT_EQ(copy.perform("list_apps", Json::object(), {}).error(), kCuaMissingText);
  copy.stop();
  remove_tree_quietly(dir);
}

TEST(CuaCallsClient, AClientThatCannotStart) {
  auto r = cua_call(1s, "/nonexistent/cua-driver", "/tmp/x.sock", "list_apps", Json::object(), {});
  // The system's reason for the failed start is appended to the text.
  EXPECT_EQ(r.error(), "Computer control couldn't be reached: No such file or directory");
}

TEST(CuaAnswers, Readings) {
  auto read = [](std::string out) { return read_cua_answer(CuaCallOutput{std::move(out), "", true}); };

  // The first key ending in _b64 gives the picture. Its prefix names the width and height fields,
  // and a missing mime type means image/png. The remaining members become the structured answer
  // and a two-space-indented text.
  ToolOutput shot = read(R"({"screenshot_b64":"AAAA","screenshot_width":1000,"screenshot_height":700,"other":1})");
  ASSERT_TRUE(shot.image.has_value());
  EXPECT_EQ(shot.image->bytes, std::string(3, '\0'));  // "AAAA" read once as Base64
  EXPECT_EQ(shot.image->mime_type, "image/png");
  EXPECT_EQ(shot.image->width, 1000u);
  EXPECT_EQ(shot.image->height, 700u);
  EXPECT_EQ(shot.structured, Json::parse(R"({"other":1,"screenshot_height":700,"screenshot_width":1000})"));
  EXPECT_EQ(shot.text, "{\n  \"other\": 1,\n  \"screenshot_height\": 700,\n  \"screenshot_width\": 1000\n}");
  EXPECT_FALSE(shot.failed);

  // Width -1 and height 1.0 aren't unsigned integers, so both are dropped. The mime field stays in
  // the structured answer.
  ToolOutput named = read(R"({"window_png_b64":"BBBB","window_mime_type":"image/jpeg","window_width":-1,"window_height":1.0,"z_b64":"C"})");
  ASSERT_TRUE(named.image.has_value());
  EXPECT_EQ(named.image->bytes, base64_decode("BBBB").value());
  EXPECT_EQ(named.image->mime_type, "image/jpeg");
  EXPECT_FALSE(named.image->width.has_value());
  EXPECT_FALSE(named.image->height.has_value());
  EXPECT_TRUE(named.structured->contains("window_mime_type"));
  EXPECT_TRUE(named.structured->contains("z_b64"));  // only the first picture is taken

  // A _b64 member that isn't a string gives no picture.
  EXPECT_FALSE(read(R"({"a_b64":5})").image.has_value());
  EXPECT_EQ(read(R"({"empty":{},"list":[]})").text, "{\n  \"empty\": {},\n  \"list\": []\n}");
  EXPECT_EQ(find_result_field("s", Json::parse(R"({"s_width":4294967296})"), "width"), std::nullopt);
  // Widths must fit in 32 bits: 4294967295 is accepted and 4294967296 (2^32) is not.
  EXPECT_EQ(find_result_field("s", Json::parse(R"({"s_width":4294967295})"), "width"), 4294967295u);

  struct Case {
    std::string json;
    bool failed;
  };
  // The answer fails if isError is true, or effect is "refused" or "failed". is_error counts only
  // when isError is absent: even an isError of false or null hides it. The string "true" isn't
  // true, and arrays and strings never fail.
  const Case cases[] = {
      {R"({"isError":true})", true},
      {R"({"isError":false,"effect":"refused"})", true},
      {R"({"effect":"failed"})", true},
      {R"({"effect":"done"})", false},
      {R"({"isError":false,"is_error":true})", false},
      {R"({"is_error":true})", true},
      {R"({"isError":"true"})", false},
      {R"({"isError":null,"is_error":true})", false},
      {R"([{"isError":true}])", false},
      {R"("text")", false},
      // A repeated member reads as JSON readers do (the last counts): an error is never lost.
      {R"({"isError":true,"isError":true})", true},
      {R"({"effect":"done","effect":"failed"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json).failed, c.failed) << c.json;

  // JSON nested past the depth limit can't be read, and may flag an error: it fails. Text that
  // is not JSON (however it is nested) stays the answer's text, a success.
  const std::string deep = std::string(600, '[') + R"({"isError":true,"effect":"refused"})" + std::string(600, ']');
  // 600 levels of nesting pass the reader's depth limit.
  ToolOutput unreadable = read(deep);
  EXPECT_TRUE(unreadable.failed);
  EXPECT_EQ(unreadable.text, kCuaUnreadableText);
  EXPECT_FALSE(unreadable.structured.has_value());
  for (const std::string& text : {std::string(" done, clicked \n"), std::string(600, '[') + "not json"}) {
    ToolOutput plain = read(text);
    EXPECT_FALSE(plain.failed) << text.substr(0, 20);
    EXPECT_EQ(plain.text, trim_white_space(text));
    EXPECT_FALSE(plain.structured.has_value());
  }
  // A JSON scalar is trimmed into text and also kept as the structured value.
  ToolOutput scalar = read(" 42 ");
  EXPECT_EQ(scalar.text, "42");
  EXPECT_EQ(scalar.structured, Json(42));
}

TEST(CuaArguments, WindowStateDimension) {
  struct Case {
    Json given;
    Json sent;
  };
  // Integers are clamped to 1–1280, but only 0 is raised to 1. Negative numbers, fractions, 800.0,
  // strings and a missing value all give 1280.
  const Case cases[] = {{Json(), 1280}, {0, 1}, {5000, 1280}, {-3, 1280}, {800.5, 1280}, {800.0, 1280}, {"800", 1280}, {800, 800}};
  for (const auto& c : cases) {
    Json args = Json::object();
    if (!c.given.is_null()) args["max_dimension"] = c.given;
    Json out = rewrite_cua_args("get_window_state", args, 1.0);
    EXPECT_EQ(out["max_dimension"], c.sent) << c.given.dump();
    EXPECT_TRUE(out["max_dimension"].is_number_integer()) << c.given.dump();
  }
  // 1e308 × 10 overflows to infinity, which JSON can't hold, so x becomes null.
  Json huge = rewrite_cua_args("click", {{"x", 1e308}, {"y", 2}}, 10.0);
  EXPECT_TRUE(huge["x"].is_null());
  EXPECT_EQ(rewrite_cua_args("click", {{"x", 2.5}}, 1.0)["x"], 2.5);  // scale 1: untouched
}

}  // namespace
}  // namespace orv::computer::engine
