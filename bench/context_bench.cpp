// The application context's share of start-up (assembling the context and adding the three
// runtime capabilities, as the setup hook does), and the two per-request paths that run for
// every page load and every IPC call: serving a local page and the authority's check.
#include <benchmark/benchmark.h>

#include "orv/app/context.h"

namespace {

using namespace orv::app;

void BM_GenerateContext(benchmark::State& state) {
  for (auto _ : state) {
    AppContext context = generate_context(embedded_assets());
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_GenerateContext)->Unit(benchmark::kMicrosecond);

void BM_AddRuntimeCapabilities(benchmark::State& state) {
  const auto pattern = app_origin_pattern("https://app.orvanta.com/dashboard");
  for (auto _ : state) {
    state.PauseTiming();
    AppContext context = generate_context(embedded_assets());
    state.ResumeTiming();
    for (const Capability& capability : runtime_capabilities(*pattern)) {
      benchmark::DoNotOptimize(context.authority.add_capability(capability));
    }
  }
}
BENCHMARK(BM_AddRuntimeCapabilities)->Unit(benchmark::kMicrosecond);

void BM_ServeOfflinePage(benchmark::State& state) {
  const AppContext context = generate_context(embedded_assets());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        serve_local_page(context, "/offline.html?retry=https%3A%2F%2Fapp.orvanta.com%2F"));
  }
}
BENCHMARK(BM_ServeOfflinePage)->Unit(benchmark::kMicrosecond);

void BM_AuthorityCheck(benchmark::State& state) {
  AppContext context = generate_context(embedded_assets());
  for (const Capability& capability : runtime_capabilities("https://app.orvanta.com/*")) {
    (void)context.authority.add_capability(capability);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        context.authority.check("computer_status", "main", "https://app.orvanta.com/dashboard"));
  }
}
BENCHMARK(BM_AuthorityCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
