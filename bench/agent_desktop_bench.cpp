// The X11 agent-desktop helper against the floors of bench/tools/x_floor.cpp and atspi_floor.cpp,
// in the same run, on
// one X server (Xvfb, 1600x1000) with a window manager, a session bus and the project's GTK test
// window with 600 more buttons:
//   screenshot  "screenshot --screen 0 PATH" against connect + XShmGetImage + libpng's fast encode
//   snapshot    "snapshot --window-id ID" against a bare libatspi walk of the same window
//   click       "--headed mouse-click --xy=X,Y" against connect + the same XTest events
//   key         "--headed press shift --force" against connect + the same XTest events
// Each pair runs in turns (floor, helper, floor, ...) so that the machine's load falls on both
// alike; the medians and their ratio are printed with the limit each ratio is held to.
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "orv/process.h"
#include "temp_dir.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;
using agent_desktop::test::Env;
using agent_desktop::test::Json;
using agent_desktop::test::XSession;

constexpr int kRounds = 15;

double run_ms(const XSession& session, const std::string& program, std::vector<std::string> args, bool& ok) {
  orv::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env_set = session.env();
  o.env_set.emplace_back("ORV_TEST_MARK", session.marker().substr(session.marker().find('=') + 1));
  o.env_unset_prefixes = {"WAYLAND_", "AT_SPI_", "XDG_SESSION_TYPE", "AGENT_"};
  o.timeout = 60s;
  auto start = std::chrono::steady_clock::now();
  auto r = orv::run_process(o);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ok = ok && r && r->success();
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Pair {
  const char* name;
  double limit;
  std::string floor_program;
  std::vector<std::string> floor;
  std::vector<std::string> helper;
};

}  // namespace

int main() {
  agent_desktop::test::SessionOptions options;
  options.screen = "1600x1000x24";
  XSession session(options);
  if (!session.ready()) {
    std::fprintf(stderr, "agent_desktop_bench: %s\n", session.failure().c_str());
    return 1;
  }
  const std::string title = "Orvanta Bench Window";
  auto window = session.open_window({"--title", title, "--controls", "600", "--at", "40,40"});
  if (!window) {
    std::fprintf(stderr, "agent_desktop_bench: the test window didn't open\n");
    return 1;
  }
  auto snap = session.run({"snapshot", "--window-id", window->ref(), "--session", "bench"});
  auto listed = session.run({"list-windows"});
  if (!snap.ok() || !listed.ok()) {
    std::fprintf(stderr, "agent_desktop_bench: the helper can't read the window: %s\n", snap.out.c_str());
    return 1;
  }
  const Json& b = listed.data()[0]["bounds"];
  // An inert spot: the window's colour block, below its title bar.
  const int x = b["x"].get<int>() + b["width"].get<int>() / 2;
  const int y = b["y"].get<int>() + 60;
  orv::test::TempDir dir;
  const std::string floor_shot = (dir.path() / "floor.png").string();
  const std::string helper_shot = (dir.path() / "helper.png").string();
  const std::string helper = agent_desktop::test::helper_path().string();
  const std::string floor = AGENT_DESKTOP_FLOOR;
  const std::string walk = AGENT_DESKTOP_ATSPI_FLOOR;
  const std::string pid = std::to_string(window->child().pid());
  const std::string point = std::to_string(x) + "," + std::to_string(y);

  const Pair pairs[] = {
      {"screenshot 1600x1000", 1.2, floor, {"shot", "0", "0", "1600", "1000", floor_shot},
       {"screenshot", "--screen", "0", helper_shot}},
      {"snapshot, 600 controls", 1.5, walk, {pid, title},
       {"snapshot", "--window-id", window->ref(), "--session", "bench"}},
      {"click", 1.5, floor, {"click", std::to_string(x), std::to_string(y)},
       {"--headed", "mouse-click", "--xy=" + point, "--button", "left", "--count", "1"}},
      {"key", 1.5, floor, {"key", std::to_string(XK_Shift_L)}, {"--headed", "press", "shift", "--force"}},
  };
  std::printf("%-24s %12s %12s %8s %8s\n", "", "floor (ms)", "helper (ms)", "ratio", "limit");
  bool all_ok = true;
  bool within = true;
  for (const auto& p : pairs) {
    std::vector<double> floor_ms, helper_ms;
    bool ok = true;
    // One untimed round first: caches, the accessibility bus.
    run_ms(session, p.floor_program, p.floor, ok);
    run_ms(session, helper, p.helper, ok);
    for (int round = 0; round < kRounds; ++round) {
      floor_ms.push_back(run_ms(session, p.floor_program, p.floor, ok));
      helper_ms.push_back(run_ms(session, helper, p.helper, ok));
      (void)window->events("ready");  // keep the window's reports from filling its pipe
    }
    double f = median(floor_ms), h = median(helper_ms);
    std::printf("%-24s %12.1f %12.1f %8.2f %8.2f%s\n", p.name, f, h, h / f, p.limit, ok ? "" : "  (a run failed)");
    all_ok = all_ok && ok;
    within = within && h / f <= p.limit;
  }
  std::printf("snapshot nodes: %s\n", std::to_string(snap.data().value("node_count", 0)).c_str());
  std::printf("%s\n", within ? "all ratios within their limits" : "a ratio is over its limit");
  return all_ok ? 0 : 1;
}
