// The navigation policy per URL: classify_url (from the URL's text, as the handlers get it) and
// on_navigation in the main window. The app URL is a fake service on 127.0.0.1, so the offline
// watch that a navigation to the app origin starts probes a live page.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "orv/log.h"
#include "platform/headless/headless_app.h"
#include "shell/background_tasks.h"
#include "shell/navigation.h"
#include "shell/offline_watch.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "shell/windows_book.h"
#include "temp_dir.h"

namespace {

using namespace orv;

const std::vector<std::string>& urls() {
  static const std::vector<std::string> list = {
      "https://app.orvanta.com/dashboard/task-engine/chat/8f2e?tab=steps",  // AppOrigin
      "https://checkout.stripe.com/c/pay/cs_live_a1b2c3",                   // InApp (payment)
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=x",            // InApp (sign-in)
      "https://docs.example.com/guide/getting-started",                      // External
      "mailto:someone@example.com?subject=Hello",                            // Contact
      "data:text/html,<p>hello</p>",                                         // Other, loads
      "orv-app://local/offline.html?retry=https%3A%2F%2Fapp.orvanta.com%2F",  // Other, loads
      "file:///etc/passwd",                                                  // Other, blocked
      "javascript:alert(1)",                                                 // Other, blocked
  };
  return list;
}

void BM_ClassifyUrl(benchmark::State& state) {
  app::AppOrigin origin = app::AppOrigin::of(*Url::parse("https://app.orvanta.com/dashboard"));
  const std::string& url = urls()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(app::classify_url(url, origin));
  state.SetLabel(url.substr(0, 40));
}
BENCHMARK(BM_ClassifyUrl)->DenseRange(0, 8)->Unit(benchmark::kNanosecond);

// The main window's navigation handler on the headless backend, on its main thread.
struct Policy {
  explicit Policy(const std::string& app_url) {
    platform::headless::HeadlessOptions options;
    options.root = root.path();
    app = std::make_unique<platform::headless::HeadlessApp>(options);
    app->register_facility(platform::Facility::Opener);
    app->manage(std::make_shared<app::Shell>(*Url::parse(app_url), app::SettingsStore::load(root.path() / "config")));
    context = {app.get(), "main", app::AppOrigin::of(*Url::parse(app_url)), app::WindowKind::Main};
  }
  ~Policy() {
    (void)app::background_tasks(*app)->wait_idle();
    app.reset();
  }
  test::TempDir root;
  std::unique_ptr<platform::headless::HeadlessApp> app;
  app::HandlerContext context;
};

// Times one call of the handler; what it started in the background (an offline watch, a link
// handed to the system) is let finish before the next call, untimed.
template <class Call>
void time_each(benchmark::State& state, app::BackgroundTasks& tasks, Call call) {
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call());
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    (void)tasks.wait_idle();
  }
}

// Without a Watch for the window: the policy's decision (and, for a contact link, handing it to
// a background task).
void BM_OnNavigation(benchmark::State& state) {
  set_log_stdout(false);
  Policy policy("https://app.orvanta.com/dashboard");
  const std::string& url = urls()[static_cast<std::size_t>(state.range(0))];
  time_each(state, *app::background_tasks(*policy.app),
            [&] { return app::on_navigation(policy.context, platform::NavigationRequest{.url = url}); });
  state.SetLabel(url.substr(0, 40));
}
BENCHMARK(BM_OnNavigation)->DenseRange(0, 8)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(20000);

// A navigation to the app origin in a window with its Watch: the wanted URL is recorded and an
// offline watch is started (its probe then runs on a background worker).
void BM_OnNavigationStartingAnOfflineWatch(benchmark::State& state) {
  set_log_stdout(false);
  test::FakeService service;
  std::string app_url = service.url() + "/dashboard";
  Policy policy(app_url);
  platform::WindowSpec plan;
  app::watch_window(*policy.app, plan, "main", app_url, true);
  std::string url = app_url + "/task-engine/chat/8f2e";
  time_each(state, *app::background_tasks(*policy.app),
            [&] { return app::on_navigation(policy.context, platform::NavigationRequest{.url = url}); });
}
BENCHMARK(BM_OnNavigationStartingAnOfflineWatch)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(2000);

// Starting an empty background task while a worker is idle: the hand-over alone.
void BM_SpawnOnIdleWorker(benchmark::State& state) {
  app::BackgroundTasks tasks;
  time_each(state, tasks, [&] { return tasks.spawn([](std::stop_token) {}); });
}
BENCHMARK(BM_SpawnOnIdleWorker)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
