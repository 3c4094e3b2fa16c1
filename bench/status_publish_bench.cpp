// From a relay status change to the "computer://status" event delivered to every app window:
// AppHost::status_changed called on the relay's side (a thread of its own), the emission carried to
// the main thread (the headless backend's loop on another thread) and sent to each of N windows on
// the app origin, each subscribed to the event. Each iteration ends when the main thread has run
// everything posted before a marker, so it includes one more trip to the main thread than the
// emission itself needs (the figure errs on the slow side); that trip alone is its floor, timed in
// rounds alternated with it (microseconds per status, each side's minimum, median and maximum and
// the ratio of the medians).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "bridge/app_host.h"
#include "bridge/status_json.h"
#include "orv/log.h"
#include "platform/headless/headless_app.h"
#include "rounds.h"
#include "shell/background_tasks.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "temp_dir.h"

namespace {

using namespace orv;

struct Windows {
  explicit Windows(int count) {
    set_log_stdout(false);
    platform::headless::HeadlessOptions options;
    options.root = root.path();
    app = std::make_unique<platform::headless::HeadlessApp>(options);
    app->ipc().set_authority([](const platform::IpcAdmission&) { return std::optional<std::string>(); });
    app->manage(std::make_shared<app::Shell>(*Url::parse(kAppUrl), app::SettingsStore::load(root.path() / "config")));
    loop = std::jthread([this] {
      app->run(nullptr, [](platform::App&, platform::RunEvent& e) {
        if (e.kind == platform::RunEvent::Kind::ExitRequested && !e.exit_code) e.prevent_exit();
      });
    });
    while (app->main_thread().is_main_thread()) std::this_thread::yield();
    for (int i = 0; i < count; ++i) {
      platform::WindowSpec plan;
      plan.label = label(i);
      plan.url = std::string(kAppUrl) + "/tasks/" + std::to_string(i);
      (void)app->windows().create(plan);
      (void)app->subscribe(plan.label, std::string(app::kStatusEvent));
    }
    host = std::make_shared<app::AppHost>(*app);
  }
  ~Windows() {
    host.reset();
    app->request_exit(0);
    loop.join();
    app.reset();
  }
  static std::string label(int i) { return i == 0 ? "main" : "child-" + std::to_string(i); }
  // Waits until the main thread has run everything posted before this call.
  void barrier() {
    (void)platform::run_query(app->main_thread(), []() -> platform::Result<bool> { return true; });
  }

  static constexpr std::string_view kAppUrl = "https://app.orvanta.com";
  orv::test::TempDir root;
  std::unique_ptr<platform::headless::HeadlessApp> app;
  std::shared_ptr<app::AppHost> host;
  std::jthread loop;
};

void BM_StatusToEveryWindow(benchmark::State& state) {
  const int windows = static_cast<int>(state.range(0));
  Windows w(windows);
  computer::ComputerStatus status;
  status.link = computer::LinkState::Connected;
  status.engine = {computer::EngineState::Ready, "cua-driver", "0.41.2", std::nullopt};
  bool paused = false;
  int sent = 0;
  bool ran = orv::bench::compare_in_rounds(state, {15, 200, 1e6},
                                           {orv::bench::timed("trip_us",
                                                              [&] {
                                                                w.barrier();
                                                                return true;
                                                              }),
                                            orv::bench::timed("status_us", [&] {
                                              status.paused = paused = !paused;  // a change that reaches only the pages
                                              w.host->status_changed(status);
                                              w.barrier();
                                              ++sent;
                                              return true;
                                            })});
  auto received = w.app->received(Windows::label(windows - 1));
  if (ran && received.size() != static_cast<std::size_t>(sent)) state.SkipWithError("an event went missing");
}
BENCHMARK(BM_StatusToEveryWindow)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The event's payload alone; no floor.
void BM_StatusEventJson(benchmark::State& state) {
  computer::ComputerStatus status;
  status.engine = {computer::EngineState::Error, "cua-driver", "0.41.2", "the helper quit"};
  status.last_action = computer::LastAction{"click", "2026-01-02T03:04:05.678Z", true};
  orv::bench::compare_in_rounds(state, {15, 2000, 1e9}, {orv::bench::timed("json_ns", [&] {
                                  benchmark::DoNotOptimize(app::status_event_json(status));
                                  return true;
                                })});
}
BENCHMARK(BM_StatusEventJson)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
