// The desktop program against a bare WebKitGTK window loading the same page, in the same run, on
// the same X server (Xvfb):
//   first paint   spawn until the page's second animation frame after load (it reports it to
//                 the fake service), the benchmark's time
//   pss_mib       the whole process tree's proportional set size (UI, web and network
//                 processes) with the window open, a few seconds after the first paint
//   idle_cpu_pct  the tree's processor time over 5 s with the window open and nothing happening
// The program runs with the test's folders and against a fake service (the relay polls it).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "fake_clock.h"
#include "fake_service.h"
#include "orv/process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPage = R"(<!doctype html><html><body style="background:#222;color:#eee">
<h1>Orvanta</h1><p>A page of the service.</p><script>
addEventListener("load", () =>
  requestAnimationFrame(() => requestAnimationFrame(() => fetch("/painted", { method: "POST" }))));
</script></body></html>)";

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pid_t parent_of(pid_t pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || std::find(out.begin(), out.end(), pid) != out.end()) continue;
      if (std::find(out.begin(), out.end(), parent_of(pid)) != out.end()) {
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

double pss_mib(pid_t root) {
  double kib = 0;
  for (pid_t pid : tree(root)) {
    // The first line names the range; "Pss:   <n> kB" follows.
    std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Pss:")) kib += std::atof(line.c_str() + 4);
  }
  return kib / 1024.0;
}

double cpu_seconds(pid_t root) {
  double ticks = 0;
  for (pid_t pid : tree(root)) {
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    if (fields.size() > 12) ticks += std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Display {
  Display() {
    orv::ProcessOptions o;
    o.program = "/usr/bin/Xvfb";
    o.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    o.stderr_mode = orv::StdioMode::Null;
    xvfb = std::move(*orv::Child::spawn(o));
    std::string line;
    char c = 0;
    pollfd p{xvfb->stdout_fd(), POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(xvfb->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    name = ":" + line;
  }
  std::unique_ptr<orv::Child> xvfb;
  std::string name;
};

Display& display() {
  static Display d;
  return d;
}

void run_window(benchmark::State& state, bool application) {
  orv::test::FakeService service;
  orv::test::ScriptedAnswer page = orv::test::reply(200, kPage);
  page.content_type = "text/html";
  service.set_default("/", page);
  service.set_default("/painted", orv::test::reply(204, ""));
  double pss = 0;
  double idle = 0;
  for (auto _ : state) {
    orv::test::TempDir home;
    service.clear_requests();
    orv::ProcessOptions o;
    o.program = application ? ORV_ORVANTA_PATH : ORV_BARE_WEBVIEW_PATH;
    if (!application) o.args = {service.url() + "/"};
    o.env_set = {{"DISPLAY", display().name}, {"HOME", home.path().string()},
                 {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                 {"XDG_DATA_HOME", (home.path() / "data").string()},
                 {"XDG_STATE_HOME", (home.path() / "state").string()},
                 {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                 {"ORVANTA_URL", service.url()}, {"SHELL", "/bin/sh"}, {"NO_AT_BRIDGE", "1"}};
    o.env_unset = {"DBUS_SESSION_BUS_ADDRESS"};
    o.stdout_mode = orv::StdioMode::Null;
    o.stderr_mode = orv::StdioMode::Null;
    auto start = Clock::now();
    auto child = orv::Child::spawn(o);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    if (!service.wait_for("/painted", 1, 60s)) {
      state.SkipWithError("the page did not paint");
      return;
    }
    auto painted = service.requests("/painted").front().at;
    state.SetIterationTime(std::chrono::duration<double>(painted - start).count());
    std::this_thread::sleep_for(3s);
    pss += pss_mib((*child)->pid());
    double before = cpu_seconds((*child)->pid());
    std::this_thread::sleep_for(5s);
    idle += (cpu_seconds((*child)->pid()) - before) / 5.0 * 100.0;
    (*child)->kill(SIGTERM);
    orv::test::eventually([&] { return (*child)->try_wait().has_value(); }, 20s);
  }
  state.counters["pss_mib"] = pss / static_cast<double>(state.iterations());
  state.counters["idle_cpu_pct"] = idle / static_cast<double>(state.iterations());
}

void BM_BareWebView(benchmark::State& state) { run_window(state, false); }
void BM_Application(benchmark::State& state) { run_window(state, true); }
BENCHMARK(BM_BareWebView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Application)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
