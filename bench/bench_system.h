// The benchmark's test system: the window's family of dense systems at any order n.
//
// Diagonal 30.0; off-diagonal entries (r3 - r4)/100 and right-hand side (300 + r1 - r2)/100,
// each the double nearest to its integer numerator over 100. The draws are uniform over
// 0...99 from a 64-bit Mersenne twister seeded with the given seed, taken row by row: r1 then
// r2 for b[i], then r3 and r4 for each off-diagonal entry of the row from left to right; the
// diagonal takes no draw. With the same seed, order 10 gives the window's own system.
#pragma once

#include <cstdint>

#include "containers.h"

namespace gpugmres::bench {

struct BenchSystem {
  TMtx A;  // n x n, column-major
  TVec b;  // n values
};

// Largest order the device layer can hold: the Krylov basis takes n*(n+1) doubles in one
// allocation whose byte count must fit a 32-bit signed integer.
constexpr int kMaxOrder = 16383;

// Builds the system of order n (1 <= n <= kMaxOrder; std::invalid_argument otherwise).
BenchSystem BuildSystem(int n, std::uint64_t seed);

}  // namespace gpugmres::bench
