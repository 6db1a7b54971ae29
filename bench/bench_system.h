// The benchmark's test systems: the families of test_systems.h at the orders of the run.
//
// - demo: the window's family at order n (draws from RandomDraws(seed); order 10 with the same
//   seed is the window's own system).
// - convdiff: the convection-diffusion family on the k x k grid with k = floor(sqrt(n)), so the
//   order solved is k^2 <= n; b = A*1, so the solution is all ones.
#pragma once

#include <cstdint>
#include <string>

#include "test_systems.h"

namespace gpugmres::bench {

enum class Family { Demo, ConvectionDiffusion };
const char* FamilyName(Family f);               // "demo" or "convdiff"
Family ParseFamily(const std::string& text);    // throws std::invalid_argument

// Largest order: TMtx counts its n^2 elements in a 32-bit signed integer.
constexpr int kMaxOrder = 46340;

// The cell Péclet number βh/2 of the convection-diffusion family unless --peclet says otherwise:
// strongly convective, so the solve takes hundreds of steps at orders 1000 to 4000 (247 steps
// at k = 32, 292 at k = 63 with restart n).
constexpr double kDefaultPeclet = 20.0;

struct BenchSystem {
  Family family = Family::Demo;
  int n = 0;  // the order solved
  int k = 0;  // the grid side (convdiff), 0 for demo
  DenseSystem s;
};

// The order that `requested` gives in a family: n for demo, floor(sqrt(n))^2 for convdiff.
int SolvedOrder(Family f, int requested);

// Builds the system for a requested order 1 <= n <= kMaxOrder (std::invalid_argument otherwise).
BenchSystem BuildSystem(Family f, int requested, std::uint64_t seed, double peclet);

}  // namespace gpugmres::bench
