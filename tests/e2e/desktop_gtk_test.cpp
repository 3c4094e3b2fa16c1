// The real program on the desktop backend, whole: an X server of its own (Xvfb, on a display
// number it picks itself), a session bus, and `orvanta` against a fake service on 127.0.0.1 that
// serves a small web app. The pages report what they saw to the service (POST /report).
//
// WebKit runs its web and network processes as children of the program; the tests show that a
// quit leaves none of them behind.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include "fake_clock.h"
#include "fake_service.h"
#include "orv/clock.h"
#include "orv/json.h"
#include "orv/process.h"
#include "process_probe.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "window_manager.h"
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
// to another of its pages, as a person clicking on would. A step that sends the window to another
// page ends the loop: the window's next page runs its own, and a look at /step still under way when
// the window starts to leave is cancelled by the web engine, which is no outage (taken for one, it
// would send the window on to another page before the one the step asked for had started).
// `local_file` is the file: URL of a page that reports to the service if it ever loads.
std::string stepping_page(int port, const std::string& local_file) {
  return R"(<!doctype html><html><head><title>app</title>
<style>html, body { margin: 0; height: 100%; background: #1e90ff; }</style></head><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
const elsewhere = "http://localhost:)" + std::to_string(port) + R"(";
const desktop = window.orvantaDesktop;
desktop.computer.onSessionRequest((id) => desktop.computer.provideSession(id, "header.payload.signature"));
report("page", { path: location.pathname });
report("viewport", innerHeight);
let popup = null;
let leaving = false;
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
  link: () => {
    leaving = true;
    location.href = elsewhere + "/link";
  },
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
  if (leaving) return;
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

// The main window's page under the voice panel: blue all over, it reports every click on it, and
// its height (the window's menu bar takes the rest).
constexpr std::string_view kClickPage = R"(<!doctype html><html><head><title>app</title>
<style>html, body { margin: 0; height: 100%; background: #1e90ff; }</style></head><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
report("page", { path: location.pathname });
// Reports may arrive out of order: each viewport report is numbered.
let viewports = 0;
const viewport = () => report("viewport", { n: ++viewports, height: innerHeight });
viewport();
addEventListener("resize", viewport);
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

// A picture read from a PNG file, as RGBA rows from the top.
struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> rgba;
};
std::optional<Picture> read_png(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture picture{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) return std::nullopt;
  return picture;
}

// The share of the picture's pixels that stand out from a panel of that colour (0xRRGGBB) when
// drawn over it: their lightness differs from the panel's by well over a third of the range.
double contrasting_share(const Picture& picture, unsigned long panel) {
  auto lightness = [](double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const double pr = (panel >> 16) & 0xff, pg = (panel >> 8) & 0xff, pb = panel & 0xff;
  const double behind = lightness(pr, pg, pb);
  std::size_t standing = 0, pixels = std::size_t{picture.width} * picture.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned char* px = &picture.rgba[i * 4];
    double a = px[3] / 255.0;
    double seen = lightness(pr + (px[0] - pr) * a, pg + (px[1] - pg) * a, pb + (px[2] - pb) * a);
    if (std::abs(seen - behind) >= 96) ++standing;
  }
  return pixels == 0 ? 0 : static_cast<double>(standing) / static_cast<double>(pixels);
}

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

    // The X server picks a free display and tells its number once it is ready. -noreset: a server
    // left without clients starts over and refuses connections meanwhile, as each xdotool or
    // xprop run leaves it.
    auto xvfb =
        spawn("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
    ASSERT_TRUE(xvfb);
    this->xvfb = std::move(*xvfb);
    auto display = read_line(*this->xvfb, wait_limit());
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
    auto address = read_line(*this->bus, wait_limit());
    ASSERT_TRUE(address && !address->empty()) << "dbus-daemon did not start";
    bus_address = *address;
  }

  void TearDown() override {
    if (HasFailure()) print_run_state();
    if (app) app->kill_all(5s);
    kill_marked(marker);
    if (HasFailure()) print_app_logs();
  }

  // Whether the program still runs and what the service was asked, for a failure's reader (a
  // program that ended at its start leaves no log).
  void print_run_state() {
    std::string program = "no program";
    if (app) {
      auto end = app->peek_exit();
      if (!end) {
        program = "the program's end can't be watched: " + end.error();
      } else if (!*end) {
        program = "the program runs";
      } else if (WIFEXITED(**end)) {
        program = fmt::format("the program exited with {}", WEXITSTATUS(**end));
      } else {
        program = fmt::format("the program was ended by signal {}", WTERMSIG(**end));
      }
    }
    std::map<std::string, int> asked;
    for (const auto& r : service.requests()) ++asked[r.method + " " + r.path];
    std::string requests;
    for (const auto& [what, times] : asked) requests += fmt::format("\n  {} x{}", what, times);
    std::fprintf(stderr, "--- %s; the service was asked:%s\n", program.c_str(),
                 requests.empty() ? " nothing" : requests.c_str());
  }

  // What the program has logged so far.
  std::string app_log() {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root.path() / "home", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".log") continue;
      std::ifstream in(it->path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  // Where the programs' sanitizers write their reports (a file per process: the path, a dot and
  // its id).
  std::filesystem::path sanitizer_log() const { return root.path() / "sanitizer"; }

  // What the program and its sanitizer logged, for a failure's reader: the test's folders go
  // with the test.
  void print_app_logs() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root.path(), ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      if (!it->path().filename().string().starts_with(sanitizer_log().filename().string() + ".")) continue;
      std::ifstream in(it->path());
      std::fprintf(stderr, "--- %s ---\n%s\n", it->path().string().c_str(),
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
    }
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
                                                           std::vector<std::pair<std::string, std::string>> env = {},
                                                           std::optional<std::uint32_t> task_limit = std::nullopt) {
    ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    o.task_limit = task_limit;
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
        // GTK and fontconfig keep what they allocate until the process ends. A sanitizer's report
        // goes to a file of the test's, shown when the test fails (standard error goes nowhere).
        {"ASAN_OPTIONS", "detect_leaks=0 log_path=" + sanitizer_log().string()},
        // In a ThreadSanitizer build: the uninstrumented GUI libraries' own locking is noise.
        {"TSAN_OPTIONS", "halt_on_error=1 second_deadlock_stack=1 report_mutex_bugs=0 report_signal_unsafe=0 "
                         "suppressions=" ORV_SOURCE_DIR "/tests/e2e/desktop_gtk.tsan.supp log_path=" +
                             sanitizer_log().string()},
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

  // Whether the window carries a 32 x 32 icon of its own (for the task bar and the switcher).
  bool has_window_icon(const std::string& window) {
    ProcessOptions o;
    o.program = "/usr/bin/xprop";
    o.args = {"-id", window, "_NET_WM_ICON"};
    o.env_set = {{"DISPLAY", display}};
    o.timeout = 30s;
    auto run = run_process(o);
    return run && run->success() && run->out.find("Icon (32 x 32)") != std::string::npos;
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
  // The same below the window's menu bar: a short band of one colour at the top and its border
  // line or two (a page's own top is far taller than a menu bar).
  std::vector<unsigned long> page_column(const std::string& window) {
    auto seen = column(window);
    auto band = [&](std::size_t from) {
      std::size_t to = from;
      while (to < seen.size() && seen[to] == seen[from]) ++to;
      return to - from;
    };
    std::size_t bar = seen.empty() ? 0 : band(0);
    if (bar == 0 || bar >= 60 || bar >= seen.size()) return seen;
    std::size_t border = band(bar);
    if (border <= 2) bar += border;
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(bar));
    return seen;
  }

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

  // The processes of the program still running (Xvfb, the bus and the rest of the test's desktop
  // carry the marker too: theirs don't count).
  std::vector<std::string> left_behind() {
    std::vector<std::string> left;
    for (pid_t pid : processes_marked(marker)) {
      bool desktop = false;
      for (const auto* part : {&xvfb, &bus, &window_manager, &notification_watch, &notification_daemon, &tray_host})
        desktop = desktop || (*part && descends_from(pid, (*part)->pid()));
      if (!desktop) left.push_back(program_of(pid));
    }
    return left;
  }

  void expect_nothing_left() {
    std::vector<std::string> left;
    EXPECT_TRUE(eventually([&] { return (left = left_behind()).empty(); }, wait_limit(kQuitWait)))
        << "still running: " << fmt::format("{}", fmt::join(left, ", "));
  }

  // The session's end asks the program to quit (SIGTERM): it must end, with status 0.
  ::testing::AssertionResult quits_when_asked() {
    app->kill(SIGTERM);
    auto status = wait_exit(*app, wait_limit(kQuitWait));
    if (!status) return ::testing::AssertionFailure() << "the application did not quit";
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return ::testing::AssertionFailure() << "exit status " << *status;
    return ::testing::AssertionSuccess();
  }

  std::optional<int> wait_exit(Child& child, std::chrono::milliseconds timeout) {
    std::optional<int> status;
    eventually([&] { return (status = child.try_wait()).has_value(); }, timeout);
    return status;
  }

  // The program started with its standard error kept in a file (app_errors()).
  std::unique_ptr<Child> start_app_keeping_errors(std::vector<std::pair<std::string, std::string>> more_env = {}) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>>\"$ORV_TEST_STDERR\"", ORV_ORVANTA_PATH};
    auto env = app_env();
    env.insert(env.end(), more_env.begin(), more_env.end());
    env.emplace_back("ORV_TEST_STDERR", (root.path() / "stderr.txt").string());
    auto child = spawn("/bin/sh", std::move(shell), std::move(env));
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : nullptr;
  }
  std::string app_errors() {
    std::ifstream in(root.path() / "stderr.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The window manager (openbox) as scripts/run starts it, with the desktop's settings: no key of
  // its own (its usual Alt+Space menu would take the program's shortcut), a click focuses and
  // raises a window.
  void start_window_manager() {
    auto cache = root.path() / "openbox-cache";
    auto announced = [&] {
      ProcessOptions o;
      o.program = "/usr/bin/xprop";
      o.args = {"-root", "_NET_SUPPORTING_WM_CHECK"};
      o.env_set = {{"DISPLAY", display}};
      o.timeout = 30s;
      auto run = run_process(o);
      return run && run->success() && run->out.find("window id") != std::string::npos;
    };
    auto started = start_openbox(
        [&](const std::string& program, std::vector<std::string> args) {
          auto wm = spawn(program, std::move(args),
                          {{"DISPLAY", display},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                           {"XDG_CACHE_HOME", cache.string()}});
          return wm ? std::move(*wm) : nullptr;
        },
        announced, cache, wait_limit());
    ASSERT_TRUE(started) << started.error();
    window_manager = std::move(*started);
  }

  // Records the notifications the program asks for (the Notify calls on the bus), whether or not
  // a daemon is there to show them.
  void watch_notifications() {
    auto file = root.path() / "notify-calls.txt";
    auto watch = spawn("/bin/sh", {"-c", "exec dbus-monitor --address \"$0\" \"$1\" > \"$2\"", bus_address,
                                   "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                                   file.string()});
    ASSERT_TRUE(watch);
    notification_watch = std::move(*watch);
    // It says so on the bus once it listens.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; },
                           wait_limit(30s)));
  }
  // The title and body of every notification asked for so far, in order.
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::ifstream in(root.path() / "notify-calls.txt");
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> texts;
    bool in_call = false;
    // Notify's arguments: app name, replaced id, icon, summary, body, then the actions array.
    for (std::string line; std::getline(in, line);) {
      if (line.find("member=Notify") != std::string::npos) {
        in_call = true;
        texts.clear();
        continue;
      }
      if (!in_call) continue;
      auto start = line.find("string \"");
      if (start != std::string::npos && line.size() >= start + 9) {
        texts.push_back(line.substr(start + 8, line.size() - start - 9));
      } else if (line.find("array [") != std::string::npos) {
        if (texts.size() >= 4) out.emplace_back(texts[2], texts[3]);
        in_call = false;
      }
    }
    return out;
  }
  // A notification daemon (dunst) on the test's bus and display.
  void start_notification_daemon() {
    auto daemon = spawn("/usr/bin/dunst", {}, {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus_address}});
    ASSERT_TRUE(daemon);
    notification_daemon = std::move(*daemon);
    ASSERT_TRUE(eventually(
        [&] {
          auto owned = dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 {"org.freedesktop.Notifications"});
          return owned && owned->find("true") != std::string::npos;
        },
        wait_limit(30s)))
        << "the notification daemon did not start";
  }

  // The program's tray icon as a tray host finds it on the bus: its connection and the path of
  // its menu (com.canonical.dbusmenu).
  struct TrayOnTheBus {
    std::string owner;
    std::string menu_path;
  };
  std::optional<TrayOnTheBus> find_tray() {
    std::string names = dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
                            .value_or("");
    std::regex unique("':[0-9.]+'");
    for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
      std::string name = it->str().substr(1, it->str().size() - 2);
      auto pid = dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
      if (!pid || pid->find("uint32 " + std::to_string(app->pid()) + ",") == std::string::npos) continue;
      auto menu = dbus_call(name, "/org/ayatana/NotificationItem/tray", "org.freedesktop.DBus.Properties.Get",
                            {"org.kde.StatusNotifierItem", "Menu"});
      std::smatch path;
      if (menu && std::regex_search(*menu, path, std::regex("objectpath '([^']+)'"))) return TrayOnTheBus{name, path[1]};
    }
    return std::nullopt;
  }
  // Chooses the tray menu's item of that label, as a tray host does on a click.
  bool choose_tray_item(const std::string& label) {
    auto tray = find_tray();
    if (!tray) return false;
    std::string layout =
        dbus_call(tray->owner, tray->menu_path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "['label']"}).value_or("");
    std::smatch item;
    if (!std::regex_search(layout, item, std::regex(R"(\((\d+), \{'label': <')" + label + R"('>\})"))) return false;
    return dbus_call(tray->owner, tray->menu_path, "com.canonical.dbusmenu.Event", {item[1], "clicked", "<0>", "0"})
        .has_value();
  }

  // The window that has the keyboard ("" when none can be told).
  std::string focused_window() {
    auto f = xdotool({"getwindowfocus"});
    return f && !f->empty() ? f->front() : "";
  }

  std::unique_ptr<Child> window_manager;
  std::unique_ptr<Child> notification_watch;
  std::unique_ptr<Child> notification_daemon;
  std::unique_ptr<Child> tray_host;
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

// What is not the person's alone under the folders (a folder not 0700, a file not 0600; links
// aside), the folders themselves included, each with its mode.
std::vector<std::string> open_to_others(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> open;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    unsigned wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != wanted) open.push_back(fmt::format("{:o} {}", st.st_mode & 07777, p.string()));
  };
  for (const auto& folder : folders) {
    check(folder);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      check(it->path());
  }
  return open;
}

// The app page's session comes from its cookie: the page doesn't answer the relay's request for a
// session, so the relay reads the main web view's cookies after waiting for the page (8 s). The
// signed-in session's files (cookies, local storage, caches) are the person's alone, also in the
// folders an earlier build left open to others. A tray host that shows the icon is no missing one
// at quit.
TEST_F(DesktopApp, ShowsTheServicePageAndAnswersOnlyItsTopFrame) {
  // What a service signing a person in sets: a cookie no script of the page can read. The page
  // keeps something of its own too.
  ScriptedAnswer page = html(app_page(service.port()) + "<script>localStorage.setItem('kept', 'by the page')</script>");
  page.headers["Set-Cookie"] = "orv_session=signed-in-person; Path=/; HttpOnly; SameSite=Lax";
  service.set_default("/", page);
  // An earlier build's folders, open to others, with a link in the data folder to a file of the
  // person's elsewhere, which stays as it is.
  auto data = root.path() / "home/.local/share/com.orvanta.desktop";
  auto config = root.path() / "home/.config/com.orvanta.desktop";
  auto state = root.path() / "home/.local/state/com.orvanta.desktop";
  auto elsewhere = root.path() / "home/notes.txt";
  std::filesystem::create_directories(data / "webkit");
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(state / "logs");
  std::ofstream(data / "webkit" / "earlier") << "x";
  std::ofstream(elsewhere) << "the person's";
  std::filesystem::create_symlink(elsewhere, data / "notes");
  for (const auto& p : {data, data / "webkit", config, state, state / "logs"})
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  for (const auto& p : {data / "webkit" / "earlier", elsewhere})
    std::filesystem::permissions(p, std::filesystem::perms(0644));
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

  const std::string no_host = "[orvanta_desktop_lib::gtk][WARN] tray: no tray host shows the icon";
  [&] {
    SCOPED_TRACE("a tray host comes");
    // The test's bus has none at first: the log says so.
    ASSERT_TRUE(eventually([&] { return app_log().find(no_host) != std::string::npos; }, wait_limit())) << app_log();
    auto host = spawn(fixture_path("fake_tray_host").string(), {}, {{"DBUS_SESSION_BUS_ADDRESS", bus_address}});
    ASSERT_TRUE(host) << host.error();
    tray_host = std::move(*host);
    EXPECT_EQ(read_line(*tray_host, wait_limit()), "ready");
    auto registered = read_line(*tray_host, wait_limit());
    EXPECT_TRUE(registered && registered->starts_with("registered ")) << registered.value_or("nothing");
  }();

  auto session_files_written = [&] {
    bool cookies = std::filesystem::exists(data / "webkit" / "cookies.sqlite");
    bool kept = false;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      kept = kept || it->path().extension() == ".localstorage";
    return cookies && kept;
  };
  std::vector<std::string> open;
  [&] {
    SCOPED_TRACE("the session's files while it runs");
    ASSERT_TRUE(eventually(session_files_written, wait_limit())) << "no cookies or local storage were written";
    EXPECT_TRUE((open = open_to_others({data, config, state})).empty()) << fmt::format("{}", fmt::join(open, "\n"));
  }();

  EXPECT_TRUE(quits_when_asked());
  EXPECT_TRUE((open = open_to_others({data, config, state})).empty()) << fmt::format("{}", fmt::join(open, "\n"));
  EXPECT_EQ(std::filesystem::status(elsewhere).permissions(), std::filesystem::perms(0644));
  std::string log = app_log();
  std::size_t lines = 0;
  for (auto at = log.find(no_host); at != std::string::npos; at = log.find(no_host, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

// A terminal command of the real program holds its standard streams only, whatever the program
// and its libraries hold open (the X server's connection, the session bus, WebKit's channels,
// the service's connections); and when the program is killed in the middle of the command,
// nothing of the command is left soon after, also what left its process group.
TEST_F(DesktopApp, ACommandHoldsNothingOfTheProgramAndEndsWithIt) {
  auto config = root.path() / "home/.config/com.orvanta.desktop";
  std::filesystem::create_directories(config);
  std::ofstream(config / "settings.json") << R"({"computerEnabled": true})";
  // The page gives the relay the session it asks for, and has the cookie a service's page sets:
  // the relay's first request for a session comes before the page listens, and the cookie saves
  // waiting for its next one.
  ScriptedAnswer page = html(R"(<!doctype html><html><body><script>
const desktop = window.orvantaDesktop;
desktop.computer.onSessionRequest((id) => desktop.computer.provideSession(id, "header.payload.signature"));
fetch("/report", { method: "POST", body: JSON.stringify({ name: "page", value: {} }) });
</script></body></html>)");
  page.headers["Set-Cookie"] = "orv_session=signed-in-person; Path=/; HttpOnly; SameSite=Lax";
  service.set_default("/", page);
  service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":200})"));
  app = start_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(report("page")) << "the app page did not report";

  const std::string command_marker = unique_marker("program-command");
  // The command's processes carry a mark of their own: whatever fails, they are ended.
  MarkedEndAtExit end_command{command_marker};
  Json command = {{"id", "desktop-command-1"},
                  {"tool", "run_command"},
                  {"args", {{"command", "export " + command_marker + "; sleep 300 & setsid sleep 300 & sleep 300"},
                            {"timeout_seconds", 120}}},
                  {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 120000}};
  service.queue("/api/computer/poll", reply(200, Json{{"command", command}}.dump()));
  std::vector<pid_t> ours;
  ASSERT_TRUE(eventually([&] { return (ours = processes_marked(command_marker)).size() == 3; }, wait_limit()))
      << "the command did not start";
  // With the login shell that runs it and the supervisor above that.
  for (int up = 0; up < 2; ++up) {
    auto parent = parent_of(ours.back());
    ASSERT_TRUE(parent);
    ASSERT_NE(*parent, app->pid());
    ours.push_back(*parent);
  }

  const std::set<unsigned long> program_sockets = sockets_held(app->pid());
  ASSERT_FALSE(program_sockets.empty());
  for (pid_t p : ours) {
    std::vector<unsigned long> shared;
    std::ranges::set_intersection(sockets_held(p), program_sockets, std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << program_of(p) << " holds the program's sockets " << fmt::format("{}", shared);
  }
  for (pid_t p : processes_marked(command_marker))
    EXPECT_TRUE(holds_standard_streams_only(p, wait_limit())) << program_of(p);

  ::kill(app->pid(), SIGKILL);
  ASSERT_TRUE(wait_exit(*app, wait_limit())) << "the killed program was not reaped: " << describe_threads(app->pid());
  // Those of them not ended (a zombie waiting for whoever inherited it has ended).
  auto left = [&] {
    std::vector<std::string> alive;
    for (pid_t p : ours) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      auto close = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') alive.push_back(program_of(p));
    }
    return alive;
  };
  std::vector<std::string> alive;
  EXPECT_TRUE(eventually([&] { return (alive = left()).empty(); }, wait_limit(kQuitWait)))
      << "left running: " << fmt::format("{}", fmt::join(alive, ", "));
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
  EXPECT_TRUE(quits_when_asked());
  expect_nothing_left();
}

// The children of a process, each with its state ('Z': a zombie nobody has waited for).
std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    if (std::atoi(text.c_str() + close + 4) == parent) out.emplace_back(std::stoi(name), text[close + 2]);
  }
  return out;
}

// Each restart (computer_relaunch) starts the program anew in the same process; the web and
// network processes of the run before end with it and are waited for: after two restarts, no child
// of the program is a zombie.
TEST_F(DesktopApp, RestartsLeaveNoZombieChildren) {
  service.set_default("/", html(R"(<!doctype html><html><body><script>
fetch("/report", { method: "POST", body: JSON.stringify({ name: "page", value: {} }) });
(async function next() {
  const step = await (await fetch("/step", { cache: "no-store" })).json();
  if (step.do === "relaunch") window.orvantaDesktop.computer.relaunch();
  else setTimeout(next, 200);
})();
</script></body></html>)"));
  service.set_default("/step", reply(200, "{}"));
  app = start_app();
  ASSERT_TRUE(app);
  std::set<pid_t> earlier;  // the children of the runs restarted since
  for (std::size_t run = 1; run <= 2; ++run) {
    ASSERT_TRUE(eventually([&] { return reports("page").size() == run; }, wait_limit())) << "run " << run;
    for (auto [pid, state] : children_of(app->pid())) earlier.insert(pid);
    service.queue("/step", reply(200, R"({"do":"relaunch"})"));
  }
  ASSERT_TRUE(eventually([&] { return reports("page").size() == 3; }, wait_limit())) << "no second restart";
  ASSERT_FALSE(earlier.empty());
  std::vector<std::string> left;
  EXPECT_TRUE(eventually(
      [&] {
        left.clear();
        for (auto [pid, state] : children_of(app->pid()))
          if (state == 'Z' || earlier.contains(pid)) left.push_back(fmt::format("{} ({})", pid, state));
        return left.empty();
      },
      wait_limit(30s)))
      << "children of the runs before: " << fmt::format("{}", fmt::join(left, ", "));
  EXPECT_TRUE(quits_when_asked());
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
    // Both windows carry the product's icon.
    EXPECT_TRUE(has_window_icon(main.front()));
    EXPECT_TRUE(has_window_icon(quick.front()));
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
    SCOPED_TRACE("quick ask, the keys held while the program is held up");
    // The server repeats a held key 100 ms after its press and then only every second, so the
    // 600 ms hold below is a press and one repeat. Both wait in the stopped program's queue:
    // taken for two presses, they would open quick ask and close it again at once.
    KeyRepeat repeat(display, 100, 1000);
    ASSERT_TRUE(repeat.set());
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    app->kill(SIGSTOP);
    auto held = xdotool({"keydown", "alt+space", "sleep", "0.6", "keyup", "alt+space"});
    app->kill(SIGCONT);
    ASSERT_TRUE(held);
    std::vector<std::string> quick;
    ASSERT_TRUE(eventually([&] { return !(quick = windows_named("^Quick ask$")).empty(); }, wait_limit()))
        << "Alt+Space did not show quick ask";
    std::string focused;
    ASSERT_TRUE(eventually(
        [&] {
          auto f = xdotool({"getwindowfocus"});
          focused = f && !f->empty() ? f->front() : "";
          return focused == quick.front() && !windows_named("^Quick ask$").empty();
        },
        wait_limit()))
        << "quick ask did not stay open with the keyboard (" << focused << " has it)";
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    EXPECT_TRUE(eventually([&] { return windows_named("^Quick ask$").empty(); }, wait_limit()));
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

    // Without a compositor the panel is cut to its card (300 x 200 at the bottom, in the middle),
    // its geometry unchanged: above the card the page below shows, not a black block.
    int x = at->x + 180, y = at->y + 100;
    auto card_only = [&](const std::vector<ShapeRect>& rects) {
      int left = 360, top = 600, right = 0, bottom = 0;
      for (const auto& r : rects) {
        left = std::min(left, r.x), top = std::min(top, r.y);
        right = std::max(right, r.x + r.width), bottom = std::max(bottom, r.y + r.height);
      }
      return left == 30 && top == 400 && right == 330 && bottom == 600;
    };
    std::optional<std::vector<ShapeRect>> shape;
    EXPECT_TRUE(eventually([&] { return (shape = bounding_shape(display, std::stoul(panel.front()))) && card_only(*shape); },
                           wait_limit()))
        << "the panel is not cut to its card: " << (shape ? shape->size() : 0) << " rectangles";
    EXPECT_TRUE(eventually([&] { return screen_pixel(display, x, y) == 0x1e90ffUL; }, wait_limit()))
        << "above the card: " << fmt::format("{:06x}", screen_pixel(display, x, y).value_or(0));
    auto still = geometry(panel.front());
    ASSERT_TRUE(still);
    EXPECT_EQ(std::tie(still->x, still->y, still->width, still->height), std::tie(at->x, at->y, at->width, at->height));

    // Above the card the click goes through the panel to the page below (under the main
    // window's menu bar).
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}));
    auto through = report("page-click");
    ASSERT_TRUE(through) << "the click outside the card did not reach the page below";
    // The page's height once it has followed the window's new size: a menu bar's less.
    int menu_bar = 0;
    EXPECT_TRUE(eventually([&] {
      auto viewports = reports("viewport");
      auto latest = std::ranges::max_element(viewports, {}, [](const Json& v) { return v.value("n", 0); });
      menu_bar = latest == viewports.end() ? 0 : below->height - latest->value("height", 0);
      return menu_bar > 0 && menu_bar < 100;
    }, wait_limit())) << "no menu bar above the page: " << menu_bar;
    EXPECT_EQ(*through, Json({{"x", x - below->x}, {"y", y - below->y - menu_bar}}));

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

    // Once a compositor runs, the panel is whole again (its transparent parts can be seen through).
    auto compositor = spawn("/usr/bin/xcompmgr", {}, {{"DISPLAY", display}});
    ASSERT_TRUE(compositor);
    auto whole = [&](const std::vector<ShapeRect>& rects) {
      return rects.size() == 1 && rects[0].x == 0 && rects[0].y == 0 && rects[0].width == 360 && rects[0].height == 600;
    };
    EXPECT_TRUE(eventually([&] { return (shape = bounding_shape(display, std::stoul(panel.front()))) && whole(*shape); },
                           wait_limit()))
        << "the panel stayed cut with a compositor";
    (*compositor)->kill_all(5s);
  }();

  [&] {
    SCOPED_TRACE("quit from the tray");
    // A tray host shows AppIndicator's menu from the com.canonical.dbusmenu object the icon's
    // StatusNotifierItem names, and sends "clicked" for the item chosen: this does what the host
    // does, on the test's bus (which has no tray host).
    auto tray = find_tray();
    ASSERT_TRUE(tray) << "the program shows no tray icon on the bus";
    const std::string& owner = tray->owner;
    std::string layout =
        dbus_call(owner, tray->menu_path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "['label']"}).value_or("");

    [&] {
      SCOPED_TRACE("the tray icon shows on light and dark panels");
      // What a tray host draws: the image the StatusNotifierItem names.
      auto property = [&](const std::string& name) {
        auto answer = dbus_call(owner, "/org/ayatana/NotificationItem/tray", "org.freedesktop.DBus.Properties.Get",
                                {"org.kde.StatusNotifierItem", name});
        std::smatch value;
        std::string text = answer.value_or("");
        return std::regex_search(text, value, std::regex("<'([^']*)'>")) ? value[1].str() : std::string();
      };
      std::filesystem::path file = std::filesystem::path(property("IconThemePath")) / (property("IconName") + ".png");
      auto icon = read_png(file);
      ASSERT_TRUE(icon) << file;
      for (unsigned long panel_colour : {0xf2f2f2UL, 0x202124UL})
        EXPECT_GE(contrasting_share(*icon, panel_colour), 0.1) << fmt::format("on a panel of {:06x}", panel_colour);
    }();
    std::smatch quit;
    ASSERT_TRUE(std::regex_search(layout, quit, std::regex(R"(\((\d+), \{'label': <'Quit Orvanta'>\})")))
        << "no Quit item in the tray's menu: " << layout;

    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(dbus_call(owner, tray->menu_path, "com.canonical.dbusmenu.Event", {quit[1], "clicked", "<0>", "0"}));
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
    SCOPED_TRACE("helpers found with no environment variable");
    // The program in the build tree finds its helpers in its resource folder
    // (<program folder>/resources/bin/<name>/x64/<name>); the test set no AGENT_ variable.
    const auto resources = std::filesystem::path(ORV_RECORDING_ORVANTA_PATH).parent_path() / "resources" / "bin";
    ASSERT_TRUE(std::filesystem::is_regular_file(resources / "agent-desktop/x64/agent-desktop"));
    Json state;
    ASSERT_TRUE(eventually([&] {
      auto polls = service.requests("/api/computer/poll");
      if (polls.empty()) return false;
      auto body = parse_json(polls.back().body);
      if (!body) return false;
      state = (*body)["state"];
      return state["driver"].value("status", "") != "starting" && state["driver"].value("status", "") != "off";
    }, wait_limit())) << state;
    EXPECT_EQ(state["browser"]["status"], "ready") << state;
    EXPECT_EQ(state["driver"]["status"], "ready") << state;
    EXPECT_EQ(state["driver"]["engine"], "agent-desktop") << state;

    // The browser: as root, Chromium with its sandbox on ends at once, and the step says so at once
    // (not after its 20 seconds of waiting), with the cause in the log; an ordinary user's browser
    // starts and the read succeeds.
    std::size_t results = service.requests("/api/computer/result").size();
    auto asked = std::chrono::steady_clock::now();
    service.queue("/api/computer/poll",
                  reply(200, Json{{"command", {{"id", "browser-command-1"},
                                               {"tool", "browser_page"},
                                               {"args", {{"op", "read"}}},
                                               {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 90000}}}}
                                 .dump()));
    ASSERT_TRUE(service.wait_for("/api/computer/result", results + 1, wait_limit())) << "no result was posted";
    auto took = std::chrono::steady_clock::now() - asked;
    auto result = parse_json(service.requests("/api/computer/result").at(results).body);
    ASSERT_TRUE(result);
    if (::geteuid() == 0) {
      EXPECT_EQ((*result)["error"], "The browser didn't start within 20 seconds.") << *result;
      EXPECT_LT(took, 15s);
      EXPECT_TRUE(eventually([&] { return app_log().find("computer-browser-root-without-sandbox") != std::string::npos; },
                             wait_limit(10s)));
    } else {
      EXPECT_EQ((*result)["ok"], true) << *result;
    }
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
    // What the window's page shows down its middle, below the window's menu bar (as high as the
    // window less the page's own height).
    auto page_column = [&] {
      auto seen = column(main.front());
      auto at = geometry(main.front());
      auto viewports = reports("viewport");
      if (!at || viewports.empty()) return std::vector<unsigned long>{};
      auto bar = static_cast<std::size_t>(std::max(0, at->height - viewports.back().get<int>()));
      seen.erase(seen.begin(), seen.begin() + static_cast<long>(std::min(bar, seen.size())));
      return seen;
    };
    // The app page is all blue.
    constexpr unsigned long kAppBlue = 0x1e90ff;
    auto shows_app_page = [&] {
      auto seen = page_column();
      return !seen.empty() && std::ranges::all_of(seen, [&](unsigned long c) { return c == kAppBlue; });
    };
    std::vector<unsigned long> seen;
    EXPECT_TRUE(eventually(shows_app_page, wait_limit())) << "the app page is not on the screen";
    service.go_down();
    EXPECT_TRUE(eventually([&] { return shows_offline_page(seen = page_column()); }, wait_limit()))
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

// ---------------------------------------------------------------------------------------------
// The shell as a person on a Linux desktop meets it: quick ask and the shortcuts, the menu and its
// keys, dialogs, notifications and second launches, with and without a window manager.

// The web app's page in every window: blue, it reports where it is and in which window (quick ask
// is the one 680 points wide), the keys it gets, and runs the steps the test queues for its window
// at /step/main or /step/quick. It gives the relay the session it asks for.
constexpr std::string_view kShellPage = R"(<!doctype html><html><head><title>app</title>
<style>html, body { margin: 0; height: 100%; background: #1e90ff; }</style></head><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
const role = innerWidth === 680 ? "quick" : "main";
const desktop = window.orvantaDesktop;
desktop.computer.onSessionRequest((id) => desktop.computer.provideSession(id, "header.payload.signature"));
report("page", { role, path: location.pathname });
document.addEventListener("keydown", (e) => report("key", { role, key: e.key }));
const steps = {
  enable: async () => report("enabled", await desktop.computer.setEnabled(true)),
  phone: async () => report("phone", await desktop.computer.setAllowPhoneCalls(true)),
  relaunch: () => desktop.computer.relaunch().then(
    (value) => report("relaunch-answer", { ok: value }),
    (error) => report("relaunch-answer", { error: String(error) })),
  close: () => window.close(),
};
// A click on the main window's page turns computer control on, as the web app's switch does.
document.addEventListener("click", () => {
  report("click", { role });
  if (role === "main") steps.enable();
});
(async function next() {
  try {
    const step = await (await fetch("/step/" + role, { cache: "no-store" })).json();
    if (step.do) await steps[step.do]();
  } catch (error) {
    report("step-error", String(error));
  }
  setTimeout(next, 100);
})();
</script></body></html>)";

class OnEitherDesktop : public DesktopApp, public ::testing::WithParamInterface<bool> {
 protected:
  void serve_shell_pages() {
    for (const char* path : {"/", "/dashboard", "/dashboard/settings", "/dashboard/task-engine/chat",
                             "/dashboard/task-engine/tasks"})
      service.set_default(path, html(std::string(kShellPage)));
    service.set_default("/overlay/voice", html(std::string(kOverlayPage)));
    for (const char* path : {"/step/main", "/step/quick"}) service.set_default(path, reply(200, "{}"));
  }
  // The page reports of that window ("main" or "quick"), in order.
  std::vector<Json> pages_of(const std::string& role) {
    std::vector<Json> out;
    for (auto& p : reports("page"))
      if (p.value("role", "") == role) out.push_back(p);
    return out;
  }
  std::vector<std::string> shown(const std::string& title) { return windows_named(title); }
};

// With a window manager: the desktop that scripts/run starts when there is no display.
INSTANTIATE_TEST_SUITE_P(Desktop, OnEitherDesktop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithAWindowManager" : "WithoutAWindowManager";
                         });

TEST_P(OnEitherDesktop, QuickAskTheShortcutsAndTheMenuKeysInEveryWindow) {
  serve_shell_pages();
  if (GetParam()) {
    ASSERT_NO_FATAL_FAILURE(start_window_manager());
  }
  app = start_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(eventually([&] { return !pages_of("main").empty(); }, wait_limit())) << "the app page did not report";
  std::vector<std::string> main;
  ASSERT_TRUE(eventually([&] { return !(main = shown("^Orvanta$")).empty(); }, wait_limit()));
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
  auto quick_shown = [&] { return !shown("^Quick ask$").empty(); };
  std::vector<std::string> quick;
  auto quick_has_the_keyboard = [&] {
    return !(quick = shown("^Quick ask$")).empty() && focused_window() == quick.front();
  };

  [&] {
    SCOPED_TRACE("quick ask");
    ASSERT_TRUE(xdotool({"key", "alt+space"}));
    ASSERT_TRUE(eventually(quick_has_the_keyboard, wait_limit())) << "Alt+Space did not show quick ask with the keyboard";
    ASSERT_TRUE(eventually([&] { return !pages_of("quick").empty(); }, wait_limit()));
    // It stays, and what is typed reaches its page.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(quick_has_the_keyboard()) << "quick ask went again";
    ASSERT_TRUE(xdotool({"key", "k"}));
    EXPECT_TRUE(eventually([&] { return std::ranges::count(reports("key"), Json({{"role", "quick"}, {"key", "k"}})) == 1; },
                           wait_limit()));
    // The talk key's grab takes the keyboard for a moment: quick ask stays.
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+space"}));
    EXPECT_TRUE(report("overlay-command") == Json("start"));
    EXPECT_TRUE(quick_has_the_keyboard()) << "the talk key hid quick ask";
    // Each press of Alt+Space toggles it, and it stays as toggled.
    for (bool expected : {false, true, false, true}) {
      ASSERT_TRUE(xdotool({"key", "alt+space"}));
      EXPECT_TRUE(eventually([&] { return expected ? quick_has_the_keyboard() : !quick_shown(); }, wait_limit()))
          << (expected ? "not shown" : "not hidden");
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(quick_shown(), expected);
    }
    // What is typed reaches it after it was shown again too. (WebKit may drop the very first key
    // a window shown again gets: the key is given again until the page has it.)
    auto typed = [&] { return std::ranges::count(reports("key"), Json({{"role", "quick"}, {"key", "k"}})); };
    auto before = typed();
    EXPECT_TRUE(eventually([&] {
      (void)xdotool({"key", "k"});
      return eventually([&] { return typed() > before; }, 1s);
    }, wait_limit())) << "nothing typed reached quick ask";
    // Escape, which its page doesn't use, leaves it.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(eventually([&] { return !quick_shown(); }, wait_limit())) << "Escape did not hide quick ask";
  }();

  [&] {
    SCOPED_TRACE("the menu's keys");
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    const std::pair<const char*, const char*> keys[] = {
        {"ctrl+comma", "/dashboard/settings"},       {"ctrl+1", "/dashboard"},
        {"ctrl+2", "/dashboard/task-engine/chat"},  {"ctrl+3", "/dashboard/task-engine/tasks"},
        {"ctrl+n", "/dashboard/task-engine/chat"},  {"ctrl+r", "/dashboard/task-engine/chat"},
    };
    for (const auto& [key, path] : keys) {
      std::size_t before = pages_of("main").size();
      ASSERT_TRUE(xdotool({"key", key}));
      EXPECT_TRUE(eventually([&] {
        auto pages = pages_of("main");
        return pages.size() > before && pages.back()["path"] == path;
      }, wait_limit())) << key;
    }
    // Quick ask shows no menu, and its keys work there too.
    ASSERT_TRUE(xdotool({"key", "alt+space"}));
    ASSERT_TRUE(eventually(quick_has_the_keyboard, wait_limit()));
    std::size_t before = pages_of("main").size();
    ASSERT_TRUE(xdotool({"key", "ctrl+3"}));
    EXPECT_TRUE(eventually([&] {
      auto pages = pages_of("main");
      return pages.size() > before && pages.back()["path"] == "/dashboard/task-engine/tasks";
    }, wait_limit())) << "Ctrl+3 in quick ask";
  }();

  [&] {
    SCOPED_TRACE("the menu bar");
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    // F10 opens the first menu: "About Orvanta", then "Check for Updates…".
    ASSERT_TRUE(xdotool({"key", "F10", "sleep", "0.5", "key", "Down", "sleep", "0.3", "key", "Return"}));
    std::vector<std::string> about;
    ASSERT_TRUE(eventually([&] { return !(about = shown("^About Orvanta$")).empty(); }, wait_limit()));
    EXPECT_TRUE(has_window_icon(about.front()));
    ASSERT_TRUE(request_close(display, std::stoul(about.front())));
    EXPECT_TRUE(eventually([&] { return shown("^About Orvanta$").empty(); }, wait_limit()));

    // A build without an update key says so in a notice of its own.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    ASSERT_TRUE(xdotool({"key", "F10", "sleep", "0.5", "key", "Down", "sleep", "0.3", "key", "Down", "sleep", "0.3",
                         "key", "Return"}));
    std::string notice;
    ASSERT_TRUE(eventually([&] {
      for (const auto& w : shown("^Orvanta$")) {
        auto g = geometry(w);
        if (w != main.front() && g && g->width < 600) notice = w;
      }
      return !notice.empty();
    }, wait_limit())) << "no notice";
    EXPECT_TRUE(has_window_icon(notice));
    ASSERT_TRUE(request_close(display, std::stoul(notice)));
  }();

  [&] {
    SCOPED_TRACE("Ctrl+Q quits");
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    ASSERT_TRUE(xdotool({"key", "ctrl+q"}));
    auto status = wait_exit(*app, wait_limit(kQuitWait));
    ASSERT_TRUE(status) << "the application did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    expect_nothing_left();
  }();
}

// A consent dialog belongs to the main window. While it is open it holds that window: it has
// the keyboard from the moment it shows, a click on the page behind it reaches nothing, the
// person can't close the window, and the tray still answers; Escape answers it and the window
// has the keyboard again. When the window closes (its page closes it), the dialog goes with it and
// the command that asked is answered as though the person closed the dialog. Nothing of it is
// destroyed twice. Afterwards computer_relaunch restarts the program and its page's call gets no
// answer.
TEST_P(OnEitherDesktop, ConsentDialogsHoldTheirWindowAndGoWithIt) {
  serve_shell_pages();
  if (GetParam()) {
    ASSERT_NO_FATAL_FAILURE(start_window_manager());
  }
  app = start_app_keeping_errors();
  ASSERT_TRUE(app);
  ASSERT_TRUE(eventually([&] { return !pages_of("main").empty(); }, wait_limit())) << "the app page did not report";

  [&] {
    SCOPED_TRACE("the dialog holds its window");
    std::vector<std::string> main;
    ASSERT_TRUE(eventually([&] { return !(main = shown("^Orvanta$")).empty(); }, wait_limit()));
    const std::string title = "^Let your Orvanta see and use this computer.$";
    // Near the page's left edge, beside the dialog, which comes up over the window's middle.
    auto click_page = [&] { return xdotool({"mousemove", "--window", main.front(), "60", "400", "click", "1"}); };
    ASSERT_TRUE(click_page());
    std::vector<std::string> dialog;
    ASSERT_TRUE(eventually([&] { return !(dialog = shown(title)).empty(); }, wait_limit())) << "no dialog";
    EXPECT_TRUE(eventually([&] { return focused_window() == dialog.front(); }, wait_limit()))
        << "the keyboard is at " << focused_window() << ", not at the dialog " << dialog.front();
    ASSERT_TRUE(click_page());
    auto autostart = root.path() / "home/.config/autostart/com.orvanta.desktop.desktop";
    ASSERT_TRUE(eventually([&] { return choose_tray_item("Open at login"); }, wait_limit()));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(autostart); }, wait_limit())) << "the tray did not answer";
    EXPECT_EQ(shown(title).size(), 1u);
    // Escape comes after the click: once its answer has reached the page, so would the click
    // have. (A second dialog would also stay after Escape.)
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(eventually([&] { return shown(title).empty(); }, wait_limit())) << "Escape left the dialog";
    auto enabled = report("enabled");
    ASSERT_TRUE(enabled) << "the call got no answer";
    EXPECT_EQ((*enabled)["enabled"], false) << *enabled;
    EXPECT_EQ(reports("click").size(), 1u) << Json(reports("click"));
    EXPECT_TRUE(eventually([&] { return focused_window() == main.front(); }, wait_limit()))
        << "the keyboard is at " << focused_window() << ", not back at the main window " << main.front();
  }();

  ASSERT_TRUE(xdotool({"key", "alt+space"}));
  ASSERT_TRUE(eventually([&] { return !pages_of("quick").empty(); }, wait_limit())) << "no quick ask page";

  struct Case {
    const char* step;
    const char* dialog;
    const char* reported;  // the page's report of the call's answer
    Json answered;
  };
  const Case cases[] = {
      {"enable", "^Let your Orvanta see and use this computer.$", "enabled", Json{{"enabled", false}}},
      {"phone", "^Allow calls from your phone to use this computer.$", "phone", Json{{"allowPhoneCalls", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // The main window, back again through a second launch.
    if (shown("^Orvanta$").empty()) {
      auto again = start_app();
      ASSERT_TRUE(again);
      ASSERT_TRUE(wait_exit(*again, wait_limit()));
    }
    std::vector<std::string> main;
    ASSERT_TRUE(eventually([&] { return !(main = shown("^Orvanta$")).empty(); }, wait_limit()));
    std::size_t answers = reports(c.reported).size();
    service.queue("/step/quick", reply(200, Json{{"do", c.step}}.dump()));
    ASSERT_TRUE(eventually([&] { return !shown(c.dialog).empty(); }, wait_limit())) << "no dialog";
    // The person can't close the window the dialog holds; its page can, and the dialog goes too.
    ASSERT_TRUE(request_close(display, std::stoul(main.front())));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shown(c.dialog).size(), 1u) << "the window the dialog holds was closed";
    service.queue("/step/main", reply(200, R"({"do":"close"})"));
    EXPECT_TRUE(eventually([&] { return shown(c.dialog).empty(); }, wait_limit())) << "the dialog stayed";
    ASSERT_TRUE(eventually([&] { return reports(c.reported).size() > answers; }, wait_limit()))
        << "the call got no answer";
    Json answer = reports(c.reported).back();
    for (auto& [key, value] : c.answered.items()) EXPECT_EQ(answer[key], value) << answer;
  }

  [&] {
    SCOPED_TRACE("computer_relaunch");
    std::size_t mains = pages_of("main").size();
    service.queue("/step/quick", reply(200, R"({"do":"relaunch"})"));
    // The program starts again (the same process, the program run anew): its main window's
    // page reports once more. The page that asked got nothing.
    ASSERT_TRUE(eventually([&] { return pages_of("main").size() > mains; }, wait_limit())) << "no restart";
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(reports("relaunch-answer").empty()) << Json(reports("relaunch-answer"));
  }();

  EXPECT_TRUE(quits_when_asked());
  EXPECT_EQ(app_errors().find("CRITICAL"), std::string::npos) << app_errors();
  expect_nothing_left();
}

// Alt+Space held by another program: the notification says where else quick ask is, and the tray
// opens it. Computer control on with the notification daemon gone: the failed notification (which
// named the tray) is the application's own warning. Then a clipboard question nobody answers runs
// out with the step, through the real host and relay, while the person types in another program
// (the question leaves the keyboard there), and its dialog, left on screen, goes with its window.
TEST_F(DesktopApp, TheClipboardQuestionRunsOutAndTheWordsNameTheTray) {
  KeyGrab taken(display, "space", 1u << 3 /* Mod1Mask: Alt */);
  ASSERT_TRUE(taken.held());
  for (const char* path : {"/", "/dashboard", "/dashboard/task-engine/chat"})
    service.set_default(path, html(std::string(kShellPage)));
  for (const char* path : {"/step/main", "/step/quick"}) service.set_default(path, reply(200, "{}"));
  service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":200})"));
  ASSERT_NO_FATAL_FAILURE(watch_notifications());
  ASSERT_NO_FATAL_FAILURE(start_notification_daemon());
  // The desktop helper: a fake of it, with the Accessibility permission granted.
  auto scenario = root.path() / "helper-scenario";
  std::filesystem::create_directories(scenario);
  std::ofstream(scenario / "desktop.json") << "{}";
  app = start_app_keeping_errors({{"AGENT_DESKTOP_PATH", fixture_path("fake_agent_desktop").string()},
                                  {"FAKE_HELPER_SCENARIO", scenario.string()}});
  ASSERT_TRUE(app);
  ASSERT_TRUE(report("page")) << "the app page did not report";

  [&] {
    SCOPED_TRACE("a shortcut another program holds");
    const std::pair<std::string, std::string> taken_note{
        "Quick ask shortcut unavailable", "Alt+Space is used by another app. Open Quick ask from the tray icon instead."};
    EXPECT_TRUE(eventually([&] { return notifications() == std::vector{taken_note}; }, wait_limit()))
        << Json(notifications());
    EXPECT_NE(app_log().find("[orvanta_desktop_lib][WARN] quick ask shortcut: "), std::string::npos) << app_log();
    // Quick ask from the tray instead, as the notice says. Its item names the shortcut, as does
    // talk's: what a tray host shows beside them (the menu items' shortcut property).
    std::optional<TrayOnTheBus> tray;
    ASSERT_TRUE(eventually([&] { return (tray = find_tray()).has_value(); }, wait_limit()));
    std::string layout = dbus_call(tray->owner, tray->menu_path, "com.canonical.dbusmenu.GetLayout",
                                   {"0", "-1", "['label', 'shortcut']"})
                             .value_or("");
    auto shortcut_of = [&](const std::string& label) {
      std::smatch item, shortcut;
      const std::regex item_of(R"(\{([^{}]*'label': <')" + label + R"('>[^{}]*)\})");
      if (!std::regex_search(layout, item, item_of)) return std::string();
      std::string properties = item[1];
      const std::regex shortcut_in(R"('shortcut': <(\[\[[^\]]*\]\])>)");
      return std::regex_search(properties, shortcut, shortcut_in) ? shortcut[1].str() : std::string();
    };
    EXPECT_EQ(shortcut_of("Quick ask"), "[['Alt', 'space']]") << layout;
    EXPECT_EQ(shortcut_of("Talk to your orvant"), "[['Control', 'Shift', 'space']]") << layout;
    ASSERT_TRUE(eventually([&] { return choose_tray_item("Quick ask"); }, wait_limit()));
    EXPECT_TRUE(eventually([&] { return !windows_named("^Quick ask$").empty(); }, wait_limit()));
  }();

  [&] {
    SCOPED_TRACE("computer control on, the notification daemon gone");
    notification_daemon->kill_all(5s);
    service.queue("/step/main", reply(200, R"({"do":"enable"})"));
    std::vector<std::string> dialog;
    ASSERT_TRUE(eventually([&] { return !(dialog = windows_named("^Let your Orvanta see and use this computer.$")).empty(); },
                           wait_limit()));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", dialog.front(), "key", "Return"}));
    auto enabled = report("enabled");
    ASSERT_TRUE(enabled);
    EXPECT_EQ((*enabled)["enabled"], true) << *enabled;
    // The engine becomes ready: the notification is asked for, fails, and notify says so.
    const std::pair<std::string, std::string> ready_note{
        "Your Orvanta can use this computer", "Computer control is on. Stop it any time from the tray icon."};
    EXPECT_TRUE(eventually([&] { return std::ranges::count(notifications(), ready_note) == 1; }, wait_limit()))
        << Json(notifications());
    EXPECT_TRUE(eventually(
        [&] { return app_log().find("[orvanta_desktop_lib][WARN] notification: ") != std::string::npos; }, wait_limit()))
        << app_log();
    EXPECT_EQ(app_log().find("[orvanta_desktop_lib::gtk][WARN] notification: "), std::string::npos);
  }();

  [&] {
    SCOPED_TRACE("the clipboard question runs out");
    auto main = windows_named("^Orvanta$");
    ASSERT_EQ(main.size(), 1u);
    std::size_t results = service.count("/api/computer/result");
    OtherProgramWindow elsewhere(display);
    ASSERT_NE(elsewhere.id(), 0u);
    ASSERT_EQ(focused_window(), std::to_string(elsewhere.id()));
    // About six seconds for the step (the relay keeps two of the eight for the result).
    service.queue("/api/computer/poll",
                  reply(200, Json{{"command", {{"id", "clipboard-command-1"},
                                               {"tool", "clipboard_read"},
                                               {"args", Json::object()},
                                               {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 8000}}}}
                                 .dump()));
    const std::string question = "^Let your Orvanta read your clipboard.$";
    ASSERT_TRUE(eventually([&] { return !windows_named(question).empty(); }, wait_limit())) << "no question";
    // The person types in another program meanwhile: the question leaves the keyboard there, so
    // their Return doesn't answer it (its default button allows the read).
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(focused_window(), std::to_string(elsewhere.id())) << "the question took the keyboard";
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(service.wait_for("/api/computer/result", results + 1, wait_limit())) << "no result was posted";
    auto result = parse_json(service.requests("/api/computer/result").at(results).body);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["id"], "clipboard-command-1");
    EXPECT_EQ((*result)["ok"], false);
    EXPECT_EQ((*result)["error"],
              "Nobody answered the question on the person's computer about reading the clipboard, so it wasn't read.")
        << *result;
    // The question stays on screen until its window goes (which its page closes: the person
    // can't while the question holds it).
    EXPECT_FALSE(windows_named(question).empty());
    service.queue("/step/main", reply(200, R"({"do":"close"})"));
    EXPECT_TRUE(eventually([&] { return windows_named(question).empty(); }, wait_limit()));
  }();

  EXPECT_TRUE(quits_when_asked());
  EXPECT_EQ(app_errors().find("CRITICAL"), std::string::npos) << app_errors();
  expect_nothing_left();
}

// The instance's socket answers a flood of launches that trickle in with no thread more than a
// few; a launch with too many arguments still hands over its link; so does a headless launch on
// the same folder, and the link's handler entry as Debian's generic xdg-open reads it.
TEST_F(DesktopApp, SecondLaunchesAreBoundedAndHandTheirLinkOver) {
  for (const char* path : {"/", "/long-linked", "/headless-linked", "/opened-linked"})
    service.set_default(path, html(app_page(service.port())));
  app = start_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(report("listen"));
  auto page_shown = [&](const std::string& path) {
    return eventually([&] {
      auto pages = reports("page");
      return !pages.empty() && pages.back() == Json({{"path", path}});
    }, wait_limit());
  };
  auto threads = [&] {
    std::ifstream status("/proc/" + std::to_string(app->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };

  [&] {
    SCOPED_TRACE("400 launches trickling in");
    // The socket is named after the configuration folder.
    std::string folder = (root.path() / "home" / ".config" / "com.orvanta.desktop").string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(folder.data(), folder.size(), digest, &size, EVP_sha256(), nullptr);
    std::string name = "orvanta-instance-";
    for (unsigned i = 0; i < 16; ++i) name += fmt::format("{:02x}", digest[i]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    int idle = threads();
    int most = idle;
    std::vector<int> clients;
    for (int i = 0; i < 400; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      // Each waits its turn in the instance's queue (a few seconds at most).
      timeval wait{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) clients.push_back(fd);
      else ::close(fd);
      most = std::max(most, threads());
    }
    EXPECT_EQ(clients.size(), 400u);
    // A byte a second from each, for six seconds (past the hand-over's five).
    for (int second = 0; second < 6; ++second) {
      for (int fd : clients) (void)!::send(fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      most = std::max(most, threads());
      std::this_thread::sleep_for(1s);
    }
    // However they trickle, the instance has ended every one of them by its hand-over's time:
    // the first few read and cut, the rest closed unread.
    auto ended_by_instance = [](int fd) {
      char c = 0;
      ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno == ECONNRESET);
    };
    std::size_t still_open = 0;
    EXPECT_TRUE(eventually([&] {
      still_open = static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(),
                                                          [&](int fd) { return !ended_by_instance(fd); }));
      return still_open == 0;
    }, wait_limit())) << still_open << " hand-overs still open";
    EXPECT_NE(app_log().find("[orvanta_desktop_lib][WARN] second launch: its hand-over took too long"), std::string::npos)
        << app_log();
    for (int fd : clients) ::close(fd);
    RecordProperty("threads_idle", idle);
    RecordProperty("threads_most", most);
    EXPECT_LE(most, idle + 16) << "idle " << idle << ", with the launches " << most;
  }();

  [&] {
    SCOPED_TRACE("a launch with too many arguments");
    std::vector<std::string> args = {"orvanta://open?path=/long-linked"};
    for (int i = 0; i < 3; ++i) args.push_back(std::string(30 * 1024, static_cast<char>('a' + i)));
    auto second = start_app(args);
    ASSERT_TRUE(second);
    auto exited = wait_exit(*second, wait_limit());
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << *exited;
    EXPECT_TRUE(page_shown("/long-linked"));
    EXPECT_NE(app_log().find("[orvanta_desktop_lib][WARN] second launch: 3 of its 4 arguments were too long to hand "
                             "over and were dropped"),
              std::string::npos)
        << app_log();
  }();

  [&] {
    SCOPED_TRACE("a headless launch on the same folder");
    auto headless = start_app({"--headless", "orvanta://open?path=/headless-linked"});
    ASSERT_TRUE(headless);
    auto exited = wait_exit(*headless, wait_limit());
    ASSERT_TRUE(exited) << "a second instance started";
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << *exited;
    EXPECT_TRUE(page_shown("/headless-linked"));
  }();

  [&] {
    SCOPED_TRACE("the link's handler opened by xdg-open");
    auto home = root.path() / "home";
    auto entry = home / ".local/share/applications/com.orvanta.desktop-handler.desktop";
    std::string text;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(entry);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::ifstream defaults(home / ".config/mimeapps.list");
      std::string chosen((std::istreambuf_iterator<char>(defaults)), std::istreambuf_iterator<char>());
      return chosen.find("x-scheme-handler/orvanta=com.orvanta.desktop-handler.desktop") != std::string::npos;
    }, wait_limit())) << "the handler was not made the default";
    EXPECT_NE(text.find("\nExec=" + std::string(ORV_ORVANTA_PATH) + " %u\n"), std::string::npos) << text;
    ProcessOptions o;
    o.program = "/usr/bin/xdg-open";
    o.args = {"orvanta://open?path=/opened-linked"};
    o.env_set = app_env();
    // Debian's generic opener: no desktop environment to hand the link to.
    o.env_unset_prefixes = {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_", "GNOME_", "BROWSER",
                            "ORVANTA_", "AGENT_"};
    o.timeout = wait_limit();
    auto opened = run_process(o);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->exit_code, 0) << opened->out << opened->err;
    EXPECT_TRUE(page_shown("/opened-linked"));
  }();

  EXPECT_TRUE(quits_when_asked());
  expect_nothing_left();
}

// ---------------------------------------------------------------------------------------------
// Frames, redirects, downloads and popups: a window moves only for its own page.

// Every page below reports as the app page does: fetch("/report") on its own origin.
constexpr std::string_view kReportScript = R"(const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
)";

// A page that reports where it landed (its address and whether it is a window's own page).
std::string landing_page() {
  return std::string("<!doctype html><html><body><script>\n") + std::string(kReportScript) +
         R"(report("landed", { at: location.pathname + location.search, top: window.top === window });
</script></body></html>)";
}

// A frame that reports, then sends itself to the address in its "to" query.
std::string frame_navigating_page() {
  return std::string("<!doctype html><html><body><script>\n") + std::string(kReportScript) +
         R"(const to = new URLSearchParams(location.search).get("to");
report("frame-nav", { to, top: window.top === window });
setTimeout(() => { location.href = to; }, 300);
</script></body></html>)";
}

// The main window's page of the frames test: blue down its middle, frames on either side.
std::string frames_page(int port, const std::string& local_file) {
  std::string elsewhere = "http://localhost:" + std::to_string(port);
  return std::string(R"(<!doctype html><html><head><title>app</title><style>
html, body { margin: 0; height: 100%; background: #1e90ff; }
iframe { position: absolute; border: 0; width: 200px; height: 150px; }
#click { left: 0; top: 0; width: 400px; height: 300px; }
</style></head><body><script>
)") + std::string(kReportScript) +
         R"(report("page", { path: location.pathname, bridge: typeof window.orvantaDesktop });
const nav = (to) => "/frame-nav?to=" + encodeURIComponent(to);
const frames = [
  ["click", "/frame-click", ""],
  ["same", nav("/dashboard/settings?from=frame"), "left: 820px; top: 0"],
  ["cross", ")" + elsewhere + R"(" + nav(")" + elsewhere + R"(/elsewhere?from=frame"), "left: 820px; top: 160px"],
  ["slow", "/slow-frame", "left: 820px; top: 320px"],
  ["mail", "mailto:frame-src@example.com", "left: 820px; top: 480px"],
  ["mail-script", nav("mailto:frame-script@example.com"), "left: 1030px; top: 0"],
  ["file", nav(")" + local_file + R"("), "left: 1030px; top: 160px"],
];
for (const [id, src, style] of frames) {
  const frame = document.createElement("iframe");
  frame.id = id;
  frame.src = src;
  frame.style.cssText = style;
  document.body.appendChild(frame);
}
</script></body></html>)";
}

// A frame that is one big contact link.
constexpr std::string_view kClickFramePage = R"(<!doctype html><html><body style="margin:0"><a id="mail"
href="mailto:clicked@example.com" style="display:block;width:100vw;height:100vh;background:#2e8b57">mail</a>
<script>fetch("/report", { method: "POST", body: JSON.stringify({ name: "click-ready", value: true }) });</script>
</body></html>)";

// The main window's page of the one-run test: runs the steps the test queues at /step, each
// {"do": name, "to": address}; a step that opens a window waits for a click on the page.
std::string steps_page() {
  return std::string(R"(<!doctype html><html><head><title>app</title>
<style>html, body { margin: 0; height: 100%; background: #1e90ff; }</style></head><body><script>
)") + std::string(kReportScript) +
         R"(report("page", { path: location.pathname, bridge: typeof window.orvantaDesktop }); 
let popup = null;
let onClick = null;
document.addEventListener("click", () => {
  const action = onClick;
  onClick = null;
  if (action) action();
});
const steps = {
  go: (to) => { location.href = to; },
  push: (to) => {
    history.pushState({}, "", to);
    report("pushed", location.pathname);
  },
  "sign-in": () => {
    onClick = () => {
      popup = window.open("https://accounts.google.com/o/oauth2/v2/auth", "sign-in", "width=500,height=600");
      report("sign-in", { opened: popup !== null });
    };
    report("armed", "sign-in");
  },
  "popup-to": (to) => { popup.location = to; },
};
(async function next() {
  let step = {};
  try {
    step = await (await fetch("/step", { cache: "no-store" })).json();
  } catch (error) {
    // A load of the window's that didn't become its page ends what it had under way.
    setTimeout(next, 300);
    return;
  }
  try {
    if (step.do) await steps[step.do](step.to);
  } catch (error) {
    report(step.do, { error: String(error) });
  }
  setTimeout(next, 100);
})();
</script></body></html>)";
}

// A page of the app origin in a popup: what the window scripts gave it.
constexpr std::string_view kPopupAppPage = R"(<!doctype html><html><body><script>
addEventListener("load", () => setTimeout(() =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name: "popup-app", value: {
    bridge: typeof window.orvantaDesktop,
    desktop: document.documentElement.getAttribute("data-desktop"),
    opener: window.opener !== null,
  } }) }), 200));
</script></body></html>)";

class DesktopFrames : public DesktopApp {
 protected:
  // The program whose opener is the fake one, writing what it is given to `opened`.
  void start_recording_app() {
    // Downloads go to ~/Downloads, as the person's desktop says.
    auto config = root.path() / "home" / ".config";
    std::filesystem::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    auto env = app_env();
    env.emplace_back("ORV_TEST_OPENER", fixture_path("fake_opener").string());
    env.emplace_back("ORV_FAKE_OPENER_LOG", opened.string());
    auto started = spawn(ORV_RECORDING_ORVANTA_PATH, {}, env);
    ASSERT_TRUE(started) << started.error();
    app = std::move(*started);
  }

  // The links handed to the system so far, one per line.
  std::string opener_log() {
    std::ifstream in(opened);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // For a failure's reader: a log that loops is cut to its start and its count of lines.
  static std::string shown_log(const std::string& log) {
    constexpr std::size_t kShown = 600;
    if (log.size() <= kShown) return log;
    return fmt::format("{}... ({} lines)", log.substr(0, kShown), std::ranges::count(log, '\n'));
  }

  // Waits until the opener was given the link, then a while longer: any repeat would show.
  bool handed_over_once(const std::string& link, std::string& log) {
    std::string line = "fake_opener\t" + link + "\n";
    bool given = eventually([&] { return (log = opener_log()).find(line) != std::string::npos; }, wait_limit());
    std::this_thread::sleep_for(3s);
    log = opener_log();
    std::size_t times = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++times;
    return given && times == 1;
  }

  void step(const std::string& name, const std::string& to = "") {
    service.queue("/step", reply(200, Json{{"do", name}, {"to", to}}.dump()));
  }

  // Waits until the main window's page has reported `n` times.
  bool page_reports(std::size_t n) {
    return eventually([&] { return reports("page").size() >= n; }, wait_limit());
  }

  std::filesystem::path downloads() const { return root.path() / "home" / "Downloads"; }
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(downloads(), ec)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  std::filesystem::path opened = root.path() / "opened";
  std::string elsewhere = "http://localhost:" + std::to_string(service.port());
};

// The main window's frames navigate in their frames: an app page, another site's page, a page that
// answers after the offline check's time; contact links without a click and a local file do
// nothing; a click on a contact link in a frame hands it to the system once. The window keeps its
// page throughout.
TEST_F(DesktopFrames, TheMainWindowsFramesNavigateInTheirFramesOnly) {
  auto local_file = root.path() / "reporting.html";
  std::ofstream(local_file) << reporting_file_page(service.url());
  service.set_default("/", html(frames_page(service.port(), "file://" + local_file.string())));
  service.set_default("/frame-click", html(std::string(kClickFramePage)));
  service.set_default("/frame-nav", html(frame_navigating_page()));
  for (const char* path : {"/dashboard/settings", "/elsewhere"}) service.set_default(path, html(landing_page()));
  // Past the offline check's 8 s: a window that took the frame for its own page would show the
  // offline page meanwhile and come back to the frame's address.
  ScriptedAnswer slow = html(landing_page());
  slow.hold = 12s;
  service.set_default("/slow-frame", slow);
  start_recording_app();
  auto first = report("page");
  ASSERT_TRUE(first) << "the app page did not report";
  EXPECT_EQ((*first)["bridge"], "object") << *first;
  std::vector<std::string> main;
  ASSERT_TRUE(eventually([&] { return !(main = windows_named("^Orvanta$")).empty(); }, wait_limit()));

  auto landed = [&](const std::string& at) -> std::optional<Json> {
    std::optional<Json> found;
    eventually(
        [&] {
          for (const auto& r : reports("landed"))
            if (r.value("at", "") == at) found = r;
          return found.has_value();
        },
        wait_limit());
    return found;
  };
  for (const char* at : {"/dashboard/settings?from=frame", "/elsewhere?from=frame"}) {
    auto seen = landed(at);
    ASSERT_TRUE(seen) << at << " did not load in its frame";
    EXPECT_EQ((*seen)["top"], false) << at;
  }

  [&] {
    SCOPED_TRACE("a click on a contact link in a frame");
    ASSERT_TRUE(report("click-ready"));
    ASSERT_TRUE(xdotool({"mousemove", "--window", main.front(), "200", "150", "click", "1"}));
    std::string log;
    EXPECT_TRUE(handed_over_once("mailto:clicked@example.com", log)) << shown_log(log);
  }();

  auto slow_landed = landed("/slow-frame");
  ASSERT_TRUE(slow_landed) << "the slow frame did not load";
  EXPECT_EQ((*slow_landed)["top"], false);

  // The window never left its page: no second report of it, no probe of a frame's address, the page
  // on the screen, and only the clicked link reached the system.
  EXPECT_EQ(reports("page").size(), 1u);
  for (const char* path : {"/slow-frame", "/dashboard/settings", "/frame-nav"})
    for (const auto& r : service.requests(path)) EXPECT_EQ(r.method, "GET") << path;
  auto seen = page_column(main.front());
  EXPECT_TRUE(!seen.empty() && std::ranges::all_of(seen, [](unsigned long c) { return c == 0x1e90ff; }))
      << colour_runs(seen);
  std::string log = opener_log();
  EXPECT_TRUE(log == "fake_opener\tmailto:clicked@example.com\n") << shown_log(log);
  EXPECT_TRUE(reports("file-page").empty());
  EXPECT_EQ(service.count("/file-page-loaded"), 0u);
}

// Frames inside quick ask and inside the voice overlay: an app page loads in quick ask's frame
// without moving the main window or hiding quick ask; in the overlay only the overlay's pages load
// in a frame, and refusing another page closes nothing.
TEST_F(DesktopFrames, QuickAskAndTheOverlayKeepTheirPagesWhenTheirFramesMove) {
  auto with_frames = [](std::string page, const std::string& frames) {
    page.insert(page.rfind("</body>"), frames);
    return page;
  };
  auto local_file = root.path() / "reporting.html";
  std::ofstream(local_file) << reporting_file_page(service.url());
  // A small frame of `origin` that sends itself to `to` (served at `via`, a page that does so).
  auto frame_to = [](const std::string& origin, const std::string& to, std::string_view via = "/frame-nav") {
    std::string escaped;
    for (unsigned char c : to) escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    return fmt::format(R"(<iframe src="{}{}?to={}" style="width:10px;height:10px"></iframe>)", origin, via, escaped);
  };
  service.set_default("/", html(std::string(kClickPage)));
  // Quick ask's chat page: a big contact link at its top left, then small frames.
  service.set_default(
      "/dashboard/task-engine/chat",
      html(with_frames(std::string(kClickPage),
                       R"(<iframe src="/frame-click" style="position:absolute;left:0;top:0;width:300px;height:200px;border:0"></iframe>)" +
                           frame_to("", "/dashboard/settings?from=quick-ask") +
                           frame_to(elsewhere, elsewhere + "/elsewhere?from=quick-ask") +
                           frame_to("", "file://" + local_file.string()) +
                           frame_to("", "mailto:quick-ask-script@example.com") +
                           R"(<iframe src="mailto:quick-ask@example.com"></iframe>)"
                           R"(<iframe src="/slow-frame?from=quick-ask" style="width:10px;height:10px"></iframe>)")));
  service.set_default("/overlay/voice",
                      html(with_frames(std::string(kOverlayPage),
                                       R"(<iframe src="/overlay/voice/frame" style="width:10px;height:10px"></iframe>)"
                                       R"(<iframe src="/overlay/voice/slow" style="width:10px;height:10px"></iframe>)"
                                       R"(<iframe src="mailto:overlay@example.com"></iframe>)" +
                                           frame_to("", "file://" + local_file.string(), "/overlay/nav") +
                                           frame_to("", "mailto:overlay-script@example.com", "/overlay/nav") +
                                       R"(<iframe src="/dashboard/tasks?from=overlay" style="width:10px;height:10px"></iframe>)"
                                       R"(<iframe src=")" + elsewhere +
                                           R"(/elsewhere?from=overlay" style="width:10px;height:10px"></iframe>)")));
  service.set_default("/overlay/voice/frame", html(landing_page()));
  // Frames that answer after the offline check's 8 s: neither window takes them for its own page.
  ScriptedAnswer slow = html(landing_page());
  slow.hold = 12s;
  for (const char* path : {"/slow-frame", "/overlay/voice/slow"}) service.set_default(path, slow);
  for (const char* path : {"/frame-nav", "/overlay/nav"}) service.set_default(path, html(frame_navigating_page()));
  service.set_default("/frame-click", html(std::string(kClickFramePage)));
  for (const char* path : {"/dashboard/settings", "/dashboard/tasks", "/elsewhere"})
    service.set_default(path, html(landing_page()));
  start_recording_app();
  ASSERT_TRUE(report("page")) << "the app page did not report";
  std::vector<std::string> main;
  ASSERT_TRUE(eventually([&] { return !(main = windows_named("^Orvanta$")).empty(); }, wait_limit()));
  // The main window's page reports once; quick ask's chat page reports too.
  auto main_pages = [&] {
    return std::ranges::count(reports("page"), Json({{"path", "/"}}));
  };
  auto landed_at = [&](const std::string& at) {
    for (const auto& r : reports("landed"))
      if (r.value("at", "") == at) return std::optional<Json>(r);
    return std::optional<Json>();
  };

  [&] {
    SCOPED_TRACE("quick ask");
    // As in the shortcut test: the main window has the keyboard, and quick ask takes it.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    ASSERT_TRUE(xdotool({"keydown", "alt+space", "sleep", "0.5", "keyup", "alt+space"}));
    std::vector<std::string> quick;
    ASSERT_TRUE(eventually([&] { return !(quick = windows_named("^Quick ask$")).empty(); }, wait_limit()))
        << "Alt+Space did not show quick ask";
    for (const char* at : {"/dashboard/settings?from=quick-ask", "/elsewhere?from=quick-ask"}) {
      std::optional<Json> framed;
      ASSERT_TRUE(eventually([&] { return (framed = landed_at(at)).has_value(); }, wait_limit()))
          << at << " did not load in quick ask's frame";
      EXPECT_EQ((*framed)["top"], false) << at;
    }
    // A person's click on a contact link in quick ask's frame reaches the system, once.
    ASSERT_TRUE(report("click-ready"));
    ASSERT_TRUE(xdotool({"mousemove", "--window", quick.front(), "150", "100", "click", "1"}));
    std::string log;
    EXPECT_TRUE(handed_over_once("mailto:clicked@example.com", log)) << shown_log(log);
    EXPECT_FALSE(windows_named("^Quick ask$").empty()) << "quick ask hid";
    EXPECT_EQ(main_pages(), 1) << "the main window moved";
    // The frame that answers after the offline check's time shows in its frame, and quick ask kept
    // its page meanwhile: no offline page, no check of the frame's address, no second chat page.
    std::optional<Json> slow;
    ASSERT_TRUE(eventually([&] { return (slow = landed_at("/slow-frame?from=quick-ask")).has_value(); }, wait_limit()))
        << "the slow frame did not load in quick ask";
    EXPECT_EQ((*slow)["top"], false);
    for (const auto& r : service.requests("/slow-frame")) EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(std::ranges::count(reports("page"), Json({{"path", "/dashboard/task-engine/chat"}})), 1);
    EXPECT_FALSE(windows_named("^Quick ask$").empty()) << "quick ask hid";
    EXPECT_EQ(main_pages(), 1) << "the main window moved";
    EXPECT_TRUE(reports("file-page").empty());
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", main.front()}));
    EXPECT_TRUE(eventually([&] { return windows_named("^Quick ask$").empty(); }, wait_limit()));
  }();

  [&] {
    SCOPED_TRACE("voice overlay");
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+space"}));
    auto ready = report("overlay");
    ASSERT_TRUE(ready) << "the overlay page did not report";
    ASSERT_EQ(*ready, Json({{"ready", true}}));
    std::optional<Json> framed;
    ASSERT_TRUE(eventually([&] { return (framed = landed_at("/overlay/voice/frame")).has_value(); }, wait_limit()))
        << "the overlay's own page did not load in its frame";
    EXPECT_EQ((*framed)["top"], false);
    // The other page was asked for, and refused when it answered; the overlay stays.
    ASSERT_TRUE(service.wait_for("/dashboard/tasks", 1, wait_limit()));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(landed_at("/dashboard/tasks?from=overlay")) << "the overlay's frame showed another page";
    EXPECT_FALSE(landed_at("/elsewhere?from=overlay")) << "the overlay's frame showed another site";
    // An overlay page that answers after the offline check's time shows in its frame; frames that
    // send themselves to a contact link or a local file get nowhere.
    ASSERT_TRUE(eventually([&] { return (framed = landed_at("/overlay/voice/slow")).has_value(); }, wait_limit()))
        << "the overlay's slow frame did not load";
    EXPECT_EQ((*framed)["top"], false);
    for (const auto& r : service.requests("/overlay/voice/slow")) EXPECT_EQ(r.method, "GET");
    std::size_t sent_off = 0;
    for (const auto& r : reports("frame-nav"))
      sent_off += r.value("to", "") == "mailto:overlay-script@example.com" || r.value("to", "").starts_with("file://");
    EXPECT_GE(sent_off, 3u) << "the overlay's frames did not try (nor quick ask's file frame)";
    EXPECT_TRUE(reports("file-page").empty());
    EXPECT_FALSE(windows_named("^Orvanta voice$").empty()) << "the overlay closed";
    EXPECT_EQ(main_pages(), 1) << "the main window moved";
    std::vector<Json> commands = reports("overlay-command");
    EXPECT_EQ(commands, std::vector<Json>{Json("start")}) << "the call ended";
  }();
  std::string log = opener_log();
  EXPECT_TRUE(log == "fake_opener\tmailto:clicked@example.com\n") << shown_log(log);
}

// One run through what leads a window away from its page: a redirect to another site, a
// download, a link to another site after it, a file name longer than the folder takes, and a
// sign-in popup sent to a page of the app's origin.
TEST_F(DesktopFrames, RedirectsDownloadsAndPopupsInOneRun) {
  service.set_default("/", html(steps_page()));
  service.set_default("/step", reply(200, "{}", 250ms));
  ScriptedAnswer redirect = reply(302, "");
  redirect.headers["Location"] = elsewhere + "/offsite";
  service.set_default("/r", redirect);
  service.set_default("/offsite", html(landing_page()));
  for (const char* path : {"/outside", "/after-push"}) service.set_default(path, html(landing_page()));
  auto file = [](const std::string& name, const std::string& body) {
    ScriptedAnswer a = reply(200, body);
    a.content_type = "application/pdf";
    a.headers["Content-Disposition"] = "attachment; filename=\"" + name + "\"";
    return a;
  };
  service.set_default("/invoice", file("invoice.pdf", "%PDF-1.4 invoice"));
  const std::string long_name = std::string(296, 'n') + ".pdf";
  service.set_default("/long", file(long_name, "%PDF-1.4 long"));
  service.set_default("/popup-app", html(std::string(kPopupAppPage)));
  ScriptedAnswer hang = html(landing_page());
  hang.hold = 120s;
  service.set_default("/hang", hang);
  start_recording_app();
  auto first = report("page");
  ASSERT_TRUE(first) << "the app page did not report";
  EXPECT_EQ((*first)["bridge"], "object") << *first;
  std::string log;

  [&] {
    SCOPED_TRACE("a redirect to another site");
    std::size_t pages = reports("page").size();
    step("go", "/r");
    EXPECT_TRUE(handed_over_once(elsewhere + "/offsite", log)) << shown_log(log);
    // Back on its page, which loaded again; the other site's page never showed.
    EXPECT_TRUE(page_reports(pages + 1));
    EXPECT_EQ(reports("page").back(), Json({{"path", "/"}, {"bridge", "object"}}));
    EXPECT_TRUE(reports("landed").empty());
  }();

  [&] {
    SCOPED_TRACE("a link to another site after the page changed its own address");
    // The page moved within its document: the next load still goes by where it leads.
    step("push", "/dashboard/pushed");
    ASSERT_TRUE(report("pushed"));
    std::size_t pages = reports("page").size();
    step("go", elsewhere + "/after-push");
    EXPECT_TRUE(handed_over_once(elsewhere + "/after-push", log)) << shown_log(log);
    EXPECT_TRUE(page_reports(pages + 1));
    EXPECT_TRUE(reports("landed").empty());
  }();

  [&] {
    SCOPED_TRACE("a download, then a link to another site");
    step("go", "/invoice");
    std::string body;
    EXPECT_TRUE(eventually(
        [&] {
          std::ifstream in(downloads() / "invoice.pdf");
          body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          return body == "%PDF-1.4 invoice";
        },
        wait_limit()))
        << "saved: " << fmt::format("{}", fmt::join(downloaded(), ", "));
    std::size_t pages = reports("page").size();
    step("go", elsewhere + "/outside");
    EXPECT_TRUE(handed_over_once(elsewhere + "/outside", log)) << shown_log(log);
    EXPECT_TRUE(page_reports(pages + 1));
    // (The offline check asks for its head once: it is an app page the window set out for.)
    std::size_t fetched = 0;
    for (const auto& r : service.requests("/invoice")) fetched += r.method == "GET" ? 1 : 0;
    EXPECT_EQ(fetched, 1u) << "the file was fetched again";
    EXPECT_EQ(downloaded(), std::vector<std::string>{"invoice.pdf"});
    EXPECT_TRUE(reports("landed").empty());
  }();

  [&] {
    SCOPED_TRACE("a file name longer than the folder takes");
    step("go", "/long");
    std::string saved;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& name : downloaded())
            if (name != "invoice.pdf" && name.ends_with(".pdf")) saved = name;
          if (saved.empty()) return false;
          std::ifstream in(downloads() / saved);
          return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == "%PDF-1.4 long";
        },
        wait_limit()))
        << "saved: " << fmt::format("{}", fmt::join(downloaded(), ", "));
    EXPECT_TRUE(long_name.starts_with(saved.substr(0, saved.size() - 4))) << saved;
    EXPECT_LE(saved.size() + std::string_view(" (999).wkdownload").size(), 255u) << saved;
  }();

  [&] {
    SCOPED_TRACE("a sign-in popup on a page of the app's origin");
    auto main = windows_named("^Orvanta$");
    ASSERT_EQ(main.size(), 1u);
    std::size_t armed = reports("armed").size();
    step("sign-in");
    ASSERT_TRUE(eventually([&] { return reports("armed").size() > armed; }, wait_limit()));
    ASSERT_TRUE(xdotool({"mousemove", "--window", main.front(), "300", "300", "click", "1"}));
    auto opened_popup = report("sign-in");
    ASSERT_TRUE(opened_popup);
    EXPECT_EQ(*opened_popup, Json({{"opened", true}}));
    ASSERT_TRUE(eventually([&] { return windows_named("^Orvanta$").size() == 2; }, wait_limit())) << "no popup window";
    step("popup-to", service.url() + "/popup-app");
    auto seen = report("popup-app");
    ASSERT_TRUE(seen) << "the popup's page did not report";
    EXPECT_EQ((*seen)["bridge"], "undefined") << *seen;
    EXPECT_EQ((*seen)["desktop"], nullptr) << *seen;
    EXPECT_EQ((*seen)["opener"], true) << *seen;
  }();

  [&] {
    SCOPED_TRACE("the window's own page doesn't answer");
    // Unlike a frame's, the window's own load that gets no answer shows the offline page once the
    // check gives up on it (8 s), although WebKit itself waits on.
    auto windows = windows_named("^Orvanta$");
    ASSERT_FALSE(windows.empty());
    std::string main_window;
    for (const auto& w : windows)
      if (auto g = geometry(w); g && g->width > 1000) main_window = w;
    ASSERT_FALSE(main_window.empty());
    step("go", "/hang");
    std::vector<unsigned long> seen;
    EXPECT_TRUE(eventually([&] { return shows_offline_page(seen = page_column(main_window)); }, wait_limit(40s)))
        << "down the window's middle: " << colour_runs(seen);
  }();

  log = opener_log();
  EXPECT_TRUE(log == fmt::format("fake_opener\t{0}/offsite\nfake_opener\t{0}/after-push\nfake_opener\t{0}/outside\n",
                                 elsewhere))
      << shown_log(log);
  EXPECT_FALSE(app->try_wait().has_value()) << "the program ended";
}

// The app page of the flood run: it runs the steps the test queues at /step (voice calls started
// and ended, event subscriptions past their bounds) and reports the captions of the voice call's
// state.
constexpr std::string_view kFloodPage = R"(<!doctype html><html><head><title>app</title></head><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
const desktop = window.orvantaDesktop;
const api = window.__ORVANTA__;
desktop.voice.onState((state) => { if (state.caption) report("caption", state.caption); });
report("page", { path: location.pathname });
const outcome = async (call) => {
  try {
    await call();
    return "ok";
  } catch (error) {
    return String(error);
  }
};
const steps = {
  start: async () => report("started", await desktop.voice.request("start")),
  end: async () => report("ended", await desktop.voice.request("end")),
  "voice-flood": async () => {
    let failed = 0;
    for (let i = 0; i < 600; ++i) {
      if ((await outcome(() => desktop.voice.request("start"))) !== "ok") ++failed;
      if ((await outcome(() => desktop.voice.request("end"))) !== "ok") ++failed;
    }
    report("voice-flood", { pairs: 600, failed });
  },
  "listen-limits": async () => {
    const long = await outcome(() => api.event.listen("x".repeat(3 * 1024 * 1024), () => {}));
    let ok = 0;
    let refused = null;
    for (let i = 0; i < 300; ++i) {
      const o = await outcome(() => api.event.listen("event-" + i, () => {}));
      if (o === "ok") ++ok;
      else if (refused === null) refused = o;
    }
    report("listen-limits", { long, ok, refused });
  },
};
(async function next() {
  let step = {};
  try {
    step = await (await fetch("/step", { cache: "no-store" })).json();
  } catch (error) {}
  try {
    if (step.do) await steps[step.do]();
  } catch (error) {
    report(step.do, { error: String(error) });
  }
  setTimeout(next, 100);
})();
</script></body></html>)";

// A voice overlay page that doesn't say it is ready until the test asks (until then every start
// waits for it, with a watchdog), and publishes a caption cut inside an emoji when asked.
constexpr std::string_view kSilentOverlayPage = R"(<!doctype html><html><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
report("overlay-page", true);
(async function next() {
  let step = {};
  try {
    step = await (await fetch("/overlay-step", { cache: "no-store" })).json();
  } catch (error) {}
  if (step.do === "ready") {
    await window.__ORVANTA__.core.invoke("voice_overlay_ready").then(
      () => report("overlay-ready", { ok: true }), (error) => report("overlay-ready", { error: String(error) }));
  }
  if (step.do === "caption") {
    try {
      await window.__ORVANTA__.core.invoke("voice_overlay_publish",
        { snapshot: { phase: "live", caption: { speaker: "agent", text: "cut \ud83d" } } });
      report("published", { ok: true });
    } catch (error) {
      report("published", { error: String(error) });
    }
  }
  setTimeout(next, 100);
})();
</script></body></html>)";

// The threads of a process (its Threads: line), or -1 once it has gone.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return -1;
}

// The pids control group folder the process is in (cgroup v1 or v2), where it can be written.
std::optional<std::filesystem::path> pids_group_of(pid_t pid) {
  std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(groups, line);) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    auto relative = std::filesystem::path(line.substr(second + 1)).relative_path();
    std::filesystem::path folder;
    if (("," + controllers + ",").find(",pids,") != std::string::npos)
      folder = std::filesystem::path("/sys/fs/cgroup/pids") / relative;
    else if (line.starts_with("0::"))
      folder = std::filesystem::path("/sys/fs/cgroup") / relative;
    else
      continue;
    if (!relative.empty() && ::access((folder / "pids.max").c_str(), W_OK) == 0) return folder;
  }
  return std::nullopt;
}

// Voice calls started and ended 600 times, and the panel moved 600 times, by the real program:
// each start waits for an overlay page that hasn't reported ready (a 20 s watchdog), each move
// saves the panel's place 300 ms later. The program keeps its threads within 16 of its idle
// count, also under a limit on its tasks, which it survives; the saves and a page's calls still
// work. The same run checks what a page may subscribe to and that a caption cut inside an emoji
// reaches the web app with U+FFFD in place of the lone half.
TEST_F(DesktopApp, FloodsOfVoiceCallsAndPanelMovesKeepTheThreadsBoundedUnderALimit) {
  service.set_default("/", html(std::string(kFloodPage)));
  service.set_default("/overlay/voice", html(std::string(kSilentOverlayPage)));
  service.set_default("/step", reply(200, "{}", 250ms));
  service.set_default("/overlay-step", reply(200, "{}", 250ms));
  bool limited = task_limits_available();
  auto started = spawn(ORV_ORVANTA_PATH, {}, app_env(), limited ? std::optional<std::uint32_t>(4096) : std::nullopt);
  ASSERT_TRUE(started) << started.error();
  app = std::move(*started);
  ASSERT_TRUE(report("page")) << "the app page did not report";
  auto step = [&](const std::string& name) { service.queue("/step", reply(200, Json{{"do", name}}.dump())); };
  auto answered = [&](const std::string& name, std::size_t n) {
    return eventually([&] { return reports(name).size() >= n; }, wait_limit());
  };

  // One call first, so that the panel and its page exist. Its page publishes a caption cut
  // inside an emoji: the web app gets it with U+FFFD in place of the lone half.
  step("start");
  ASSERT_TRUE(report("overlay-page")) << "the overlay page did not load";
  [&] {
    SCOPED_TRACE("a caption cut inside an emoji");
    service.queue("/overlay-step", reply(200, Json{{"do", "caption"}}.dump()));
    auto published = report("published");
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, Json({{"ok", true}}));
    auto caption = report("caption");
    ASSERT_TRUE(caption);
    EXPECT_EQ(*caption, Json({{"speaker", "agent"}, {"text", "cut \xEF\xBF\xBD"}}));
  }();
  step("end");
  ASSERT_TRUE(answered("ended", 1));
  // The program at rest.
  std::this_thread::sleep_for(3s);
  const int idle = threads_of(app->pid());
  ASSERT_GT(idle, 0);

  // A limit on the program's own tasks, well below what a thread per start or move would take
  // (WebKit's processes are moved out of its group, so that only the program's threads count,
  // with room for a web process WebKit may start meanwhile).
  std::optional<std::filesystem::path> group = limited ? pids_group_of(app->pid()) : std::nullopt;
  if (group) {
    auto parent_procs = group->parent_path() / "cgroup.procs";
    std::ifstream members(*group / "cgroup.procs");
    for (std::string pid; std::getline(members, pid);)
      if (!pid.empty() && std::stoi(pid) != app->pid()) std::ofstream(parent_procs) << pid << "\n";
    std::ifstream current(*group / "pids.current");
    int tasks = 0;
    current >> tasks;
    ASSERT_GT(tasks, 0);
    std::ofstream(*group / "pids.max") << (tasks + 64) << "\n";
  } else {
    std::fprintf(stderr, "no task limit can be set here: the floods run without one\n");
  }

  // The threads, sampled while the floods run.
  std::atomic<int> most{idle};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int n = threads_of(app->pid());
      if (n > most.load()) most.store(n);
      std::this_thread::sleep_for(10ms);
    }
  });

  [&] {
    SCOPED_TRACE("600 voice calls started and ended, each waiting for the page");
    step("voice-flood");
    // The wait ends early when the program does.
    ASSERT_TRUE(eventually([&] { return !reports("voice-flood").empty() || app->try_wait().has_value(); }, wait_limit()));
    ASSERT_FALSE(app->try_wait().has_value()) << "the program ended during the calls";
    auto flood = report("voice-flood");
    ASSERT_TRUE(flood) << "the page's 1200 calls were not all answered";
    EXPECT_EQ(*flood, Json({{"pairs", 600}, {"failed", 0}}));
  }();
  ASSERT_FALSE(app->try_wait().has_value()) << "the program ended";

  [&] {
    SCOPED_TRACE("600 panel moves");
    // The page ready, a start shows the panel (and waits for nothing: the watchdogs of the
    // flood find nothing to close).
    service.queue("/overlay-step", reply(200, Json{{"do", "ready"}}.dump()));
    auto ready = report("overlay-ready");
    ASSERT_TRUE(ready);
    ASSERT_EQ(*ready, Json({{"ok", true}}));
    step("start");
    ASSERT_TRUE(answered("started", 2));
    std::vector<std::string> panel;
    ASSERT_TRUE(eventually([&] { return !(panel = windows_named("^Orvanta voice$")).empty(); }, wait_limit()))
        << "the voice panel did not show";
    std::vector<std::string> moves;
    for (int i = 0; i < 600; ++i)
      for (std::string arg : {std::string("windowmove"), panel.front(), std::to_string(100 + (i % 60) * 10),
                              std::to_string(50 + (i % 30) * 5)})
        moves.push_back(std::move(arg));
    moves.insert(moves.end(), {"windowmove", "--sync", panel.front(), "400", "90"});
    ASSERT_TRUE(xdotool(moves)) << "xdotool could not move the panel";
    ASSERT_FALSE(app->try_wait().has_value()) << "the program ended during the moves";
    // The last place is saved, 300 ms after the last move.
    auto settings_file = root.path() / "home" / ".config" / "com.orvanta.desktop" / "settings.json";
    std::string saved;
    EXPECT_TRUE(eventually(
        [&] {
          std::ifstream in(settings_file);
          saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          auto parsed = parse_json(saved);
          if (!parsed || !parsed->is_object() || !parsed->contains("voicePositions")) return false;
          for (const auto& [monitor, point] : (*parsed)["voicePositions"].items())
            if (point.value("x", -1.0) == 400 && point.value("y", -1.0) == 90) return true;
          return false;
        },
        wait_limit(30s)))
        << "the panel's last place was not saved: " << saved;
  }();
  ASSERT_FALSE(app->try_wait().has_value()) << "the program ended during the floods";
  sampler.request_stop();
  sampler.join();
  RecordProperty("idle_threads", idle);
  RecordProperty("most_threads", most.load());
  EXPECT_LE(most.load() - idle, 16) << "idle " << idle << ", most " << most.load();

  [&] {
    SCOPED_TRACE("subscriptions past their bounds");
    step("listen-limits");
    auto limits = report("listen-limits");
    ASSERT_TRUE(limits);
    EXPECT_EQ((*limits)["long"], "Command plugin:event|listen: the argument event must be at most 1024 bytes long");
    // The page listens to "voice://state" already: 255 more make 256.
    EXPECT_EQ((*limits)["ok"], 255);
    EXPECT_EQ((*limits)["refused"],
              "Command plugin:event|listen: the argument event must be one of the 256 events the page listens to already");
  }();
  EXPECT_FALSE(app->try_wait().has_value()) << "the program ended";
  if (group) std::ofstream(*group / "pids.max") << "max\n";
}

}  // namespace
}  // namespace orv::test
