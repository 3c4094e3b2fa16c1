// The X11 agent-desktop helper against the floors of bench/tools/x_floor.cpp and atspi_floor.cpp,
// in the same run, on one X server (Xvfb, 1600x1000) with a window manager, a session bus and two
// of the project's GTK test windows, one with 600 more buttons and one with 6,000:
//   screenshot  "screenshot --screen 0 PATH" against connect + XShmGetImage + libpng's fast encode
//   snapshot    "snapshot --window-id ID" against a bare reader of the same window over AT-SPI's
//               D-Bus protocol asking the same questions of the same nodes
//   find        "find --window-id ID --name N" (every node read) and "--role AXButton --limit 50"
//               (stops at the 51st match) against the same bare reader asking what the helper's
//               find asks and stopping where it stops
//   click       "--headed mouse-click --xy=X,Y" against connect + the same XTest events
//   key         "--headed press shift --force" against connect + the same XTest events
//   type        "--headed type REF --stdin" of 3,000 characters into a third window's GTK entry,
//               against connect + the same XTest key events; each side timed from its start
//               until it has ended and the entry holds the whole text (the window reports it),
//               the entry emptied before each round (untimed). Fewer rounds: each takes seconds.
// Each pair keeps its refs in a session of its own, as one read repeated would (a session that
// also holds the 6,000 refs of another read costs each run some 20 ms more to read and write).
// Each pair runs in turns (floor, helper, floor, ...) so that the machine's load falls on both
// alike; the minimum, median and maximum of each side are printed with the ratio of the medians
// and the limit it is held to. Before timing, the helper's answers are checked against the
// floor's (the same node count; the same number of matches).
//
//   agent_desktop_bench [--rounds N]   (default 11; run under "taskset -c 0,1" for two processors)
#include <X11/keysym.h>
#include <atspi/atspi-constants.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orv/process.h"
#include "temp_dir.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;
using agent_desktop::test::Json;
using agent_desktop::test::XSession;

struct Timed {
  double ms = 0;
  std::string out;
  bool ok = false;
};

Timed run(const XSession& session, const std::string& program, std::vector<std::string> args,
          std::optional<std::string> input = std::nullopt) {
  orv::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.stdin_data = std::move(input);
  o.env_set = session.env();
  o.env_set.emplace_back("ORV_TEST_MARK", session.marker().substr(session.marker().find('=') + 1));
  o.env_unset_prefixes = {"WAYLAND_", "AT_SPI_", "XDG_SESSION_TYPE", "AGENT_"};
  o.timeout = 60s;
  auto start = std::chrono::steady_clock::now();
  auto r = orv::run_process(o);
  Timed t;
  t.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  t.ok = r && r->success();
  if (r) t.out = r->out;
  return t;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

struct Pair {
  std::string name;
  double limit;
  std::string floor_program;
  std::vector<std::string> floor;
  std::vector<std::string> helper;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

  agent_desktop::test::SessionOptions options;
  options.screen = "1600x1000x24";
  XSession session(options);
  if (!session.ready()) {
    std::fprintf(stderr, "agent_desktop_bench: %s\n", session.failure().c_str());
    return 1;
  }
  const std::string title = "Orvanta Bench Window";
  const std::string big_title = "Orvanta Big Bench Window";
  auto window = session.open_window({"--title", title, "--controls", "600", "--at", "40,40"});
  auto big = session.open_window({"--title", big_title, "--controls", "6000", "--at", "700,40"}, {}, 120s);
  if (!window || !big) {
    std::fprintf(stderr, "agent_desktop_bench: a test window didn't open\n");
    return 1;
  }
  auto listed = session.run({"list-windows"});
  if (!listed.ok()) {
    std::fprintf(stderr, "agent_desktop_bench: the helper can't list the windows: %s\n", listed.out.c_str());
    return 1;
  }
  Json b;
  for (const auto& w : listed.data())
    if (w.value("id", "") == window->ref()) b = w["bounds"];
  if (!b.is_object()) {
    std::fprintf(stderr, "agent_desktop_bench: the window isn't listed\n");
    return 1;
  }
  // An inert spot: the window's colour block, below its title bar.
  const int x = b["x"].get<int>() + b["width"].get<int>() / 2;
  const int y = b["y"].get<int>() + 60;
  orv::test::TempDir dir;
  const std::string floor_shot = (dir.path() / "floor.png").string();
  const std::string helper_shot = (dir.path() / "helper.png").string();
  const std::string helper = agent_desktop::test::helper_path().string();
  const std::string floor = AGENT_DESKTOP_FLOOR;
  const std::string reader = AGENT_DESKTOP_ATSPI_FLOOR;
  const std::string pid = std::to_string(window->child().pid());
  const std::string big_pid = std::to_string(big->child().pid());
  const std::string point = std::to_string(x) + "," + std::to_string(y);
  const std::string button = std::to_string(ATSPI_ROLE_PUSH_BUTTON);

  const Pair pairs[] = {
      {"screenshot 1600x1000", 1.2, floor, {"shot", "0", "0", "1600", "1000", floor_shot},
       {"screenshot", "--screen", "0", helper_shot}},
      {"snapshot, 600 controls", 1.2, reader, {"snapshot", pid, title},
       {"snapshot", "--window-id", window->ref(), "--session", "snapshot-600"}},
      {"snapshot, 6000 controls", 1.2, reader, {"snapshot", big_pid, big_title},
       {"snapshot", "--window-id", big->ref(), "--session", "snapshot-6000"}},
      {"find name, 600", 1.2, reader, {"find", pid, title, "--name", "Control 300"},
       {"find", "--window-id", window->ref(), "--name", "Control 300", "--session", "find-600"}},
      {"find name, 6000", 1.2, reader, {"find", big_pid, big_title, "--name", "Control 3000"},
       {"find", "--window-id", big->ref(), "--name", "Control 3000", "--session", "find-6000"}},
      {"find role, 50 of 6000", 1.2, reader, {"find", big_pid, big_title, "--role", button, "--limit", "50"},
       {"find", "--window-id", big->ref(), "--role", "AXButton", "--limit", "50", "--session", "find-50"}},
      {"click", 1.5, floor, {"click", std::to_string(x), std::to_string(y)},
       {"--headed", "mouse-click", "--xy=" + point, "--button", "left", "--count", "1"}},
      {"key", 1.5, floor, {"key", std::to_string(XK_Shift_L)}, {"--headed", "press", "shift", "--force"}},
  };

  // The helper reads what the floor reads: the same nodes, the same matches.
  bool same = true;
  for (const auto& p : pairs) {
    if (p.floor_program != reader) continue;
    Timed f = run(session, p.floor_program, p.floor);
    Timed h = run(session, helper, p.helper);
    auto reply = Json::parse(h.out, nullptr, false);
    std::string helper_says;
    if (reply.is_object() && reply.value("ok", false)) {
      const Json& d = reply["data"];
      if (d.contains("node_count"))
        helper_says = std::to_string(d["node_count"].get<int>()) + (d.value("truncated", false) ? " (truncated)" : "");
      else
        helper_says = std::to_string(d["matches"].size()) + (d.value("truncated", false) ? " and more" : "");
    } else {
      helper_says = "failed: " + h.out.substr(0, 200);
    }
    std::printf("%-24s floor reads %s, helper %s\n", p.name.c_str(), trim(f.out).c_str(), helper_says.c_str());
    same = same && f.ok && trim(f.out) == helper_says;
  }
  if (!same) std::printf("the helper and the floor don't read the same\n");

  std::printf("%-24s %24s %24s %7s %6s\n", "", "floor min/med/max (ms)", "helper min/med/max (ms)", "ratio", "limit");
  bool all_ok = same;
  bool within = true;
  for (const auto& p : pairs) {
    std::vector<double> floor_ms, helper_ms;
    bool ok = true;
    // One untimed round first: caches, the accessibility bus.
    ok = run(session, p.floor_program, p.floor).ok && ok;
    ok = run(session, helper, p.helper).ok && ok;
    for (int round = 0; round < rounds; ++round) {
      Timed f = run(session, p.floor_program, p.floor);
      Timed h = run(session, helper, p.helper);
      floor_ms.push_back(f.ms);
      helper_ms.push_back(h.ms);
      ok = ok && f.ok && h.ok;
      (void)window->events("ready");  // keep the windows' reports from filling their pipes
      (void)big->events("ready");
    }
    Spread f = spread(floor_ms), h = spread(helper_ms);
    const double ratio = h.median / f.median;
    std::printf("%-24s %7.1f %7.1f %8.1f %7.1f %7.1f %8.1f %7.2f %6.2f%s\n", p.name.c_str(), f.min, f.median, f.max,
                h.min, h.median, h.max, ratio, p.limit, ok ? "" : "  (a run failed)");
    std::fflush(stdout);
    all_ok = all_ok && ok;
    within = within && ratio <= p.limit;
  }
  // Typing by keys, until the entry holds the text.
  {
    const std::string text = agent_desktop::test::long_text(3000);
    auto typing = session.open_window({"--title", "Orvanta Typing Bench Window", "--at", "1100,300"});
    Timed found;
    if (typing)
      found = run(session, helper,
                  {"find", "--window-id", typing->ref(), "--role", "AXTextField", "--name", "Name", "--session", "typing"});
    auto reply = Json::parse(found.out, nullptr, false);
    if (!reply.is_object() || !reply.value("ok", false) || reply["data"]["matches"].empty()) {
      std::fprintf(stderr, "agent_desktop_bench: the typing window's entry wasn't found: %s\n", found.out.c_str());
      return 1;
    }
    const std::string entry = reply["data"]["matches"][0]["ref_id"];
    // The entry emptied and given the focus, its window in front (untimed).
    auto empty_entry = [&] {
      bool ok = run(session, helper, {"press", "shift", "--window-id", typing->ref()}).ok;
      ok = run(session, helper, {"click", entry, "--session", "typing"}).ok && ok;
      ok = run(session, helper, {"press", "cmd+a", "--window-id", typing->ref()}).ok && ok;
      ok = run(session, helper, {"press", "delete", "--window-id", typing->ref()}).ok && ok;
      typing->forget();
      return ok;
    };
    // One side's round: from its start until it has ended and the window reports the whole text.
    auto type_round = [&](const std::string& program, const std::vector<std::string>& args, double& ms) {
      if (!empty_entry()) return false;
      const auto start = std::chrono::steady_clock::now();
      Timed sent;
      std::thread sender([&] { sent = run(session, program, args, text); });
      auto held = typing->wait_event("entry", 60s, [&](const Json& e) {
        return e.value("name", "") == "Name" && e.value("text", "").size() == text.size();
      });
      sender.join();
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      return sent.ok && held && (*held)["text"] == text;
    };
    const std::vector<std::string> floor_args = {"type"};
    const std::vector<std::string> helper_args = {"--headed", "type", entry, "--stdin", "--session", "typing"};
    std::vector<double> floor_ms, helper_ms;
    bool ok = true;
    const int typing_rounds = std::min(rounds, 5);
    for (int round = 0; round < typing_rounds; ++round) {
      double f = 0, h = 0;
      ok = type_round(floor, floor_args, f) && ok;
      ok = type_round(helper, helper_args, h) && ok;
      floor_ms.push_back(f);
      helper_ms.push_back(h);
    }
    Spread f = spread(floor_ms), h = spread(helper_ms);
    const double ratio = h.median / f.median;
    constexpr double kTypingLimit = 1.2;
    std::printf("%-24s %7.1f %7.1f %8.1f %7.1f %7.1f %8.1f %7.2f %6.2f%s\n", "type 3000 by keys", f.min, f.median,
                f.max, h.min, h.median, h.max, ratio, kTypingLimit, ok ? "" : "  (a run failed)");
    all_ok = all_ok && ok;
    within = within && ratio <= kTypingLimit;
  }
  std::printf("%s\n", within ? "all ratios within their limits" : "a ratio is over its limit");
  return all_ok ? 0 : 1;
}
