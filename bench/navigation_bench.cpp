// The navigation policy per URL, each beside a floor in alternated rounds (nanoseconds per run,
// each side's minimum, median and maximum and the ratio of the medians):
//   BM_ClassifyUrl        classify_url from the URL's text, as the handlers get it, beside the
//                         URL parse it starts with
//   BM_OnNavigation       on_navigation in the main window, beside classify_url of the same text
//   BM_PageLoadStartingAnOfflineWatch
//                         the top frame's load of an app page, which records the wanted URL and
//                         starts an offline watch, beside starting an empty background task
// The app URL of the last is a fake service on 127.0.0.1, so the watch probes a live page. What a
// run starts in the background is let finish, untimed, before the next run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "orv/log.h"
#include "rounds.h"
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

constexpr orv::bench::RoundsPlan kPlan{15, 1000, 1e9};

void BM_ClassifyUrl(benchmark::State& state) {
  app::AppOrigin origin = app::AppOrigin::of(*Url::parse("https://app.orvanta.com/dashboard"));
  const std::string& url = urls()[static_cast<std::size_t>(state.range(0))];
  orv::bench::compare_in_rounds(state, kPlan,
                                {orv::bench::timed("parse_ns",
                                                   [&] {
                                                     benchmark::DoNotOptimize(Url::parse(url));
                                                     return true;
                                                   }),
                                 orv::bench::timed("classify_ns", [&] {
                                   benchmark::DoNotOptimize(app::classify_url(url, origin));
                                   return true;
                                 })});
  state.SetLabel(url.substr(0, 40));
}
BENCHMARK(BM_ClassifyUrl)->DenseRange(0, 8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// A side of single calls, each timed alone; what it started in the background (an offline
// watch, a link handed to the system) is let finish before the next call, untimed.
template <class Call>
orv::bench::Side each_then_idle(std::string name, app::BackgroundTasks& tasks, Call call) {
  return {std::move(name), [&tasks, call](int n) {
            double seconds = 0;
            for (int i = 0; i < n; ++i) {
              auto begin = std::chrono::steady_clock::now();
              benchmark::DoNotOptimize(call());
              seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
              (void)tasks.wait_idle();
            }
            return seconds;
          }};
}

// Without a Watch for the window: the policy's decision (and, for a contact link a person clicked,
// handing it to a background task).
void BM_OnNavigation(benchmark::State& state) {
  set_log_stdout(false);
  Policy policy("https://app.orvanta.com/dashboard");
  const platform::NavigationRequest request{urls()[static_cast<std::size_t>(state.range(0))], true, false};
  auto& tasks = *app::background_tasks(*policy.app);
  orv::bench::compare_in_rounds(
      state, kPlan,
      {each_then_idle("classify_ns", tasks, [&] { return app::classify_url(request.url, policy.context.origin); }),
       each_then_idle("on_navigation_ns", tasks, [&] { return app::on_navigation(policy.context, request); })});
  state.SetLabel(request.url.substr(0, 40));
}
BENCHMARK(BM_OnNavigation)->DenseRange(0, 8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The window's top frame starting a load of an app page (the page-load handler its Watch set).
void BM_PageLoadStartingAnOfflineWatch(benchmark::State& state) {
  set_log_stdout(false);
  test::FakeService service;
  std::string app_url = service.url() + "/dashboard";
  Policy policy(app_url);
  platform::WindowSpec plan;
  app::watch_window(*policy.app, plan, "main", app_url, true);
  const std::string url = app_url + "/task-engine/chat/8f2e";
  auto& tasks = *app::background_tasks(*policy.app);
  orv::bench::compare_in_rounds(state, {15, 100, 1e9},
                                {each_then_idle("spawn_ns", tasks, [&] { return tasks.spawn([](std::stop_token) {}); }),
                                 each_then_idle("page_load_ns", tasks, [&] {
                                   plan.webview.on_page_load(platform::PageLoad::Started, url);
                                   return true;
                                 })});
}
BENCHMARK(BM_PageLoadStartingAnOfflineWatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
