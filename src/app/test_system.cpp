#include "test_system.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

namespace gpugmres {

namespace {

std::uint64_t ClockSeed() {
  return static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
}

int CheckedDraw(const DrawSource& draw, int index) {
  const int r = draw();
  if (r < 0 || r > 99) {
    throw std::out_of_range("test system: draw " + std::to_string(index + 1) + " is " + std::to_string(r) +
                            ", outside 0...99");
  }
  return r;
}

// The stored value of a two-decimal number: one rounding, of the integer numerator over 100.
double Hundredths(int numerator) { return static_cast<double>(numerator) / 100.0; }

}  // namespace

RandomDraws::RandomDraws() : RandomDraws(ClockSeed()) {}

RandomDraws::RandomDraws(std::uint64_t seed) : seed_(seed), engine_(seed) {}

int RandomDraws::operator()() {
  // The largest multiple of 100 that fits the engine's range: values at or above it would
  // favour the low residues, so they are drawn again.
  constexpr std::uint64_t kSpan = 100;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / kSpan * kSpan;
  std::uint64_t u = engine_();
  while (u >= kLimit) u = engine_();
  return static_cast<int>(u % kSpan);
}

TestSystem BuildTestSystem(const DrawSource& draw) {
  TestSystem s;
  s.N = kOrder;
  s.A.SetSize(s.N, s.N);
  s.B.SetSize(s.N);
  s.X.SetSize(s.N);
  int taken = 0;
  for (std::int32_t i = 0; i < s.N; ++i) {
    const int r1 = CheckedDraw(draw, taken++);
    const int r2 = CheckedDraw(draw, taken++);
    s.B.Put(i, Hundredths(300 + r1 - r2));
    s.X.Put(i, 0.0);
    for (std::int32_t j = 0; j < s.N; ++j) {
      if (j == i) {
        s.A.Put(i, j, 30.0);
        continue;
      }
      const int r3 = CheckedDraw(draw, taken++);
      const int r4 = CheckedDraw(draw, taken++);
      s.A.Put(i, j, Hundredths(r3 - r4));
    }
  }
  return s;
}

}  // namespace gpugmres
