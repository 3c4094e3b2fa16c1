// Start-up of our own: run() to the relay's start on the headless backend, its parts, and one
// settings save (serialise, write, flush, rename). Each figure in rounds, its minimum, median and
// maximum; the context built on its own thread stands beside an empty thread of the same stack
// (its floor, alternated with it). The rest has no floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_service.h"
#include "orv/app/context.h"
#include "orv/log.h"
#include "platform/headless/headless_app.h"
#include "rounds.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "startup/run.h"
#include "startup/setup.h"
#include "temp_dir.h"

namespace {

using namespace orv;

using orv::bench::timed;

// A headless application in a folder of its own.
struct FreshApp {
  static platform::headless::HeadlessOptions options_in(const std::filesystem::path& root) {
    platform::headless::HeadlessOptions options;
    options.root = root;
    return options;
  }
  test::TempDir root;
  platform::headless::HeadlessApp app{options_in(root.path())};
};

// From run_app's call to the relay handle being set in Shell (setup has then started the relay).
void BM_RunToRelayStart(benchmark::State& state) {
  set_log_stdout(false);
  test::FakeService service;
  ::setenv("ORVANTA_URL", service.url().c_str(), 1);
  auto runs = [](int n) {
    double seconds = 0;
    for (int i = 0; i < n; ++i) {
      FreshApp fresh;
      platform::headless::HeadlessApp& app = fresh.app;
      auto begin = std::chrono::steady_clock::now();
      std::jthread main([&] { (void)app::run_app(app); });
      while (true) {
        auto shell = app.try_state<app::Shell>();
        if (shell && shell->relay() != nullptr) break;
        std::this_thread::yield();
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      app.request_exit(0);
      main.join();
    }
    return seconds;
  };
  orv::bench::compare_in_rounds(state, {10, 2, 1e3}, {{"run_to_relay_ms", runs}});
  ::unsetenv("ORVANTA_URL");
}
BENCHMARK(BM_RunToRelayStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The setup hook alone (app URL, settings, Shell, capabilities, engines, name, relay start), on an
// application prepared as run_app prepares it (facilities registered, context and application
// built), outside the timing.
void BM_SetupHook(benchmark::State& state) {
  set_log_stdout(false);
  test::FakeService service;
  ::setenv("ORVANTA_URL", service.url().c_str(), 1);
  auto runs = [](int n) -> double {
    double seconds = 0;
    for (int i = 0; i < n; ++i) {
      FreshApp fresh;
      platform::headless::HeadlessApp& app = fresh.app;
      app::prepare_app(app);
      auto begin = std::chrono::steady_clock::now();
      auto done = app::setup(app);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      if (!done) return -1;
      app.state<app::Shell>()->relay()->shutdown_relay();
    }
    return seconds;
  };
  orv::bench::compare_in_rounds(state, {10, 1, 1e3}, {{"setup_ms", runs}});
  ::unsetenv("ORVANTA_URL");
}
BENCHMARK(BM_SetupHook)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The context built on its 8 MiB thread (thread start included), beside an empty thread with the
// same stack: the part of it that is the thread's start.
void BM_ContextOnItsThread(benchmark::State& state) {
  orv::bench::compare_in_rounds(
      state, {15, 20, 1e6},
      {timed("empty_thread_us",
             [] {
               app::run_on_thread_with_stack(app::kContextThreadStack, [](void*) {}, nullptr);
               return true;
             }),
       timed("context_us", [] {
         std::optional<app::AppContext> context;
         app::run_on_thread_with_stack(
             app::kContextThreadStack,
             [](void* arg) {
               static_cast<std::optional<app::AppContext>*>(arg)->emplace(app::generate_context(app::embedded_assets()));
             },
             &context);
         return context.has_value();
       })});
}
BENCHMARK(BM_ContextOnItsThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading settings.json at start: read, check, and the first save.
void BM_SettingsLoad(benchmark::State& state) {
  test::TempDir dir;
  orv::bench::compare_in_rounds(state, {15, 20, 1e6}, {timed("load_us", [&] {
                                  benchmark::DoNotOptimize(app::SettingsStore::load(dir.path()));
                                  return true;
                                })});
}
BENCHMARK(BM_SettingsLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SettingsSave(benchmark::State& state) {
  test::TempDir dir;
  auto store = app::SettingsStore::load(dir.path());
  store->change([](app::Settings& s) {
    for (int i = 0; i < 4; ++i) s.voice_positions["Display " + std::to_string(i)] = {1200.0 + i, 640.5};
  });
  orv::bench::compare_in_rounds(state, {15, 20, 1e6}, {timed("save_us", [&] {
                                  store->save();
                                  return true;
                                })});
}
BENCHMARK(BM_SettingsSave)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
