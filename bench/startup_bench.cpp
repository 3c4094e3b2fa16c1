// Start-up of our own: run() to the relay's start on the headless backend, its parts, and one
// settings save (serialise, write, flush, rename).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_service.h"
#include "orv/app/context.h"
#include "orv/log.h"
#include "platform/headless/headless_app.h"
#include "shell/run.h"
#include "shell/settings.h"
#include "shell/setup.h"
#include "shell/shell.h"
#include "temp_dir.h"

namespace {

using namespace orv;

// From run_app's call to the relay handle being set in Shell (setup has then started the relay).
void BM_RunToRelayStart(benchmark::State& state) {
  set_log_stdout(false);
  test::FakeService service;
  ::setenv("ORVANTA_URL", service.url().c_str(), 1);
  for (auto _ : state) {
    test::TempDir root;
    platform::headless::HeadlessOptions options;
    options.root = root.path();
    platform::headless::HeadlessApp app(options);
    auto begin = std::chrono::steady_clock::now();
    std::jthread main([&] { (void)app::run_app(app); });
    while (true) {
      auto shell = app.try_state<app::Shell>();
      if (shell && shell->relay() != nullptr) break;
      std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    app.request_exit(0);
    main.join();
  }
  ::unsetenv("ORVANTA_URL");
}
BENCHMARK(BM_RunToRelayStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The setup hook alone (app URL, settings, Shell, capabilities, engines, name, relay start), on an
// application prepared as run_app prepares it (facilities registered, context and application
// built), outside the timing.
void BM_SetupHook(benchmark::State& state) {
  set_log_stdout(false);
  test::FakeService service;
  ::setenv("ORVANTA_URL", service.url().c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir root;
    platform::headless::HeadlessOptions options;
    options.root = root.path();
    platform::headless::HeadlessApp app(options);
    app::prepare_app(app);
    state.ResumeTiming();
    auto done = app::setup(app);
    state.PauseTiming();
    if (!done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
    app.state<app::Shell>()->relay()->shutdown_relay();
    state.ResumeTiming();
  }
  ::unsetenv("ORVANTA_URL");
}
BENCHMARK(BM_SetupHook)->Unit(benchmark::kMillisecond)->Iterations(20);

// The context alone, built on its 8 MiB thread (thread start included).
void BM_ContextOnItsThread(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<app::AppContext> context;
    app::run_on_thread_with_stack(
        app::kContextThreadStack,
        [](void* arg) {
          static_cast<std::optional<app::AppContext>*>(arg)->emplace(app::generate_context(app::embedded_assets()));
        },
        &context);
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_ContextOnItsThread)->Unit(benchmark::kMicrosecond);

// An empty thread with the same stack: the part of the above that is the thread's start.
void BM_EmptyThreadWithBigStack(benchmark::State& state) {
  for (auto _ : state) app::run_on_thread_with_stack(app::kContextThreadStack, [](void*) {}, nullptr);
}
BENCHMARK(BM_EmptyThreadWithBigStack)->Unit(benchmark::kMicrosecond);

// Loading settings.json at start: read, check, and the first save.
void BM_SettingsLoad(benchmark::State& state) {
  test::TempDir dir;
  for (auto _ : state) benchmark::DoNotOptimize(app::SettingsStore::load(dir.path()));
}
BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMicrosecond);

void BM_SettingsSave(benchmark::State& state) {
  test::TempDir dir;
  auto store = app::SettingsStore::load(dir.path());
  store->change([](app::Settings& s) {
    for (int i = 0; i < 4; ++i) s.voice_positions["Display " + std::to_string(i)] = {1200.0 + i, 640.5};
  });
  for (auto _ : state) store->save();
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
