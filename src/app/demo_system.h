// The random test system that the program solves: a strictly diagonally dominant matrix of
// order 10, its right-hand side and a zero start vector.
#pragma once

#include <cstdint>

#include "linalg/containers.h"
#include "families/families.h"  // DrawSource, RandomDraws and the demo family at any order

namespace gpugmres {

struct TestSystem {
  std::int32_t N = 0;
  TMtx A;
  TVec B;
  TVec X;
};

constexpr std::int32_t kOrder = 10;
constexpr int kDrawsPerSystem = 2 * kOrder * kOrder;  // 2 per row for B, 2 per off-diagonal entry

// Builds the system of order 10 from 200 draws, row by row: r1 then r2 for B[i], X[i] = 0, then
// for each column j != i from the left r3 then r4 for A(i,j); the diagonal is 30 without a draw.
// B[i] is the double nearest to (300 + r1 - r2)/100 and A(i,j) the one nearest to (r3 - r4)/100.
// A draw outside 0...99 throws std::out_of_range naming it; nothing is returned then.
TestSystem BuildTestSystem(const DrawSource& draw);

}  // namespace gpugmres
