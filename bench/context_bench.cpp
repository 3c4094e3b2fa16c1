// The application context's share of start-up (assembling the context and adding the three
// runtime capabilities, as the setup hook does), and the two per-request paths that run for
// every page load and every IPC call: serving a local page and the authority's check.
//   BM_GenerateContext         assembling the context, beside it with the capabilities added too
//                              (the capabilities' share is the difference)
//   BM_ServeOfflinePage        the local offline page with its retry value; no floor
//   BM_AuthorityCheck          one IPC command's check; no floor
// Microseconds per run in alternated rounds; each figure's minimum, median and maximum.
#include <benchmark/benchmark.h>

#include "orv/app/context.h"
#include "rounds.h"

namespace {

using namespace orv::app;
using orv::bench::timed;

void BM_GenerateContext(benchmark::State& state) {
  const auto pattern = app_origin_pattern("https://app.orvanta.com/dashboard");
  orv::bench::compare_in_rounds(
      state, {15, 20, 1e6},
      {timed("context_us",
             [] {
               AppContext context = generate_context(embedded_assets());
               benchmark::DoNotOptimize(context);
               return true;
             }),
       timed("with_capabilities_us", [&] {
         AppContext context = generate_context(embedded_assets());
         for (const Capability& capability : runtime_capabilities(*pattern))
           if (!context.authority.add_capability(capability)) return false;
         return true;
       })});
}
BENCHMARK(BM_GenerateContext)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServeOfflinePage(benchmark::State& state) {
  const AppContext context = generate_context(embedded_assets());
  auto serve = [&] {
    benchmark::DoNotOptimize(serve_local_page(context, "/offline.html?retry=https%3A%2F%2Fapp.orvanta.com%2F"));
    return true;
  };
  orv::bench::compare_in_rounds(state, {15, 2000, 1e6}, {timed("serve_us", serve)});
}
BENCHMARK(BM_ServeOfflinePage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuthorityCheck(benchmark::State& state) {
  AppContext context = generate_context(embedded_assets());
  for (const Capability& capability : runtime_capabilities("https://app.orvanta.com/*")) {
    (void)context.authority.add_capability(capability);
  }
  auto check = [&] {
    benchmark::DoNotOptimize(context.authority.check("computer_status", "main", "https://app.orvanta.com/dashboard"));
    return true;
  };
  orv::bench::compare_in_rounds(state, {15, 20000, 1e6}, {timed("check_us", check)});
}
BENCHMARK(BM_AuthorityCheck)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
