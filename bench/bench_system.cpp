#include "bench_system.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace gpugmres::bench {

namespace {

// floor(sqrt(n)), exactly.
int FloorRoot(int n) {
  int k = static_cast<int>(std::sqrt(static_cast<double>(n)));
  while (k > 0 && k * k > n) --k;
  while ((k + 1) * (k + 1) <= n) ++k;
  return k;
}

std::int64_t Power(std::int64_t k, int d) {
  std::int64_t p = 1;
  for (int i = 0; i < d; ++i) p *= k;
  return p;
}

// The k >= 1 whose k^d is nearest to n (the smaller on a tie).
int NearestRoot(int n, int d) {
  const std::int64_t guess = std::llround(std::pow(static_cast<double>(n), 1.0 / d));
  std::int64_t best = 1;
  for (std::int64_t k = std::max<std::int64_t>(1, guess - 1); k <= guess + 1; ++k) {
    if (std::llabs(Power(k, d) - n) < std::llabs(Power(best, d) - n)) best = k;
  }
  return static_cast<int>(best);
}

}  // namespace

const char* FamilyName(Family f) {
  switch (f) {
    case Family::ConvectionDiffusion:
      return "convdiff";
    case Family::Csr2d:
      return "csr2d";
    case Family::Csr3d:
      return "csr3d";
    case Family::Helmholtz:
      return "helmholtz";
    case Family::Demo:
      break;
  }
  return "demo";
}

Family ParseFamily(const std::string& text) {
  if (text == "demo") return Family::Demo;
  if (text == "convdiff") return Family::ConvectionDiffusion;
  if (text == "csr2d") return Family::Csr2d;
  if (text == "csr3d") return Family::Csr3d;
  if (text == "helmholtz") return Family::Helmholtz;
  throw std::invalid_argument("family: unknown \"" + text + "\" (expected demo, convdiff, csr2d, csr3d or helmholtz)");
}

bool IsSparse(Family f) { return f == Family::Csr2d || f == Family::Csr3d; }
bool IsComplex(Family f) { return f == Family::Helmholtz; }
int Dimensions(Family f) { return f == Family::Csr3d ? 3 : 2; }

int GridSide(Family f, int requested) {
  if (f == Family::Demo || requested < 1) return 0;
  if (f == Family::ConvectionDiffusion) return FloorRoot(requested);
  return NearestRoot(requested, Dimensions(f));
}

int SolvedOrder(Family f, int requested) {
  if (f == Family::Demo) return requested;
  return static_cast<int>(Power(GridSide(f, requested), Dimensions(f)));
}

BenchSystem BuildSystem(Family f, int requested, std::uint64_t seed, double peclet) {
  if (IsSparse(f) || IsComplex(f)) {
    throw std::invalid_argument(std::string("BuildSystem: ") + FamilyName(f) + " is not a dense family");
  }
  if (requested < 1 || requested > kMaxOrder) {
    throw std::invalid_argument("order " + std::to_string(requested) + " is outside 1..." + std::to_string(kMaxOrder));
  }
  BenchSystem b;
  b.family = f;
  if (f == Family::Demo) {
    b.n = requested;
    b.s = DemoSystem(requested, seed);
  } else {
    b.k = GridSide(f, requested);
    b.n = b.k * b.k;
    b.s = ConvectionDiffusion(b.k, peclet);
  }
  return b;
}

SparseBenchSystem BuildSparseSystem(Family f, int requested, double peclet) {
  if (!IsSparse(f)) {
    throw std::invalid_argument(std::string("BuildSparseSystem: ") + FamilyName(f) + " is not a real sparse family");
  }
  if (requested < 1 || requested > kMaxSparseOrder) {
    throw std::invalid_argument("order " + std::to_string(requested) + " is outside 1..." +
                                std::to_string(kMaxSparseOrder));
  }
  SparseBenchSystem b;
  b.family = f;
  b.k = GridSide(f, requested);
  b.n = SolvedOrder(f, requested);
  b.s = ConvectionDiffusionCsr(b.k, Dimensions(f), peclet);
  return b;
}

ComplexBenchSystem BuildComplexSystem(Family f, int requested) {
  if (!IsComplex(f)) {
    throw std::invalid_argument(std::string("BuildComplexSystem: ") + FamilyName(f) + " is not a complex family");
  }
  if (requested < 1 || requested > kMaxSparseOrder) {
    throw std::invalid_argument("order " + std::to_string(requested) + " is outside 1..." +
                                std::to_string(kMaxSparseOrder));
  }
  ComplexBenchSystem b;
  b.k = GridSide(f, requested);
  b.n = SolvedOrder(f, requested);
  b.s = HelmholtzCsr(b.k, kHelmholtzWaveTimesH, kHelmholtzDamping);
  return b;
}

double CsrHostBytes(std::int64_t n, std::int64_t nnz) {
  return 8.0 * static_cast<double>(n + 1) + 12.0 * static_cast<double>(nnz);
}

std::int64_t SparseEntries(Family f, int k) {
  // every point, and two neighbours per point and direction less the 2 k^(d-1) beyond the faces
  const int d = Dimensions(f);
  const std::int64_t n = Power(k, d);
  return n + d * (2 * n - 2 * Power(k, d - 1));
}

}  // namespace gpugmres::bench
