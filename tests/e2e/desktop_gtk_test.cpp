// The real program on the desktop backend, whole: an X server of its own (Xvfb, on a display
// number it picks itself), a session bus, and `orvanta` against a fake service on 127.0.0.1 that
// serves a small web app. The pages report what they saw to the service (POST /report).
//
// WebKit runs its web and network processes as children of the program; the tests show that a
// quit leaves none of them behind.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_service.h"
#include "orv/clock.h"
#include "orv/json.h"
#include "orv/process.h"
#include "process_probe.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "x_screen.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine running a sanitizer build starts WebKit slowly.
constexpr auto kStartWait = 150s;
// A whole test ends its own waits within this, before ctest's limit (300 s) would kill it and
// leave its X server, bus and program to TearDown that never runs.
constexpr auto kTestBudget = 240s;
constexpr auto kQuitWait = 30s;

// The app page: it subscribes to an event, asks for the computer's status, and puts two frames
// in the page that try the platform's API themselves: one of the app's origin, one of another.
std::string app_page(int port) {
  return R"(<!doctype html><html><head><title>app</title></head><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
report("page", { path: location.pathname });
(async () => {
  try {
    await window.__ORVANTA__.event.listen("computer://status", (event) => report("status-event", event.payload));
    await report("listen", { ok: true });
  } catch (error) {
    await report("listen", { error: String(error) });
  }
  try {
    await report("status", { ok: await window.orvantaDesktop.computer.status() });
  } catch (error) {
    await report("status", { error: String(error) });
  }
  for (const [name, origin] of [["same", ""], ["cross", "http://localhost:)" +
         std::to_string(port) + R"("]]) {
    const frame = document.createElement("iframe");
    frame.src = origin + "/frame?name=" + name;
    document.body.appendChild(frame);
  }
})();
</script></body></html>)";
}

constexpr std::string_view kFramePage = R"(<!doctype html><html><body><script>
const name = new URLSearchParams(location.search).get("name");
const report = (value) => fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
window.__ORVANTA__.core.invoke("computer_status").then(
  (value) => report({ ok: value }),
  (error) => report({ error: String(error) }));
</script></body></html>)";

// The app page of the longer run: it gives the relay the session it asks for, reports where it
// is, and runs the steps the test queues at /step. When the service can't be reached it moves on
// to another of its pages, as a person clicking on would. `local_file` is the file: URL of a page
// that reports to the service if it ever loads.
std::string stepping_page(int port, const std::string& local_file) {
  return R"(<!doctype html><html><head><title>app</title>
<style>html, body { margin: 0; height: 100%; background: #1e90ff; }</style></head><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
const elsewhere = "http://localhost:)" + std::to_string(port) + R"(";
const desktop = window.orvantaDesktop;
desktop.computer.onSessionRequest((id) => desktop.computer.provideSession(id, "header.payload.signature"));
report("page", { path: location.pathname });
let popup = null;
// New windows need a person's click: these steps wait for the test to click on the page.
let onClick = null;
document.addEventListener("click", () => {
  const action = onClick;
  onClick = null;
  if (action) action();
});
const afterClick = (name, action) => {
  onClick = action;
  report("armed", name);
};
const steps = {
  enable: async () => report("enabled", await desktop.computer.setEnabled(true)),
  link: () => { location.href = elsewhere + "/link"; },
  "new-window": () => afterClick("new-window", () => window.open(elsewhere + "/new-window")),
  "sign-in": () => afterClick("sign-in", () => {
    popup = window.open("https://accounts.google.com/o/oauth2/v2/auth", "sign-in", "width=500,height=600");
    report("sign-in", { opened: popup !== null });
  }),
  status: async () => report("status", await desktop.computer.status()),
  // The popup has no navigation hook: what it may load is the web engine's to refuse. Each
  // address is given time to load (or not) before the next one replaces it.
  "popup-schemes": async () => {
    const refused = [];
    for (const target of [")" + local_file + R"(", "orvanta://open?path=/x", "orv-app://local/offline.html"]) {
      try {
        popup.location = target;
      } catch (error) {
        refused.push(String(error));
      }
      await new Promise((done) => setTimeout(done, 2000));
    }
    report("popup-schemes", { refused });
  },
  "popup-elsewhere": () => { popup.location = elsewhere + "/popup"; },
  "sign-in-done": () => {
    popup.close();
    setTimeout(() => report("sign-in-done", { closed: popup.closed }), 500);
  },
};
(async function next() {
  let step;
  try {
    step = await (await fetch("/step", { cache: "no-store" })).json();
  } catch (error) {
    location.href = "/after-outage";
    return;
  }
  try {
    if (step.do) await steps[step.do]();
  } catch (error) {
    report(step.do, { error: String(error) });
  }
  setTimeout(next, 100);
})();
</script></body></html>)";
}

// A page of another origin in the sign-in popup: it reports what the platform's API does for it,
// through the popup's own bridge, through objects it puts in the bridge's place, and through its
// opener's.
constexpr std::string_view kPopupPage = R"(<!doctype html><html><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
// What a call came to: its answer, its refusal, or nothing within 10 s.
const outcome = (call) => {
  let pending;
  try {
    pending = Promise.resolve(call());
  } catch (error) {
    return Promise.resolve({ threw: String(error) });
  }
  return Promise.race([
    pending.then((value) => ({ ok: value }), (error) => ({ error: String(error) })),
    new Promise((done) => setTimeout(() => done({ nothing: true }), 10000)),
  ]);
};
(async () => {
  const api = window.__ORVANTA__;
  const seen = { bridge: typeof window.orvantaDesktop };
  const forged = { core: { invoke: async () => "forged" }, event: { listen: async () => () => {} } };
  try {
    window.__ORVANTA__ = forged;
  } catch (error) {}
  try {
    Object.defineProperty(window, "__ORVANTA__", { value: forged });
  } catch (error) {}
  seen.replaced = window.__ORVANTA__ !== api;
  window.orvantaDesktop = {
    computer: { setEnabled: (enabled) => api.core.invoke("computer_set_enabled", { enabled: enabled === true }) },
  };
  seen.status = await outcome(() => api.core.invoke("computer_status"));
  seen.forged = await outcome(() => window.orvantaDesktop.computer.setEnabled(false));
  seen.opener = await outcome(() => window.opener.__ORVANTA__.core.invoke("computer_status"));
  seen.openerBridge = await outcome(() => window.opener.orvantaDesktop.computer.setEnabled(false));
  report("popup-page", seen);
})();
</script></body></html>)";

// A local file that reports to the service (at `url`) if a window ever loads it.
std::string reporting_file_page(const std::string& url) {
  return "<!doctype html><html><body><img src=\"" + url + "/file-page-loaded\"><script>\nfetch(\"" + url +
         R"(/report", { method: "POST", body: JSON.stringify({ name: "file-page", value: true }) });
</script></body></html>)";
}

// The main window's page under the voice panel: blue all over, it reports every click on it.
constexpr std::string_view kClickPage = R"(<!doctype html><html><head><title>app</title>
<style>html, body { margin: 0; height: 100%; background: #1e90ff; }</style></head><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
report("page", { path: location.pathname });
document.addEventListener("click", (e) => report("page-click", { x: e.clientX, y: e.clientY }));
</script></body></html>)";

// The voice overlay page as the panel expects it: it gives the size of its card (300 x 200,
// drawn at the bottom in the middle of the panel), says it is ready, goes live on "start", and
// reports the pointer over the card and every click that reaches it.
constexpr std::string_view kOverlayPage = R"(<!doctype html><html><head>
<style>html, body { margin: 0; height: 100%; background: transparent; }
#card { position: absolute; left: 30px; bottom: 0; width: 300px; height: 200px; background: #2e8b57; }</style>
</head><body><div id="card"></div><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
const api = window.__ORVANTA__;
const card = document.getElementById("card");
let over = false;
card.addEventListener("mousemove", () => {
  if (!over) report("card-over", true);
  over = true;
});
document.addEventListener("click", (e) =>
  report("overlay-click", { x: e.clientX, y: e.clientY, card: e.target === card }));
(async () => {
  try {
    await api.event.listen("voice-overlay://command", async (event) => {
      report("overlay-command", event.payload);
      if (event.payload === "start") await api.core.invoke("voice_overlay_publish", { snapshot: { phase: "live" } });
    });
    await api.core.invoke("voice_overlay_layout", { width: 300, height: 200 });
    await api.core.invoke("voice_overlay_ready");
    report("overlay", { ready: true });
  } catch (error) {
    report("overlay", { error: String(error) });
  }
})();
</script></body></html>)";

ScriptedAnswer html(std::string body) {
  ScriptedAnswer a = reply(200, std::move(body));
  a.content_type = "text/html";
  return a;
}

// Reads one line from the child's standard output within the time.
std::optional<std::string> read_line(Child& child, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    if (::read(child.stdout_fd(), &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

std::string program_of(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return fmt::format("{} ({})", ec ? std::string("?") : exe.string(), pid);
}

// Whether the process is `ancestor` or one of its descendants.
bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses; the last ")" ends it.
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    rest >> state >> pid;
  }
  return false;
}

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    budget_end = std::chrono::steady_clock::now() + kTestBudget;
    service.set_default("/", html(app_page(service.port())));
    service.set_default("/frame", html(std::string(kFramePage)));
    service.set_default("/report", reply(204, ""));

    // The X server picks a free display and tells its number once it is ready.
    auto xvfb = spawn("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    ASSERT_TRUE(xvfb);
    this->xvfb = std::move(*xvfb);
    auto display = read_line(*this->xvfb, 30s);
    ASSERT_TRUE(display && !display->empty()) << "Xvfb did not start";
    this->display = ":" + *display;

    // A session bus that starts no services (no accessibility bus, no notification daemon): what
    // runs is what the test started.
    auto bus_config = root.path() / "bus.conf";
    std::ofstream(bus_config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
    auto bus = spawn("/usr/bin/dbus-daemon", {"--config-file=" + bus_config.string(), "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus);
    this->bus = std::move(*bus);
    auto address = read_line(*this->bus, 30s);
    ASSERT_TRUE(address && !address->empty()) << "dbus-daemon did not start";
    bus_address = *address;
  }

  void TearDown() override {
    if (app) app->kill_all(5s);
    kill_marked(marker);
    if (HasFailure()) print_app_logs();
  }

  // What the program logged, for a failure's reader: the test's folders go with the test.
  void print_app_logs() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root.path() / "home", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".log") continue;
      std::ifstream in(it->path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      constexpr std::size_t kTail = 16 * 1024;
      if (text.size() > kTail) text.erase(0, text.size() - kTail);
      std::fprintf(stderr, "--- %s (its end) ---\n%s\n", it->path().string().c_str(), text.c_str());
    }
  }

  std::expected<std::unique_ptr<Child>, std::string> spawn(const std::string& program, std::vector<std::string> args,
                                                           std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env_set = std::move(env);
    o.env_set.emplace_back("ORV_TEST_MARK", marker.substr(marker.find('=') + 1));
    o.env_unset_prefixes = {"ORVANTA_", "AGENT_", "CUA_", "HARNESS_", "WAYLAND_"};
    // ORV_E2E_STDERR set: what the programs write to standard error shows (to look into a failure).
    o.stderr_mode = std::getenv("ORV_E2E_STDERR") ? StdioMode::Inherit : StdioMode::Null;
    return Child::spawn(o);
  }

  std::vector<std::pair<std::string, std::string>> app_env() {
    auto home = root.path() / "home";
    auto runtime = root.path() / "runtime";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    return {
        {"DISPLAY", display},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"ORVANTA_URL", service.url()},
        // The bus has no accessibility service: GTK's bridge to it would only hold a connection
        // that answers no call (and delays the tray step's look for the tray's menu).
        {"NO_AT_BRIDGE", "1"},
        // Without SHELL the terminal runner would look for /bin/zsh.
        {"SHELL", "/bin/sh"},
        // GTK and fontconfig keep what they allocate until the process ends.
        {"ASAN_OPTIONS", "detect_leaks=0"},
        // In a ThreadSanitizer build: the uninstrumented GUI libraries' own locking is noise.
        {"TSAN_OPTIONS", "halt_on_error=1 second_deadlock_stack=1 report_mutex_bugs=0 report_signal_unsafe=0 "
                         "suppressions=" ORV_SOURCE_DIR "/tests/e2e/desktop_gtk.tsan.supp"},
    };
  }

  std::unique_ptr<Child> start_app(std::vector<std::string> args = {}) {
    auto child = spawn(ORV_ORVANTA_PATH, std::move(args), app_env());
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : nullptr;
  }

  // How long the next wait may take: `most` (kStartWait unless told), or what is left of the
  // test's budget.
  std::chrono::milliseconds wait_limit(std::chrono::milliseconds most = kStartWait) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now());
    return std::clamp<std::chrono::milliseconds>(left, std::min<std::chrono::milliseconds>(1s, most), most);
  }

  // The first report of that name from the pages, once it came.
  std::optional<Json> report(const std::string& name) {
    std::optional<Json> found;
    eventually(
        [&] {
          auto all = reports(name);
          if (!all.empty()) found = all.front();
          return found.has_value();
        },
        wait_limit());
    return found;
  }

  // Every report of that name so far, in order of arrival.
  std::vector<Json> reports(const std::string& name) {
    std::vector<Json> out;
    for (const auto& r : service.requests("/report")) {
      auto body = parse_json(r.body);
      if (body && body->is_object() && body->value("name", "") == name) out.push_back((*body)["value"]);
    }
    return out;
  }

  // xdotool on the test's display: its output's lines, or none when it failed.
  std::optional<std::vector<std::string>> xdotool(std::vector<std::string> args) {
    ProcessOptions o;
    o.program = "/usr/bin/xdotool";
    o.args = std::move(args);
    o.env_set = {{"DISPLAY", display}};
    o.timeout = 30s;
    auto run = run_process(o);
    if (!run || !run->success()) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(run->out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

  // The visible windows whose title matches the pattern.
  std::vector<std::string> windows_named(const std::string& pattern) {
    return xdotool({"search", "--onlyvisible", "--name", pattern}).value_or(std::vector<std::string>{});
  }

  // Colours and how many pixels of each follow each other, for a failure's reader.
  static std::string colour_runs(const std::vector<unsigned long>& colours) {
    std::string out;
    for (std::size_t i = 0; i < colours.size();) {
      std::size_t j = i;
      while (j < colours.size() && colours[j] == colours[i]) ++j;
      out += fmt::format("{}{:06x}x{}", out.empty() ? "" : " ", colours[i], j - i);
      i = j;
    }
    return out.empty() ? "nothing" : out;
  }

  // The offline page: black with its white "Try again" button in the middle (the window's own
  // background is black too, so black alone would prove nothing).
  static bool shows_offline_page(const std::vector<unsigned long>& seen) {
    constexpr unsigned long kBlack = 0x000000, kWhite = 0xffffff;
    return !seen.empty() && seen.front() == kBlack && std::ranges::find(seen, kWhite) != seen.end();
  }

  // What the window shows down its middle.
  std::vector<unsigned long> column(const std::string& window) { return middle_column(display, std::stoul(window)); }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Where the window is on the screen.
  std::optional<Geometry> geometry(const std::string& window) {
    auto lines = xdotool({"getwindowgeometry", "--shell", window});
    if (!lines) return std::nullopt;
    Geometry g;
    int found = 0;
    for (const auto& line : *lines) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      auto key = line.substr(0, eq);
      int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value, ++found;
      if (key == "Y") g.y = value, ++found;
      if (key == "WIDTH") g.width = value, ++found;
      if (key == "HEIGHT") g.height = value, ++found;
    }
    if (found != 4) return std::nullopt;
    return g;
  }

  // A D-Bus method call on the test's session bus with gdbus: its answer in GVariant text.
  std::optional<std::string> dbus_call(const std::string& dest, const std::string& path, const std::string& method,
                                       std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.program = "/usr/bin/gdbus";
    o.args = {"call", "--address", bus_address, "--dest", dest, "--object-path", path, "--method", method, "--"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = 30s;
    auto run = run_process(o);
    if (!run || !run->success()) return std::nullopt;
    return run->out;
  }

  // The processes of the program still running (Xvfb and the bus carry the marker too: theirs
  // don't count).
  std::vector<std::string> left_behind() {
    std::vector<std::string> left;
    for (pid_t pid : processes_marked(marker))
      if (!descends_from(pid, xvfb->pid()) && !descends_from(pid, bus->pid())) left.push_back(program_of(pid));
    return left;
  }

  void expect_nothing_left() {
    std::vector<std::string> left;
    EXPECT_TRUE(eventually([&] { return (left = left_behind()).empty(); }, wait_limit(kQuitWait)))
        << "still running: " << fmt::format("{}", fmt::join(left, ", "));
  }

  std::optional<int> wait_exit(Child& child, std::chrono::milliseconds timeout) {
    std::optional<int> status;
    eventually([&] { return (status = child.try_wait()).has_value(); }, timeout);
    return status;
  }

  std::string marker = unique_marker("desktop-gtk");
  std::chrono::steady_clock::time_point budget_end;
  TempDir root;
  FakeService service;
  std::unique_ptr<Child> xvfb;
  std::unique_ptr<Child> bus;
  std::unique_ptr<Child> app;
  std::string display;
  std::string bus_address;
};

// The app page's session comes from its cookie: the page doesn't answer the relay's request for a
// session, so the relay reads the main web view's cookies after waiting for the page (8 s).
TEST_F(DesktopApp, ShowsTheServicePageAndAnswersOnlyItsTopFrame) {
  // What a service signing a person in sets: a cookie no script of the page can read.
  ScriptedAnswer page = html(app_page(service.port()));
  page.headers["Set-Cookie"] = "orv_session=signed-in-person; Path=/; HttpOnly; SameSite=Lax";
  service.set_default("/", page);
  app = start_app();
  ASSERT_TRUE(app);

  auto listened = report("listen");
  ASSERT_TRUE(listened) << "the app page did not report";
  EXPECT_EQ(*listened, Json({{"ok", true}}));
  // The command reaches the application's own handler, which answers with the computer's status.
  auto status = report("status");
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->contains("ok") && (*status)["ok"].is_object()) << *status;
  EXPECT_EQ((*status)["ok"]["enabled"], false) << *status;
  EXPECT_TRUE((*status)["ok"]["link"].is_string()) << *status;

  // A frame inside the app page can't call, whether it is of the app's origin (refused as a
  // caller) or another one (refused by the capabilities first).
  auto same = report("same");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, Json({{"error", "Not allowed."}}));
  auto cross = report("cross");
  ASSERT_TRUE(cross);
  EXPECT_EQ(*cross, Json({{"error", "Command computer_status not allowed by ACL"}}));

  [&] {
    SCOPED_TRACE("device token from the session cookie");
    ASSERT_TRUE(service.wait_for("/api/computer/token", 1, wait_limit())) << "the relay asked for no device token";
    auto asked = service.requests("/api/computer/token").front();
    EXPECT_EQ(asked.header("cookie"), "orv_session=signed-in-person");
    EXPECT_EQ(asked.header("x-orvanta-desktop"), "1");
    EXPECT_FALSE(asked.header("authorization")) << *asked.header("authorization");
    // The token it got is what it polls with.
    ASSERT_TRUE(service.wait_for("/api/computer/poll", 1, wait_limit())) << "the relay did not poll";
    EXPECT_EQ(service.requests("/api/computer/poll").front().header("authorization"),
              "Bearer " + FakeService::device_token());
  }();

  [&] {
    SCOPED_TRACE("status events");
    // The relay's link to the service is up once the token is taken: the page hears of it.
    std::vector<Json> events;
    EXPECT_TRUE(eventually(
        [&] {
          events = reports("status-event");
          return std::ranges::any_of(events, [](const Json& e) { return e.is_object() && e.value("link", "") == "connected"; });
        },
        wait_limit()))
        << "status events: " << Json(events);
    for (const auto& e : events) EXPECT_EQ(e.value("enabled", true), false) << e;
  }();

  // The main window is on the screen under the product's name.
  ProcessOptions search;
  search.program = "/usr/bin/xdotool";
  search.args = {"search", "--onlyvisible", "--name", "^Orvanta$"};
  search.env_set = {{"DISPLAY", display}};
  search.timeout = 30s;
  auto found = run_process(search);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exit_code, 0);
  EXPECT_FALSE(found->out.empty());
}

TEST_F(DesktopApp, ASecondLaunchHandsOverAndAQuitLeavesNoProcess) {
  service.set_default("/linked", html(app_page(service.port())));
  app = start_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(report("listen"));

  // A second launch hands its link to the running instance and ends at once; the first shows
  // the link's page in its main window.
  auto second = start_app({"orvanta://open?path=/linked"});
  ASSERT_TRUE(second);
  auto second_exit = wait_exit(*second, wait_limit());
  ASSERT_TRUE(second_exit);
  EXPECT_TRUE(WIFEXITED(*second_exit) && WEXITSTATUS(*second_exit) == 0) << *second_exit;
  EXPECT_FALSE(app->try_wait().has_value());
  EXPECT_TRUE(eventually(
      [&] {
        auto pages = reports("page");
        return !pages.empty() && pages.back() == Json({{"path", "/linked"}});
      },
      wait_limit()))
      << "the first instance did not open the link's page";

  // The session's end asks the application to quit: it exits 0 and its web processes go too.
  app->kill(SIGTERM);
  auto status = wait_exit(*app, wait_limit(kQuitWait));
  ASSERT_TRUE(status) << "the application did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_nothing_left();
}

// The global shortcuts pressed on the keyboard and the floating windows they open, then a quit
// from the tray's menu as a tray host would send it, in one run of the program.
TEST_F(DesktopApp, ShortcutsOpenQuickAskAndTheVoicePanelAndTheTrayQuits) {
  service.set_default("/", html(std::string(kClickPage)));
  service.set_default("/dashboard/task-engine/chat", html(std::string(kClickPage)));
  service.set_default("/overlay/voice", html(std::string(kOverlayPage)));
  app = start_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(report("page")) << "the app page did not report";
  std::vector<std::string> main;
  ASSERT_TRUE(eventually([&] { return !(main = windows_named("^Orvanta$")).empty(); }, wait_limit()));

  [&] {
    SCOPED_TRACE("quick ask");
    // The main window has the keyboard, as some window has on a desktop. (With the focus left to
    // the pointer, as an X server without a window manager leaves it, quick ask would lose the
    // pointer's focus as it takes the keyboard, and hide at once.) The shortcut is registered
    // before the page can load.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    // Held down for a while (the X server repeats the key meanwhile), then let go: one toggle.
    ASSERT_TRUE(xdotool({"keydown", "alt+space", "sleep", "1.5", "keyup", "alt+space"}));
    std::vector<std::string> quick;
    ASSERT_TRUE(eventually([&] { return !(quick = windows_named("^Quick ask$")).empty(); }, wait_limit()))
        << "Alt+Space did not show quick ask";
    // It takes the keyboard, and goes away when another window does.
    std::string focused;
    ASSERT_TRUE(eventually(
        [&] {
          auto f = xdotool({"getwindowfocus"});
          focused = f && !f->empty() ? f->front() : "";
          return focused == quick.front();
        },
        wait_limit()))
        << "quick ask did not take the keyboard (" << focused << " has it)";
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    EXPECT_TRUE(eventually([&] { return windows_named("^Quick ask$").empty(); }, wait_limit()))
        << "quick ask stayed when it lost the keyboard";
  }();

  [&] {
    SCOPED_TRACE("voice panel");
    // The main window's page lies under all of the panel.
    ASSERT_TRUE(xdotool({"windowmove", "--sync", main.front(), "0", "0"}));
    ASSERT_TRUE(xdotool({"windowsize", "--sync", main.front(), "1280", "800"}));
    auto below = geometry(main.front());
    ASSERT_TRUE(below);
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+space"}));
    auto ready = report("overlay");
    ASSERT_TRUE(ready) << "the overlay page did not report";
    ASSERT_EQ(*ready, Json({{"ready", true}}));
    EXPECT_TRUE(report("overlay-command") == Json("start"));
    std::vector<std::string> panel;
    ASSERT_TRUE(eventually([&] { return !(panel = windows_named("^Orvanta voice$")).empty(); }, wait_limit()))
        << "the voice panel did not show";
    auto at = geometry(panel.front());
    ASSERT_TRUE(at);
    ASSERT_EQ(at->width, 360);
    ASSERT_EQ(at->height, 600);
    ASSERT_TRUE(at->x >= below->x && at->y >= below->y && at->x + at->width <= below->x + below->width &&
                at->y + at->height <= below->y + below->height)
        << "the panel is not over the main window";

    // Above the card the click goes through the panel to the page below.
    int x = at->x + 180, y = at->y + 100;
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}));
    auto through = report("page-click");
    ASSERT_TRUE(through) << "the click outside the card did not reach the page below";
    EXPECT_EQ(*through, Json({{"x", x - below->x}, {"y", y - below->y}}));

    // Over the card the panel takes the mouse: once the page sees the pointer there, a click
    // stays on the card. (The panel follows the pointer a few times a second: moving on until the
    // card notices.)
    x = at->x + 180, y = at->y + 500;
    int nudge = 0;
    auto last = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(eventually(
        [&] {
          if (!reports("card-over").empty()) return true;
          if (std::chrono::steady_clock::now() - last < 250ms) return false;
          last = std::chrono::steady_clock::now();
          nudge = 1 - nudge;
          (void)xdotool({"mousemove", "--sync", std::to_string(x + nudge), std::to_string(y)});
          return false;
        },
        wait_limit()))
        << "the card never saw the pointer";
    ASSERT_TRUE(xdotool({"click", "1"}));
    auto on_card = report("overlay-click");
    ASSERT_TRUE(on_card) << "the click on the card did not reach it";
    EXPECT_EQ((*on_card)["card"], true) << *on_card;
    EXPECT_EQ(reports("page-click").size(), 1u) << "the click on the card went through";
    EXPECT_EQ(reports("overlay-click").size(), 1u);
  }();

  [&] {
    SCOPED_TRACE("quit from the tray");
    // A tray host shows AppIndicator's menu from the com.canonical.dbusmenu object the icon's
    // StatusNotifierItem names, and sends "clicked" for the item chosen: this does what the host
    // does, on the test's bus (which has no tray host).
    std::string names = dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
                            .value_or("");
    std::string owner, menu_path, layout;
    std::regex unique("':[0-9.]+'");
    for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
      std::string name = it->str().substr(1, it->str().size() - 2);
      auto pid = dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
      if (!pid || pid->find("uint32 " + std::to_string(app->pid()) + ",") == std::string::npos) continue;
      auto menu = dbus_call(name, "/org/ayatana/NotificationItem/tray", "org.freedesktop.DBus.Properties.Get",
                            {"org.kde.StatusNotifierItem", "Menu"});
      std::smatch path;
      if (!menu || !std::regex_search(*menu, path, std::regex("objectpath '([^']+)'"))) continue;
      owner = name;
      menu_path = path[1];
      layout = dbus_call(owner, menu_path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "['label']"}).value_or("");
    }
    ASSERT_FALSE(owner.empty()) << "the program shows no tray icon on the bus: " << names;
    std::smatch quit;
    ASSERT_TRUE(std::regex_search(layout, quit, std::regex(R"(\((\d+), \{'label': <'Quit Orvanta'>\})")))
        << "no Quit item in the tray's menu: " << layout;

    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(dbus_call(owner, menu_path, "com.canonical.dbusmenu.Event", {quit[1], "clicked", "<0>", "0"}));
    auto status = wait_exit(*app, wait_limit(kQuitWait));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(status) << "the application did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Quitting waits for nothing but the relay's stop, itself bounded by 3 s (about 0.1 s here
    // under AddressSanitizer, 1.2 s under ThreadSanitizer, which slows all of the program and,
    // beside the other tests of a whole run, more than that: its bound only says the quit ends).
#ifdef __SANITIZE_THREAD__
    constexpr auto kQuitWithin = 12s;
#else
    constexpr auto kQuitWithin = 3s;
#endif
    EXPECT_LT(took, kQuitWithin) << "the quit took " << took.count() << " ms";
    RecordProperty("quit_ms", static_cast<int>(took.count()));
    expect_nothing_left();
  }();
}

// One run of the program through what a person does with it: turning computer control on (the
// disclosure dialog answered with the keyboard) and a command of the service run and answered; links to other sites handed to the
// system's opener; a sign-in popup opened and closed, in between sent where it must not load and
// to a page of another origin that tries the platform's API; the service gone (the offline page
// shown) and back (the page the window wanted shown again).
TEST_F(DesktopApp, ControlLinksSignInAndAnOutageInOneRun) {
  auto opened = root.path() / "opened";
  auto local_file = root.path() / "reporting.html";
  std::ofstream(local_file) << reporting_file_page(service.url());
  auto page = html(stepping_page(service.port(), "file://" + local_file.string()));
  for (const char* path : {"/", "/after-outage"}) service.set_default(path, page);
  service.set_default("/popup", html(std::string(kPopupPage)));
  service.set_default("/step", reply(200, "{}", 250ms));
  // Polls follow each other quickly, so that a queued command is taken at once.
  service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":200})"));
  auto env = app_env();
  env.emplace_back("ORV_TEST_OPENER", fixture_path("fake_opener").string());
  env.emplace_back("ORV_FAKE_OPENER_LOG", opened.string());
  auto started = spawn(ORV_RECORDING_ORVANTA_PATH, {}, env);
  ASSERT_TRUE(started) << started.error();
  app = std::move(*started);
  ASSERT_TRUE(report("page")) << "the app page did not report";
  auto step = [&](const std::string& name) { service.queue("/step", reply(200, Json{{"do", name}}.dump())); };
  // A step that opens a window runs on a click in the page, as a person would start it.
  auto step_with_click = [&](const std::string& name) {
    std::size_t armed = reports("armed").size();
    step(name);
    ASSERT_TRUE(eventually([&] { return reports("armed").size() > armed; }, wait_limit())) << name;
    auto main = windows_named("^Orvanta$");
    ASSERT_FALSE(main.empty());
    ASSERT_TRUE(xdotool({"mousemove", "--window", main.front(), "300", "300", "click", "1"}));
  };

  const std::string disclosure = "^Let your Orvanta see and use this computer.$";
  [&] {
    SCOPED_TRACE("computer control");
    step("enable");
    std::vector<std::string> dialog;
    ASSERT_TRUE(eventually([&] { return !(dialog = windows_named(disclosure)).empty(); }, wait_limit()))
        << "no disclosure dialog";
    // Return presses the dialog's default button, "Allow".
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", dialog.front(), "key", "Return"}));
    auto enabled = report("enabled");
    ASSERT_TRUE(enabled) << "the page's call was not answered";
    EXPECT_EQ((*enabled)["enabled"], true) << *enabled;

    service.queue("/api/computer/poll",
                  reply(200, Json{{"command", {{"id", "desktop-command-1"},
                                               {"tool", "run_command"},
                                               {"args", {{"command", "echo hello"}}},
                                               {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 60000}}}}
                                 .dump()));
    ASSERT_TRUE(service.wait_for("/api/computer/result", 1, wait_limit())) << "no result was posted";
    auto result = parse_json(service.requests("/api/computer/result").front().body);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["ok"], true) << *result;
    EXPECT_NE((*result)["result"]["text"].get<std::string>().find("hello"), std::string::npos) << *result;
  }();

  [&] {
    SCOPED_TRACE("links");
    std::string elsewhere = "http://localhost:" + std::to_string(service.port());
    // The opener runs apart from the window's return, so each call is waited for before the next
    // link: the record is then in order.
    std::string log;
    auto opener_called_with = [&](const std::string& path) {
      return eventually(
          [&] {
            std::ifstream in(opened);
            log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return log.find(path + "\n") != std::string::npos;
          },
          wait_limit());
    };
    std::size_t pages = reports("page").size();
    step("link");
    EXPECT_TRUE(opener_called_with("/link")) << log;
    // The main window goes back to its page.
    EXPECT_TRUE(eventually([&] { return reports("page").size() > pages; }, wait_limit())) << "the app page did not return";
    step_with_click("new-window");
    EXPECT_TRUE(opener_called_with("/new-window")) << log;
    EXPECT_EQ(log, fmt::format("fake_opener\t{0}/link\nfake_opener\t{0}/new-window\n", elsewhere));
  }();

  [&] {
    SCOPED_TRACE("sign-in popup");
    auto main = windows_named("^Orvanta$");
    ASSERT_EQ(main.size(), 1u);
    std::string main_window = main.front();
    step_with_click("sign-in");
    auto popup = report("sign-in");
    ASSERT_TRUE(popup);
    EXPECT_EQ(*popup, Json({{"opened", true}}));
    std::vector<std::string> windows;
    ASSERT_TRUE(eventually([&] { return (windows = windows_named("^Orvanta$")).size() == 2; }, wait_limit()))
        << "no popup window";
    std::string popup_window = windows.front() == main_window ? windows.back() : windows.front();

    [&] {
      SCOPED_TRACE("what the popup may load");
      // The page sends the popup to a local file, a deep link and a local page of the application,
      // one after the other: none loads (the file would report, the local offline page would show
      // black with its white button), nothing goes to the opener, and no deep link reaches the main
      // window.
      step("popup-schemes");
      std::vector<unsigned long> seen;
      bool local_page_shown = false;
      ASSERT_TRUE(eventually(
          [&] {
            seen = column(popup_window);
            local_page_shown = local_page_shown || shows_offline_page(seen);
            return local_page_shown || !reports("popup-schemes").empty();
          },
          wait_limit()))
          << "the page did not try the addresses";
      EXPECT_FALSE(local_page_shown || shows_offline_page(column(popup_window)))
          << "the popup showed the local offline page: " << colour_runs(seen);
      EXPECT_TRUE(reports("file-page").empty());
      EXPECT_EQ(service.count("/file-page-loaded"), 0u);
    }();

    [&] {
      SCOPED_TRACE("a popup of another origin calls");
      step("popup-elsewhere");
      auto seen = report("popup-page");
      ASSERT_TRUE(seen) << "the popup's page did not report";
      // Popups carry no bridge, and the platform's object can't be replaced.
      EXPECT_EQ((*seen)["bridge"], "undefined") << *seen;
      EXPECT_EQ((*seen)["replaced"], false) << *seen;
      // Its calls through the platform's API, through its own objects and through its opener's are
      // refused or get nothing.
      for (const char* call : {"status", "forged", "opener", "openerBridge"}) {
        const Json& outcome = (*seen)[call];
        EXPECT_FALSE(outcome.contains("ok")) << call << ": " << outcome;
      }
      for (const char* call : {"status", "forged"}) {
        const Json& outcome = (*seen)[call];
        if (!outcome.contains("error")) continue;
        std::string text = outcome["error"].get<std::string>();
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(text.find("not allowed"), std::string::npos) << call << ": " << outcome;
      }
      // Computer control is still on.
      step("status");
      auto status = report("status");
      ASSERT_TRUE(status);
      EXPECT_EQ((*status)["enabled"], true) << *status;
    }();

    step("sign-in-done");
    auto closed = report("sign-in-done");
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, Json({{"closed", true}}));
    EXPECT_TRUE(eventually([&] { return windows_named("^Orvanta$").size() == 1; }, wait_limit())) << "the popup stayed";
  }();

  [&] {
    SCOPED_TRACE("outage");
    auto main = windows_named("^Orvanta$");
    ASSERT_EQ(main.size(), 1u);
    // The app page is all blue.
    constexpr unsigned long kAppBlue = 0x1e90ff;
    auto shows_app_page = [&] {
      auto seen = column(main.front());
      return !seen.empty() && std::ranges::all_of(seen, [&](unsigned long c) { return c == kAppBlue; });
    };
    std::vector<unsigned long> seen;
    EXPECT_TRUE(eventually(shows_app_page, wait_limit())) << "the app page is not on the screen";
    service.go_down();
    EXPECT_TRUE(eventually([&] { return shows_offline_page(seen = column(main.front())); }, wait_limit()))
        << "the offline page did not show; down the window's middle: " << colour_runs(seen);
    service.come_back();
    EXPECT_TRUE(eventually([&] {
      auto seen = reports("page");
      return !seen.empty() && seen.back() == Json({{"path", "/after-outage"}});
    }, wait_limit())) << "the app page did not come back";
    EXPECT_TRUE(eventually(shows_app_page, wait_limit()));
  }();

  [&] {
    SCOPED_TRACE("afterwards");
    // The deep link the popup was sent to never reached the application (a link handed over
    // would have shown its path in the main window), the opener was called for the two links
    // only, and the program still runs.
    EXPECT_EQ(service.count("/x"), 0u);
    std::ifstream in(opened);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log, fmt::format("fake_opener\t{0}/link\nfake_opener\t{0}/new-window\n",
                               "http://localhost:" + std::to_string(service.port())));
    EXPECT_FALSE(app->try_wait().has_value()) << "the program ended";
  }();
}

}  // namespace
}  // namespace orv::test
