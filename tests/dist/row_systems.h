// Test systems generated a block of rows at a time, so that a rank builds its own rows without
// ever holding the whole matrix: the tests and the distributed benchmark use them.
//
// - The demo family: diagonal 30, off-diagonal (r3 - r4)/100, right-hand side (300 + r1 - r2)/100
//   with r uniform integers over 0..99; row i draws from its own generator seeded with (seed, i),
//   r1 and r2 first, then r3 and r4 for each column j != i from the left.
// - The convection-diffusion family: -Δu + β(u_x + u_y) on a k x k interior grid of the unit
//   square, central differences, times h^2: 4 on the diagonal, -1 + p towards the east and north
//   neighbours, -1 - p towards the west and south ones (p = βh/2, the cell Péclet number);
//   b = A*1, so the solution is all ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "mpi/row_blocks.h"
#include "families/families.h"

namespace gpugmres::testing {

// Rows block.begin .. block.end()-1 of a system of order n: A column-major with ld = rows.
struct RowSystem {
  std::int64_t n = 0;
  RowBlock block;
  std::vector<double> A;  // block.count x n
  std::vector<double> b;  // block.count
  double* at(std::int64_t r, std::int64_t c) { return &A[static_cast<std::size_t>(r + c * block.count)]; }
};

inline RowSystem DemoRows(std::int64_t n, RowBlock block, std::uint64_t seed) {
  RowSystem s{n, block, std::vector<double>(static_cast<std::size_t>(block.count * n)),
              std::vector<double>(static_cast<std::size_t>(block.count))};
  std::uniform_int_distribution<int> draw(0, 99);
  for (std::int64_t r = 0; r < block.count; ++r) {
    const std::int64_t i = block.begin + r;
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i >> 32)};
    std::mt19937_64 gen(seq);
    const int r1 = draw(gen), r2 = draw(gen);
    s.b[static_cast<std::size_t>(r)] = (300 + r1 - r2) / 100.0;
    for (std::int64_t j = 0; j < n; ++j) {
      if (j == i) {
        *s.at(r, j) = 30.0;
      } else {
        const int r3 = draw(gen), r4 = draw(gen);
        *s.at(r, j) = (r3 - r4) / 100.0;
      }
    }
  }
  return s;
}

inline RowSystem ConvectionDiffusionRows(int k, double p, RowBlock block) {
  const std::int64_t n = std::int64_t{k} * k;
  RowSystem s{n, block, std::vector<double>(static_cast<std::size_t>(block.count * n), 0.0),
              std::vector<double>(static_cast<std::size_t>(block.count), 0.0)};
  gpugmres::ConvectionDiffusionRows(k, p, block.begin, block.count, s.A.data(), std::max<std::int64_t>(block.count, 1), s.b.data());
  return s;
}

}  // namespace gpugmres::testing
