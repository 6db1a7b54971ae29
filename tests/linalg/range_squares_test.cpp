// Sums of squares split over "processes" and reduced field by field: the norm is the one of the
// whole vector at every scale, where plain squares would underflow or overflow.
#include "linalg/range_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace gpugmres {
namespace {

// The vector's norm with its values added on `parts` processes and their accumulators summed.
double SplitNorm(const std::vector<double>& v, std::size_t parts) {
  RangeSquares total;
  for (std::size_t p = 0; p < parts; ++p) {
    RangeSquares mine;
    for (std::size_t i = p; i < v.size(); i += parts) mine.Add(v[i]);
    total.small += mine.small;
    total.medium += mine.medium;
    total.big += mine.big;
  }
  return total.Norm();
}

TEST(RangeSquares, NormAtEveryScale) {
  struct Case { std::vector<double> v; double norm; };
  const Case cases[] = {
      {{}, 0.0},
      {{3e-170, -4e-170}, 5e-170},                         // squares underflow
      {{3e160, 4e160}, 5e160},                             // squares overflow
      {{0x1p-1074, 0x1p-1074, 0x1p-1074, 0x1p-1074}, 0x1p-1073},  // subnormals
      {{3.0, 4e-170}, 3.0},                                // small beside medium
      {{3e-155, 4e-155}, 5e-155},                          // medium beside small, at the threshold
      {{1e-200, 1e-100}, 1e-100},
      {{3e300, 4e300, 1.0, 1e-300}, 5e300},                // every range at once
  };
  for (const Case& c : cases) {
    for (std::size_t parts : {1, 2, 3}) {
      const double got = SplitNorm(c.v, parts);
      EXPECT_NEAR(got, c.norm, 2e-16 * c.norm) << "norm " << c.norm << " on " << parts << " parts";
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(SplitNorm({1.0, inf, 1e-300}, 2), inf);
  EXPECT_TRUE(std::isnan(SplitNorm({1e300, std::nan(""), 1e-300}, 2)));
}

}  // namespace
}  // namespace gpugmres
