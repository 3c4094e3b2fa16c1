// Figures of a subject beside its floor, measured in the same run in rounds that alternate the
// two (floor, subject, floor, subject, ...), so that whatever else the machine does falls on both
// alike. Each side is reported as the minimum, median and maximum of its rounds, and the subject
// against its floor as the ratio of the medians.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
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

}  // namespace orv::bench
