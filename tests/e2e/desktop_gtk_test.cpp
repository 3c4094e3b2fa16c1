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

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_service.h"
#include "orv/json.h"
#include "orv/process.h"
#include "process_probe.h"
#include "temp_dir.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine running a sanitizer build starts WebKit slowly.
constexpr auto kStartWait = 150s;
constexpr auto kQuitWait = 30s;

// The app page: it subscribes to an event, asks for the computer's status, and puts two frames
// in the page that try the platform's API themselves: one of the app's origin, one of another.
std::string app_page(int port) {
  return R"(<!doctype html><html><head><title>app</title></head><body><script>
const report = (name, value) =>
  fetch("/report", { method: "POST", body: JSON.stringify({ name, value }) });
(async () => {
  try {
    await window.__ORVANTA__.event.listen("computer://status", () => {});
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
  }

  std::expected<std::unique_ptr<Child>, std::string> spawn(const std::string& program, std::vector<std::string> args,
                                                           std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env_set = std::move(env);
    o.env_set.emplace_back("ORV_TEST_MARK", marker.substr(marker.find('=') + 1));
    o.env_unset_prefixes = {"ORVANTA_", "AGENT_", "CUA_", "HARNESS_", "WAYLAND_"};
    o.stderr_mode = StdioMode::Null;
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

  // The report of that name from the pages, once it came.
  std::optional<Json> report(const std::string& name, std::chrono::milliseconds timeout = kStartWait) {
    std::optional<Json> found;
    eventually(
        [&] {
          for (const auto& r : service.requests("/report")) {
            auto body = parse_json(r.body);
            if (body && body->is_object() && body->value("name", "") == name) {
              found = (*body)["value"];
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  std::optional<int> wait_exit(Child& child, std::chrono::milliseconds timeout) {
    std::optional<int> status;
    eventually([&] { return (status = child.try_wait()).has_value(); }, timeout);
    return status;
  }

  std::string marker = unique_marker("desktop-gtk");
  TempDir root;
  FakeService service;
  std::unique_ptr<Child> xvfb;
  std::unique_ptr<Child> bus;
  std::unique_ptr<Child> app;
  std::string display;
  std::string bus_address;
};

TEST_F(DesktopApp, ShowsTheServicePageAndAnswersOnlyItsTopFrame) {
  app = start_app();
  ASSERT_TRUE(app);

  auto listened = report("listen");
  ASSERT_TRUE(listened) << "the app page did not report";
  EXPECT_EQ(*listened, Json({{"ok", true}}));
  // The command reaches the application's own handler (whatever it answers, the gate let it by).
  auto status = report("status");
  ASSERT_TRUE(status);
  if (status->contains("error")) {
    EXPECT_EQ((*status)["error"].get<std::string>().find("not allowed"), std::string::npos) << *status;
  }

  // A frame inside the app page can't call, whether it is of the app's origin or another one.
  auto same = report("same");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, Json({{"error", "Command computer_status can only be called from the page's top frame"}}));
  auto cross = report("cross");
  ASSERT_TRUE(cross);
  EXPECT_EQ(*cross, Json({{"error", "Command computer_status not allowed by ACL"}}));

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
  app = start_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(report("listen"));

  // A second launch hands its link to the running instance and ends at once.
  auto second = start_app({"orvanta://open?path=/"});
  ASSERT_TRUE(second);
  auto second_exit = wait_exit(*second, kStartWait);
  ASSERT_TRUE(second_exit);
  EXPECT_TRUE(WIFEXITED(*second_exit) && WEXITSTATUS(*second_exit) == 0) << *second_exit;
  EXPECT_FALSE(app->try_wait().has_value());

  // The session's end asks the application to quit: it exits 0 and its web processes go too.
  app->kill(SIGTERM);
  auto status = wait_exit(*app, kQuitWait);
  ASSERT_TRUE(status) << "the application did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Xvfb and the bus carry the marker too; what is left must be only theirs.
  std::vector<std::string> left;
  EXPECT_TRUE(eventually(
      [&] {
        left.clear();
        for (pid_t pid : processes_marked(marker))
          if (!descends_from(pid, xvfb->pid()) && !descends_from(pid, bus->pid())) left.push_back(program_of(pid));
        return left.empty();
      },
      kQuitWait))
      << "still running: " << fmt::format("{}", fmt::join(left, ", "));
}

}  // namespace
}  // namespace orv::test
