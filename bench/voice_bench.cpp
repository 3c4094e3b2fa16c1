// The voice panel's click-through: the card hit test per point, and the cursor tracker's work per
// 16 ms tick (the panel's existence and visibility, the pointer, the panel's position and scale,
// the hit test, and the ignore-cursor-events request when the pointer crossed the card's edge)
// on the headless backend:
//   - TrackerTickOnMainThread: the tick's own work, as the main thread runs it;
//   - TrackerTickFromWorker: the whole tick as the tracker's worker sees it, its one trip to the
//     main thread (a loop on a thread of its own) included, beside that trip alone (the floor).
// Nanoseconds per run in alternated rounds, each figure's minimum, median and maximum.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/headless/headless_app.h"
#include "rounds.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "temp_dir.h"
#include "voice/card.h"
#include "voice/controller.h"
#include "voice/panel.h"

namespace {

using namespace orv::app;
using namespace orv::app::voice;
using orv::platform::PhysicalPosition;

// Per point; no floor.
void BM_CardHitTest(benchmark::State& state) {
  const VoiceSize card{208, 268};
  std::vector<std::pair<double, double>> points;
  for (int y = 300; y < 600; y += 7)
    for (int x = 60; x < 300; x += 5) points.emplace_back(x + 0.5, y + 0.25);
  std::size_t over = 0;
  orv::bench::compare_in_rounds(state, {15, 100, 1e9 / static_cast<double>(points.size())},
                                {orv::bench::timed("per_point_ns", [&] {
                                  for (const auto& [x, y] : points) over += point_over_card(x, y, card) ? 1 : 0;
                                  return true;
                                })});
  benchmark::DoNotOptimize(over);
}
BENCHMARK(BM_CardHitTest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An application with the voice panel shown, its page ready.
struct ShownPanel {
  explicit ShownPanel(bool loop_thread) {
    orv::platform::headless::HeadlessOptions options;
    options.root = root.path();
    app = std::make_unique<orv::platform::headless::HeadlessApp>(options);
    app->register_facility(orv::platform::Facility::Panels);
    app->manage(std::make_shared<Shell>(*orv::Url::parse("https://app.orvanta.test/dashboard"),
                                        SettingsStore::load(root.path() / "config")));
    shell = app->state<Shell>();
    app->set_monitors({orv::platform::Monitor{"Built-in", {0, 0}, {2880, 1800}, 2.0}}, 0);
    app->set_cursor(PhysicalPosition{10, 10});
    if (loop_thread) {
      loop = std::jthread([this] {
        app->run(nullptr, [](orv::platform::App&, orv::platform::RunEvent& e) {
          if (e.kind == orv::platform::RunEvent::Kind::ExitRequested && !e.exit_code) e.prevent_exit();
        });
      });
      while (app->main_thread().is_main_thread()) std::this_thread::yield();
    }
    on_main([&] {
      handle_voice_command(*app, VoiceCommand::Start{VoiceSource::Tray});
      handle_voice_command(*app, VoiceCommand::OverlayReady{});
    });
    (void)app->pump_until_idle();
    // The application's own tracker stays out of the measurement.
    shell->cursor_tracker_running.store(true);
  }
  ~ShownPanel() {
    if (loop.joinable()) {
      app->request_exit(0);
      loop.join();
    }
    app.reset();
  }
  template <class F>
  void on_main(F f) {
    (void)orv::platform::run_query(app->main_thread(), [&]() -> orv::platform::Result<bool> {
      f();
      return true;
    });
  }
  orv::test::TempDir root;
  std::unique_ptr<orv::platform::headless::HeadlessApp> app;
  std::shared_ptr<Shell> shell;
  std::jthread loop;
};

// Ticks with the pointer resting (no request), or crossing the card's edge every tick.
orv::bench::Side tick_side(ShownPanel& p, bool crossing) {
  return orv::bench::timed("tick_ns", [&p, crossing, last = std::optional<bool>(), n = 0]() mutable {
    if (crossing) p.app->set_cursor(++n % 2 ? PhysicalPosition{1240, 750} : PhysicalPosition{10, 10});
    auto tracking = orv::platform::run_query(p.app->main_thread(), [&]() -> orv::platform::Result<bool> {
      return track_cursor_tick(*p.app, *p.shell, last);
    });
    return tracking.value_or(false);
  });
}

constexpr orv::bench::RoundsPlan kTicks{15, 500, 1e9};

void BM_TrackerTickOnMainThread(benchmark::State& state) {
  ShownPanel p(false);
  orv::bench::compare_in_rounds(state, kTicks, {tick_side(p, state.range(0) != 0)});
}

void BM_TrackerTickFromWorker(benchmark::State& state) {
  ShownPanel p(true);
  auto trip = [&] {
    auto nothing = []() -> orv::platform::Result<bool> { return true; };
    return orv::platform::run_query(p.app->main_thread(), nothing).value_or(false);
  };
  orv::bench::compare_in_rounds(state, kTicks, {orv::bench::timed("trip_ns", trip), tick_side(p, state.range(0) != 0)});
}
BENCHMARK(BM_TrackerTickOnMainThread)
    ->Arg(0)->Arg(1)->ArgName("crossing")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackerTickFromWorker)
    ->Arg(0)->Arg(1)->ArgName("crossing")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
