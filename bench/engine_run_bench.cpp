// The time an engine adds to one helper run, beside a bare posix_spawn + waitpid of the same
// fake helper with the same arguments (the floor), in alternated rounds of the same run:
//   BM_AgentDesktopRun  CliRunner, "permissions"
//   BM_CuaCall          cua_call of "list_apps" to a live daemon, and the engine's perform of it
#include <benchmark/benchmark.h>

#include "bare_process.h"
#include "engine/cua_driver_engine.h"
#include "engine/desktop_cli.h"
#include "fake_scenario.h"
#include "rounds.h"
#include "test_paths.h"

namespace {

using namespace orv::computer::engine;

// A fake cua-driver daemon shared by the cua benchmarks, in a scenario of its own.
struct Daemon {
  orv::test::FakeScenario scenario;
  CuaDriverEngine engine{orv::test::fixture_path("fake_cua_driver"), std::nullopt};
  std::expected<std::string, std::string> started = engine.start({});
};
CuaDriverEngine& daemon_engine() {
  static Daemon daemon;
  return daemon.engine;
}

// The running daemon's socket, or none after the benchmark was told why it can't run.
std::optional<std::string> daemon_socket(benchmark::State& state) {
  auto socket = daemon_engine().daemon_socket_if_alive();
  if (!socket) state.SkipWithError("the fake cua-driver daemon isn't running (are the test fixtures built?)");
  return socket;
}

// Microseconds per run in alternated rounds of 20 runs.
constexpr orv::bench::RoundsPlan kPlan{15, 20, 1e6};

void BM_AgentDesktopRun(benchmark::State& state) {
  std::string program = orv::test::fixture_path("fake_agent_desktop").string();
  CliRunner runner(program, std::nullopt);
  orv::bench::compare_in_rounds(
      state, kPlan,
      {orv::bench::timed("bare_spawn_us", [&] { return orv::bench::bare_run(program, {"permissions"}); }),
       orv::bench::timed("runner_us", [&] {
         Envelope e = runner.run(DesktopCliRequest{{"permissions"}, std::nullopt, std::nullopt, std::nullopt});
         return envelope_succeeded(e);
       })});
}
BENCHMARK(BM_AgentDesktopRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// cua_call of "list_apps" to a live daemon, and the engine's perform of it, beside a bare spawn
// of the same call.
void BM_CuaCall(benchmark::State& state) {
  auto socket = daemon_socket(state);
  if (!socket) return;
  std::string program = orv::test::fixture_path("fake_cua_driver").string();
  orv::Json args = orv::Json::object();
  CuaDriverEngine& engine = daemon_engine();
  orv::bench::compare_in_rounds(
      state, kPlan,
      {orv::bench::timed("bare_spawn_us",
                         [&] { return orv::bench::bare_run(program, {"call", "--socket", *socket, "list_apps"}); }),
       orv::bench::timed("cua_call_us",
                         [&] {
                           return cua_call(std::chrono::seconds(60), program, *socket, "list_apps", args, {})
                               .has_value();
                         }),
       orv::bench::timed("perform_us", [&] { return engine.perform("list_apps", args, {}).has_value(); })});
}
BENCHMARK(BM_CuaCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
