// The desktop program against a bare WebKitGTK window loading the same page, in the same run, on
// the same X server (Xvfb), both with WebKit's hardware acceleration off (as the program sets
// it), in rounds that alternate the two so that the machine's load falls on both alike:
//   first_paint_ms  spawn until the page's second animation frame after load (it reports it to
//                   the fake service)
//   pss_mib         the whole process tree's proportional set size (UI, web and network
//                   processes) with the window open, a few seconds after the first paint
//   idle_cpu_pct    the tree's processor time over 30 s with the window open and nothing happening,
//                   split by thread: the web and network processes (WebKit's own), the threads of
//                   the program's process that GLib, GTK and WebKit name, and those that carry the
//                   program's own name (its main thread and the threads it starts)
// Rounds come from the command line (--rounds=N, 5 unless told; which side goes first turns over
// from round to round). Each figure's minimum, median and maximum over the rounds, each side's
// counters prefixed "bare_" or "app_", and the ratios of the medians. The idle time of every
// thread of the last round is printed, by process and thread name.
// The program runs with the test's folders and against a fake service (the relay polls it).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "fake_clock.h"
#include "fake_service.h"
#include "orv/process.h"
#include "rounds.h"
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

// Nanoseconds on a processor so far of every thread of the tree, by (process, thread) id.
struct ThreadTime {
  std::string process;  // the process's name
  std::string thread;   // the thread's name
  bool in_root = false;
  double ns = 0;
};
std::map<std::pair<pid_t, pid_t>, ThreadTime> thread_times(pid_t root) {
  std::map<std::pair<pid_t, pid_t>, ThreadTime> out;
  for (pid_t pid : tree(root)) {
    std::string process = read_all("/proc/" + std::to_string(pid) + "/comm");
    if (!process.empty() && process.back() == '\n') process.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      pid_t tid = std::atoi(task.path().filename().c_str());
      std::string name = read_all(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      std::istringstream schedstat(read_all(task.path() / "schedstat"));
      double ns = 0;
      schedstat >> ns;
      out[{pid, tid}] = ThreadTime{process, name, pid == root, ns};
    }
  }
  return out;
}

struct Display {
  Display() {
    orv::ProcessOptions o;
    o.program = "/usr/bin/Xvfb";
    // -noreset: the server would start over whenever its last client goes, between rounds.
    o.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
    o.stderr_mode = orv::StdioMode::Null;
    auto started = orv::Child::spawn(o);
    if (!started) {
      std::fprintf(stderr, "the X server (Xvfb) didn't start: %s\n", started.error().c_str());
      std::exit(1);
    }
    xvfb = std::move(*started);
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

constexpr auto kSettle = 3s;
constexpr auto kIdle = 30s;

struct Round {
  double first_paint_ms = 0;
  double pss_mib = 0;
  double idle_pct = 0;
  double web_processes_pct = 0;  // WebKit's web and network processes
  double toolkit_threads_pct = 0;  // threads of the program's process named by GLib, GTK or WebKit
  double own_threads_pct = 0;  // threads of the program's process under its own name
  std::vector<std::pair<std::string, double>> threads;  // "process/thread" and its share, busiest first
};

std::optional<Round> run_window(orv::test::FakeService& service, bool application, std::string& error) {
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
    error = child.error();
    return std::nullopt;
  }
  auto end = [&] {
    (*child)->kill(SIGTERM);
    if (!orv::test::eventually([&] { return (*child)->try_wait().has_value(); }, 20s)) (*child)->kill_all(5s);
  };
  if (!service.wait_for("/painted", 1, 60s)) {
    error = "the page did not paint";
    end();
    return std::nullopt;
  }
  Round round;
  round.first_paint_ms = std::chrono::duration<double, std::milli>(service.requests("/painted").front().at - start).count();
  std::this_thread::sleep_for(kSettle);
  const pid_t root = (*child)->pid();
  round.pss_mib = pss_mib(root);
  auto before = thread_times(root);
  std::this_thread::sleep_for(kIdle);
  auto after = thread_times(root);
  const double window_ns = std::chrono::duration<double, std::nano>(kIdle).count();
  for (const auto& [key, t] : after) {
    auto was = before.find(key);
    double pct = (t.ns - (was != before.end() ? was->second.ns : 0)) / window_ns * 100.0;
    round.idle_pct += pct;
    if (!t.in_root) {
      round.web_processes_pct += pct;
    } else if (t.thread == t.process) {
      round.own_threads_pct += pct;
    } else {
      round.toolkit_threads_pct += pct;
    }
    round.threads.emplace_back(t.process + "/" + t.thread, pct);
  }
  std::sort(round.threads.begin(), round.threads.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  end();
  return round;
}

std::vector<double> figures(const std::vector<Round>& rounds, double Round::*field) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(r.*field);
  return v;
}

int g_rounds = 5;

void BM_WindowBesideBareWebView(benchmark::State& state) {
  orv::test::FakeService service;
  orv::test::ScriptedAnswer page = orv::test::reply(200, kPage);
  page.content_type = "text/html";
  service.set_default("/", page);
  service.set_default("/painted", orv::test::reply(204, ""));
  std::vector<Round> bare, app;
  for (auto _ : state) {
    for (int i = 0; i < g_rounds; ++i) {
      for (bool application : {i % 2 != 0, i % 2 == 0}) {
        std::string error;
        auto round = run_window(service, application, error);
        if (!round) {
          state.SkipWithError(error.c_str());
          return;
        }
        (application ? app : bare).push_back(std::move(*round));
      }
    }
  }
  const std::pair<const char*, double Round::*> fields[] = {
      {"first_paint_ms", &Round::first_paint_ms},       {"pss_mib", &Round::pss_mib},
      {"idle_cpu_pct", &Round::idle_pct},               {"idle_web_processes_pct", &Round::web_processes_pct},
      {"idle_toolkit_threads_pct", &Round::toolkit_threads_pct}, {"idle_own_threads_pct", &Round::own_threads_pct},
  };
  for (const auto& [name, field] : fields) {
    auto b = orv::bench::report(state, std::string("bare_") + name, figures(bare, field));
    auto a = orv::bench::report(state, std::string("app_") + name, figures(app, field));
    if (field == &Round::first_paint_ms || field == &Round::pss_mib || field == &Round::idle_pct)
      state.counters[std::string("ratio_") + name] = b.median > 0 ? a.median / b.median : 0;
  }
  for (const auto* side : {&bare, &app}) {
    std::fprintf(stderr, "%s, last round, idle %% of one processor per thread over %lld s:\n",
                 side == &bare ? "bare web view" : "application", static_cast<long long>(kIdle.count()));
    for (const auto& [name, pct] : side->back().threads)
      if (pct >= 0.005) std::fprintf(stderr, "  %-48s %7.3f\n", name.c_str(), pct);
  }
}
BENCHMARK(BM_WindowBesideBareWebView)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --rounds=N is this program's own; the rest goes to the benchmark library.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      g_rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
