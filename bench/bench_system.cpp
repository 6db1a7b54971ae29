#include "bench_system.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace gpugmres::bench {

namespace {

int GridSide(int n) {
  int k = static_cast<int>(std::sqrt(static_cast<double>(n)));
  while (k > 0 && k * k > n) --k;
  while ((k + 1) * (k + 1) <= n) ++k;
  return k;
}

}  // namespace

const char* FamilyName(Family f) { return f == Family::ConvectionDiffusion ? "convdiff" : "demo"; }

Family ParseFamily(const std::string& text) {
  if (text == "demo") return Family::Demo;
  if (text == "convdiff") return Family::ConvectionDiffusion;
  throw std::invalid_argument("family: unknown \"" + text + "\" (expected demo or convdiff)");
}

int SolvedOrder(Family f, int requested) {
  if (f == Family::Demo) return requested;
  const int k = GridSide(requested);
  return k * k;
}

BenchSystem BuildSystem(Family f, int requested, std::uint64_t seed, double peclet) {
  if (requested < 1 || requested > kMaxOrder) {
    throw std::invalid_argument("order " + std::to_string(requested) + " is outside 1..." + std::to_string(kMaxOrder));
  }
  BenchSystem b;
  b.family = f;
  if (f == Family::Demo) {
    b.n = requested;
    b.s = DemoSystem(requested, seed);
  } else {
    b.k = GridSide(requested);
    b.n = b.k * b.k;
    b.s = ConvectionDiffusion(b.k, peclet);
  }
  return b;
}

}  // namespace gpugmres::bench
