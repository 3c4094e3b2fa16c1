// What a command's start costs with the command supervisor and without it, on programs that do
// nothing, so that the difference is the supervisor's own:
//   BM_RunProcess/0 (alone)   vs  BM_RunProcess/1 (supervised)   /bin/true through run_process
//   BM_RunCommand/0 (alone)   vs  BM_RunCommand/1 (supervised)   "true" through the terminal
//                                                                 runner (/bin/sh -lc), as a
//                                                                 run_command step runs it
// The supervisor is looked for beside the running program: this benchmark is built into the
// build folder, where orvanta-supervisor is.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "common/thread_group.h"
#include "orv/process.h"
#include "tools/terminal.h"

namespace {

void BM_RunProcess(benchmark::State& state) {
  if (!orv::supervisor_program()) state.SkipWithError("orvanta-supervisor is not beside this program");
  orv::ProcessOptions o;
  o.program = "/bin/true";
  o.supervised = state.range(0) != 0;
  for (auto _ : state) {
    auto r = orv::run_process(o);
    if (!r || r->exit_code != 0) state.SkipWithError("the run failed");
  }
}
BENCHMARK(BM_RunProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RunCommand(benchmark::State& state) {
  if (!orv::supervisor_program()) state.SkipWithError("orvanta-supervisor is not beside this program");
  ::setenv("SHELL", "/bin/sh", 1);
  orv::computer::tools::TerminalLimits limits;
  limits.supervised = state.range(0) != 0;
  orv::ThreadGroup background;
  orv::computer::RunCommandArgs args{"true", std::string("/tmp"), std::nullopt};
  for (auto _ : state) {
    auto out = orv::computer::tools::run_command(args, {}, background, limits);
    if (out.failed) state.SkipWithError(out.text.c_str());
  }
}
BENCHMARK(BM_RunCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
