// Figures of a subject beside its floor, measured in the same run in rounds that alternate the
// two (floor, subject, subject, floor, ...), so that whatever else the machine does falls on both
// alike. Each side is reported as the minimum, median and maximum of its rounds, and the subject
// against its floor as the ratio of the medians. A benchmark with nothing to stand beside reports
// its rounds the same way.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orv::bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread spread(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  std::size_t n = samples.size();
  double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {samples.front(), median, samples.back()};
}

// Counters <name>_min, <name>_median and <name>_max.
inline Spread report(benchmark::State& state, const std::string& name, const std::vector<double>& samples) {
  Spread s = spread(samples);
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_median"] = s.median;
  state.counters[name + "_max"] = s.max;
  return s;
}

// Both sides' spreads and the ratio of the subject's median to the floor's (counter ratio_name).
inline double report_against_floor(benchmark::State& state, const std::string& subject,
                                   const std::vector<double>& subject_samples, const std::string& floor,
                                   const std::vector<double>& floor_samples, const std::string& ratio_name = "ratio") {
  Spread s = report(state, subject, subject_samples);
  Spread f = report(state, floor, floor_samples);
  double ratio = f.median > 0 ? s.median / f.median : 0;
  state.counters[ratio_name] = ratio;
  return ratio;
}

// Runs floor and subject in turn, rounds times each, the floor first; each call gives its
// round's figure, kept in that side's samples.
inline void alternate(int rounds, const std::function<double()>& floor, const std::function<double()>& subject,
                      std::vector<double>& floor_samples, std::vector<double>& subject_samples) {
  for (int i = 0; i < rounds; ++i) {
    floor_samples.push_back(floor());
    subject_samples.push_back(subject());
  }
}

// One side of a comparison: the counters' name for it (its unit included, e.g. "job_ms") and
// what runs it n times, giving the seconds the runs took (timed by the side itself, so that it
// can leave its set-up out) or a negative number when one failed.
struct Side {
  std::string name;
  std::function<double(int n)> runs;
};

// A side timed as a whole: n calls of run, each giving false when it failed.
template <class F>
Side timed(std::string name, F run) {
  return {std::move(name), [run = std::move(run)](int n) mutable -> double {
            auto begin = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i)
              if (!run()) return -1;
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
          }};
}

struct RoundsPlan {
  int rounds = 15;
  int runs_per_round = 1;
  double unit_per_second = 1e3;  // figures in milliseconds unless told
  // Rounds stop once this much time has gone by (at least three are run): 0, no bound.
  std::chrono::seconds budget{0};
};

// Rounds of each side in turn, the order turning over from round to round (the first side first,
// then last), a round's figure being the side's time per run. The first side is the floor: each
// other side's median is reported against it as <name>_ratio ("ratio" when there are two sides).
// Gives false, with the benchmark marked as failed, when a run failed.
inline bool compare_in_rounds(benchmark::State& state, const RoundsPlan& plan, const std::vector<Side>& sides) {
  std::vector<std::vector<double>> samples(sides.size());
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int round = 0; round < plan.rounds; ++round) {
      if (plan.budget.count() > 0 && round >= 3 && std::chrono::steady_clock::now() - started > plan.budget) break;
      for (std::size_t k = 0; k < sides.size(); ++k) {
        std::size_t i = round % 2 == 0 ? k : sides.size() - 1 - k;
        double seconds = sides[i].runs(plan.runs_per_round);
        if (seconds < 0) {
          state.SkipWithError((sides[i].name + ": a run failed").c_str());
          return false;
        }
        samples[i].push_back(seconds / plan.runs_per_round * plan.unit_per_second);
      }
    }
  }
  const Spread floor = report(state, sides[0].name, samples[0]);
  for (std::size_t i = 1; i < sides.size(); ++i) {
    Spread s = report(state, sides[i].name, samples[i]);
    state.counters[sides.size() == 2 ? std::string("ratio") : sides[i].name + "_ratio"] =
        floor.median > 0 ? s.median / floor.median : 0;
  }
  state.counters["rounds"] = static_cast<double>(samples[0].size());
  return true;
}

}  // namespace orv::bench
