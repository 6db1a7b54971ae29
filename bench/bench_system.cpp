#include "bench_system.h"

#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace gpugmres::bench {

namespace {

// Uniform draws over 0...99 without modulo bias: engine values at or above the largest
// multiple of 100 in its range are drawn again (the window's mapping, so seeds agree).
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : engine_(seed) {}
  int operator()() {
    constexpr std::uint64_t kSpan = 100;
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / kSpan * kSpan;
    std::uint64_t u = engine_();
    while (u >= kLimit) u = engine_();
    return static_cast<int>(u % kSpan);
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace

BenchSystem BuildSystem(int n, std::uint64_t seed) {
  if (n < 1 || n > kMaxOrder) {
    throw std::invalid_argument("order " + std::to_string(n) + " is outside 1..." + std::to_string(kMaxOrder));
  }
  BenchSystem s;
  s.A.SetSize(n, n);
  s.b.SetSize(n);
  Draws draw(seed);
  double* a = s.A.Values.data();
  const std::size_t ld = static_cast<std::size_t>(n);
  for (int i = 0; i < n; ++i) {
    const int r1 = draw();
    const int r2 = draw();
    s.b.Values[static_cast<std::size_t>(i)] = static_cast<double>(300 + r1 - r2) / 100.0;
    for (int j = 0; j < n; ++j) {
      double& aij = a[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * ld];
      if (j == i) {
        aij = 30.0;
        continue;
      }
      const int r3 = draw();
      const int r4 = draw();
      aij = static_cast<double>(r3 - r4) / 100.0;
    }
  }
  return s;
}

}  // namespace gpugmres::bench
