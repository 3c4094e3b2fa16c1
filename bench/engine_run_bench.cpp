// The time an engine adds to one helper run, beside a bare posix_spawn + waitpid of the same
// fake helper with the same arguments.
//   BM_BareSpawn/agent_desktop   vs  BM_AgentDesktopRun   (CliRunner, "permissions")
//   BM_BareSpawn/cua_call        vs  BM_CuaCall           (cua_call of "list_apps" to a live daemon)
#include <benchmark/benchmark.h>

#include "bare_process.h"
#include "engine/cua_driver_engine.h"
#include "engine/desktop_cli.h"
#include "fake_scenario.h"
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

void BM_BareSpawn_AgentDesktop(benchmark::State& state) {
  std::string program = orv::test::fixture_path("fake_agent_desktop").string();
  for (auto _ : state) orv::bench::bare_run(program, {"permissions"});
}
BENCHMARK(BM_BareSpawn_AgentDesktop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AgentDesktopRun(benchmark::State& state) {
  CliRunner runner(orv::test::fixture_path("fake_agent_desktop"), std::nullopt);
  for (auto _ : state) {
    Envelope e = runner.run(DesktopCliRequest{{"permissions"}, std::nullopt, std::nullopt, std::nullopt});
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_AgentDesktopRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawn_CuaCall(benchmark::State& state) {
  std::string program = orv::test::fixture_path("fake_cua_driver").string();
  auto socket = daemon_socket(state);
  if (!socket) return;
  for (auto _ : state) orv::bench::bare_run(program, {"call", "--socket", *socket, "list_apps"});
}
BENCHMARK(BM_BareSpawn_CuaCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CuaCall(benchmark::State& state) {
  auto socket = daemon_socket(state);
  if (!socket) return;
  auto program = orv::test::fixture_path("fake_cua_driver");
  orv::Json args = orv::Json::object();
  for (auto _ : state) {
    auto r = cua_call(std::chrono::seconds(60), program, *socket, "list_apps", args, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CuaCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CuaPerform(benchmark::State& state) {
  if (!daemon_socket(state)) return;
  CuaDriverEngine& engine = daemon_engine();
  orv::Json args = orv::Json::object();
  for (auto _ : state) {
    auto r = engine.perform("list_apps", args, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CuaPerform)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
