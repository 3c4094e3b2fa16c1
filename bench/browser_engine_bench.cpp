// A browser_page read on a warm browser (Chromium and agent-browser running, the page open):
// the whole step beside the helper's own time inside it. The rest is the engine's overhead:
// the port proof, the identity checks around the run, the state folder and its files.
//   helper_ms    the agent-browser run (spawn to exit): the floor
//   step_ms      the whole step, that run included
//   ratio        step / helper (medians)
// Per step, in rounds of 4 steps: each figure's minimum, median and maximum over the rounds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "engine/browser/agent_browser_engine.h"
#include "engine/browser/browser_candidates.h"
#include "real_browser.h"
#include "rounds.h"

namespace {

using namespace orv::computer;
using namespace orv::computer::engine;
using Clock = std::chrono::steady_clock;

// The real runner, timing each run.
class TimedCli final : public BrowserCliRunner {
 public:
  std::expected<BrowserCliOutput, BrowserCliFailure> run(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const BrowserCliCall& call) override {
    auto start = Clock::now();
    auto out = inner_.run(program, args, call);
    spent += Clock::now() - start;
    return out;
  }
  Clock::duration spent{};

 private:
  SystemBrowserCli inner_;
};

void read_on_warm_browser(benchmark::State& state, const char* view) {
  orv::test::BrowserTestHome home;
  orv::test::TestPages pages;
  auto cli = std::make_shared<TimedCli>();
  AgentBrowserSetup s;
  s.state_dir = home.state();
  s.agent_browser_path = orv::test::agent_browser_program();
  for (const auto& c : browser_candidate_paths())
    if (std::filesystem::is_regular_file(c)) {
      s.browser_path = c;
      break;
    }
  s.host = std::make_shared<SystemBrowserHost>();
  s.cli = cli;
  s.clock = orv::system_clock();
  s.extra_browser_args = orv::test::headless_browser_args();
  AgentBrowserEngine engine(std::move(s));
  ToolOutput opened = engine.browser_input_step({{"op", "act"}, {"action", "navigate"}, {"url", pages.url()}}, nullptr, {});
  if (opened.failed) {
    state.SkipWithError(opened.text.c_str());
    engine.stop();
    return;
  }
  orv::Json args = {{"op", "read"}, {"view", view}};
  for (int i = 0; i < 3; ++i) (void)engine.browser_input_step(args, nullptr, {});  // warm
  constexpr int kRounds = 10;
  constexpr int kPerRound = 4;
  auto ms_per_step = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / kPerRound; };
  std::vector<double> helper_ms, step_ms;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      cli->spent = {};
      auto start = Clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        ToolOutput out = engine.browser_input_step(args, nullptr, {});
        if (out.failed) {
          state.SkipWithError(out.text.c_str());
          engine.stop();
          return;
        }
      }
      step_ms.push_back(ms_per_step(Clock::now() - start));
      helper_ms.push_back(ms_per_step(cli->spent));
    }
  }
  orv::bench::report_against_floor(state, "step_ms", step_ms, "helper_ms", helper_ms);
  engine.stop();
}

void BM_WarmSnapshotRead(benchmark::State& state) { read_on_warm_browser(state, "snapshot"); }
BENCHMARK(BM_WarmSnapshotRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WarmTabsRead(benchmark::State& state) { read_on_warm_browser(state, "tabs"); }
BENCHMARK(BM_WarmTabsRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
