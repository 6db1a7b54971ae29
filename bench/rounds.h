// Timing in rounds, shared by the benchmark's measurements: contenders run one after another,
// round after round, so that their ratios compare runs taken moments apart.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "device/device.h"
#include "measure.h"

namespace gpugmres::bench {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline double Median(std::vector<double> v) {
  if (v.empty()) return kNone;  // not measured
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// One contender of the rounds: what it runs untimed before each run, what it times, and its times.
struct Contender {
  std::function<void()> setup;
  std::function<void()> body;
  std::vector<double> times;
  Sampled Result() const { return {Median(times), static_cast<int>(times.size())}; }
};

// Runs the contenders one after another, round after round, each run followed by a device
// synchronisation: at least minRuns rounds and minTime seconds of the first contender's runs,
// at most maxRuns rounds. Times taken in one round are moments apart, so their ratio is not
// moved by the machine's drifting speed as times taken minutes apart would be.
inline void Rounds(const std::vector<Contender*>& cs, int minRuns, double minTime, int maxRuns) {
  double total = 0.0;
  int rounds = 0;
  while (rounds < minRuns || (total < minTime && rounds < maxRuns)) {
    for (Contender* c : cs) {
      if (c->setup) c->setup();
      const auto t0 = Clock::now();
      c->body();
      DeviceSynchronize();
      c->times.push_back(Since(t0));
    }
    total += cs.front()->times.back();
    ++rounds;
  }
}

// The median over the rounds of a's time over b's.
inline double MedianRatio(const Contender& a, const Contender& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.times.size() && i < b.times.size(); ++i) r.push_back(a.times[i] / b.times[i]);
  return r.empty() ? kNone : Median(r);
}

}  // namespace gpugmres::bench
