// What a command's start costs with the command supervisor and without it, on programs that do
// nothing, so that the difference is the supervisor's own:
//   BM_RunProcess   /bin/true through run_process, alone (the floor) and supervised
//   BM_RunCommand   "true" through the terminal runner (/bin/sh -lc), as a run_command step runs
//                   it, alone (the floor) and supervised
// Wall time per run (microseconds) in alternated rounds of 20 runs, each side's minimum, median
// and maximum and the ratio of the medians. Each benchmark is bounded to about 25 s of rounds,
// the whole program to about a minute.
// The supervisor is looked for beside the running program: this benchmark is built into the
// build folder, where orvanta-supervisor is.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "common/thread_group.h"
#include "orv/process.h"
#include "rounds.h"
#include "tools/terminal.h"

namespace {

using orv::bench::RoundsPlan;

constexpr RoundsPlan kPlan{15, 20, 1e6, std::chrono::seconds(25)};

orv::bench::Side process_side(const char* name, bool supervised) {
  orv::ProcessOptions o;
  o.program = "/bin/true";
  o.supervised = supervised;
  return orv::bench::timed(name, [o] {
    auto r = orv::run_process(o);
    return r && r->exit_code == 0;
  });
}

void BM_RunProcess(benchmark::State& state) {
  if (!orv::supervisor_program()) {
    state.SkipWithError("orvanta-supervisor is not beside this program");
    return;
  }
  orv::bench::compare_in_rounds(state, kPlan,
                                {process_side("alone_us", false), process_side("supervised_us", true)});
}
BENCHMARK(BM_RunProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunCommand(benchmark::State& state) {
  if (!orv::supervisor_program()) {
    state.SkipWithError("orvanta-supervisor is not beside this program");
    return;
  }
  ::setenv("SHELL", "/bin/sh", 1);
  orv::ThreadGroup background;
  const orv::computer::RunCommandArgs args{"true", std::string("/tmp"), std::nullopt};
  auto side = [&](const char* name, bool supervised) {
    orv::computer::tools::TerminalLimits limits;
    limits.supervised = supervised;
    return orv::bench::timed(name, [&background, &args, limits] {
      return !orv::computer::tools::run_command(args, {}, background, limits).failed;
    });
  };
  orv::bench::compare_in_rounds(state, kPlan, {side("alone_us", false), side("supervised_us", true)});
}
BENCHMARK(BM_RunCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
