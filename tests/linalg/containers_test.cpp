/*
 * Tests for two containers, TVec and TMtx. Each test sizes a container, writes through Put or
 * straight into Values, and checks Count, Rows and the flat Values vector. Matrices are stored
 * column-major, so entry (r, c) sits at r + c * Rows. A refused size must leave the object equal
 * to a copy taken before the call. Out-of-range access must abort, but only in builds without
 * NDEBUG.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "linalg/containers.h"

namespace gpugmres {
namespace {

TEST(TVecTest, NewVectorIsEmptyAndSetSizeZeroFills) {
  TVec v;
  EXPECT_EQ(v.Count, 0);
  EXPECT_TRUE(v.Values.empty());
  v.SetSize(10);
  EXPECT_EQ(v.Count, 10);
  EXPECT_EQ(v.Values, std::vector<double>(10, 0.0));
  v.Put(3, 2.5);
  EXPECT_EQ(v.Get(3), 2.5);
  EXPECT_EQ(v.Get(2), 0.0);
  EXPECT_EQ(v.Get(4), 0.0);
}

TEST(TVecTest, ResizingKeepsLeadingValues) {
  struct Case {
    std::vector<double> before;
    std::int32_t n;
    std::vector<double> after;
  };
  const Case cases[] = {
      {{1, 2, 3}, 5, {1, 2, 3, 0, 0}},  // grow: zeros appended
      {{1, 2, 3, 4, 5}, 2, {1, 2}},     // shrink: leading values kept
      {{1, 2, 3}, 0, {}},               // zero: released
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    TVec v;
    // Sizing first makes Count agree with the Values assigned next, so the later SetSize starts
    // from a consistent state.
    v.SetSize(static_cast<std::int32_t>(c.before.size()));
    v.Values = c.before;
    v.SetSize(c.n);
    EXPECT_EQ(v.Count, c.n);
    EXPECT_EQ(v.Values, c.after);
  }
}

TEST(TVecTest, NegativeSizeIsRejectedAndChangesNothing) {
  TVec v;
  v.SetSize(3);
  v.Put(1, 7.0);
  const TVec before = v;
  EXPECT_THROW(v.SetSize(-1), std::invalid_argument);
  EXPECT_EQ(v, before);
}

TEST(TMtxTest, SetSizeAndColumnMajorPut) {
  TMtx m;
  EXPECT_EQ(m.Count, 0);
  EXPECT_EQ(m.Rows, 0);
  EXPECT_TRUE(m.Values.empty());
  m.SetSize(3, 2);
  EXPECT_EQ(m.Rows, 3);
  EXPECT_EQ(m.Count, 6);
  m.Put(1, 1, 11.0);  // index 4
  m.Put(2, 0, 20.0);  // index 2
  m.Put(0, 1, 1.0);   // index 3
  EXPECT_EQ(m.Values, (std::vector<double>{0, 0, 20, 1, 11, 0}));

  TMtx d;
  d.SetSize(10, 10);
  for (int i = 0; i < 10; ++i) d.Put(i, i, 1.0);
  // On a 10 x 10 matrix the diagonal entry (i, i) is at i + 10i = 11i, so exactly the multiples of
  // 11 hold 1.
  for (int k = 0; k < 100; ++k) EXPECT_EQ(d.Values[k], k % 11 == 0 ? 1.0 : 0.0) << k;
}

TEST(TMtxTest, ResizeIsFlat) {
  TMtx m;
  m.SetSize(2, 2);
  m.Values = {1, 2, 3, 4};
  m.SetSize(3, 3);
  EXPECT_EQ(m.Values, (std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0, 0}));  // old (0,1) is now (2,0)
  // A zero column count empties Values but keeps Rows. A zero row count zeroes both.
  m.SetSize(4, 0);
  EXPECT_EQ(m.Count, 0);
  EXPECT_EQ(m.Rows, 4);
  EXPECT_TRUE(m.Values.empty());
  m.SetSize(0, 5);
  EXPECT_EQ(m.Count, 0);
  EXPECT_EQ(m.Rows, 0);
}

TEST(TMtxTest, SizesOutOfRangeAreRejectedAndChangeNothing) {
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  // 65536 * 32768 = 2^31, one past the int32 maximum, so the product overflows even though each
  // side fits.
  const std::pair<std::int32_t, std::int32_t> bad[] = {{-1, 2}, {2, -1}, {65536, 32768}, {big, 2}};
  for (const auto& [rows, cols] : bad) {
    TMtx m;
    m.SetSize(2, 2);
    m.Put(1, 1, 5.0);
    const TMtx before = m;
    EXPECT_THROW(m.SetSize(rows, cols), std::invalid_argument) << rows << " x " << cols;
    EXPECT_EQ(m, before);
  }
}

#ifndef NDEBUG
TEST(ContainersDeathTest, OutOfRangeAccessIsCaughtInCheckedBuilds) {
  TVec v;
  v.SetSize(3);
  EXPECT_DEATH(v.Get(3), "out of range");
  EXPECT_DEATH(v.Put(-1, 0.0), "out of range");
  TMtx m;
  m.SetSize(2, 2);
  EXPECT_DEATH(m.Put(2, 0, 1.0), "out of range");
  EXPECT_DEATH(m.Put(0, 2, 1.0), "out of range");
}
#endif

}  // namespace
}  // namespace gpugmres
