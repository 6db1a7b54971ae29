#include "app/demo_system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace gpugmres {
namespace {

double At(const TMtx& a, int i, int j) { return a.Values[static_cast<std::size_t>(i + j * a.Rows)]; }

// Hands out a fixed sequence and counts what was taken; running past its end is a failure.
struct Sequence {
  std::vector<int> draws;
  std::size_t taken = 0;
  DrawSource Source() {
    return [this] {
      if (taken >= draws.size()) throw std::logic_error("more draws taken than the sequence holds");
      return draws[taken++];
    };
  }
};

// The double nearest to the two-decimal number numerator/100, read from its decimal text by
// strtod (correctly rounded), independently of how the builder computes it.
double NearestToHundredths(int numerator) {
  const int magnitude = std::abs(numerator);
  char text[32];
  std::snprintf(text, sizeof text, "%s%d.%02d", numerator < 0 ? "-" : "", magnitude / 100, magnitude % 100);
  return std::strtod(text, nullptr);
}

TEST(TestSystem, TakesTwoHundredDrawsRowByRowInTheStatedOrder) {
  Sequence seq;
  for (int k = 0; k < kDrawsPerSystem; ++k) seq.draws.push_back((k * 37 + k * k * 11 + 5) % 100);
  const TestSystem s = BuildTestSystem(seq.Source());

  EXPECT_EQ(seq.taken, 200u);
  ASSERT_EQ(s.N, 10);
  ASSERT_EQ(s.A.Rows, 10);
  ASSERT_EQ(s.A.Count, 100);
  ASSERT_EQ(s.B.Count, 10);
  ASSERT_EQ(s.X.Count, 10);
  // Row i takes draws 20i .. 20i+19: r1, r2 for B[i], then r3, r4 for each j != i from the left.
  for (int i = 0; i < 10; ++i) {
    const int base = 20 * i;
    EXPECT_EQ(s.B.Get(i), NearestToHundredths(300 + seq.draws[base] - seq.draws[base + 1])) << "B[" << i << "]";
    EXPECT_EQ(s.X.Get(i), 0.0);
    EXPECT_FALSE(std::signbit(s.X.Get(i)));
    int next = base + 2;
    for (int j = 0; j < 10; ++j) {
      if (j == i) {
        EXPECT_EQ(At(s.A, i, j), 30.0);
        continue;
      }
      EXPECT_EQ(At(s.A, i, j), NearestToHundredths(seq.draws[next] - seq.draws[next + 1])) << i << "," << j;
      next += 2;
    }
  }
  // Spot values worked out by hand: draws 0..3 are 5, 53, 23, 15; draws 20..23 are 45, 33, 43, 75.
  EXPECT_EQ(s.B.Get(0), 2.52);
  EXPECT_EQ(At(s.A, 0, 1), 0.08);
  EXPECT_EQ(s.B.Get(1), 3.12);
  EXPECT_EQ(At(s.A, 1, 0), -0.32);
}

// Every pair of draws gives the double nearest to its two-decimal value: one rounding of the
// integer numerator over 100. Term-by-term evaluation differs in the last bit for many pairs,
// which this test would catch.
TEST(TestSystem, StoresTheDoubleNearestToEachTwoDecimalValue) {
  int termByTermDiffersB = 0;
  int termByTermDiffersA = 0;
  for (int p = 0; p < 100; ++p) {
    for (int q = 0; q < 100; ++q) {
      int k = 0;
      const TestSystem s = BuildTestSystem([&] { return (k++ % 2 == 0) ? p : q; });
      ASSERT_EQ(s.B.Get(0), NearestToHundredths(300 + p - q)) << "r1=" << p << " r2=" << q;
      ASSERT_EQ(At(s.A, 0, 1), NearestToHundredths(p - q)) << "r3=" << p << " r4=" << q;
      if (p / 100.0 + 3 - q / 100.0 != s.B.Get(0)) ++termByTermDiffersB;
      if (p / 100.0 - q / 100.0 != At(s.A, 0, 1)) ++termByTermDiffersA;
    }
  }
  // The examples of the listing: r1 = 47, r2 = 0 gives 3.47; r3 = 50, r4 = 51 gives -0.01.
  EXPECT_EQ(NearestToHundredths(300 + 47 - 0), 3.47);
  EXPECT_EQ(NearestToHundredths(50 - 51), -0.01);
  // The two evaluations really do differ, for a sizeable share of the pairs.
  EXPECT_GT(termByTermDiffersB, 1000);
  EXPECT_GT(termByTermDiffersA, 1000);
}

TEST(TestSystem, RejectsADrawOutsideTheRange) {
  for (int bad : {-1, 100}) {
    int k = 0;
    try {
      BuildTestSystem([&] { return ++k == 5 ? bad : 7; });
      FAIL() << "a draw of " << bad << " was accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find("draw 5 is " + std::to_string(bad)), std::string::npos) << e.what();
    }
  }
}

TEST(RandomDraws, ASeedGivesOneSequenceEveryValueInRange) {
  RandomDraws a(42), b(42), c(43);
  std::set<int> seen;
  bool differs = false;
  for (int k = 0; k < 5000; ++k) {
    const int x = a();
    ASSERT_EQ(x, b());
    ASSERT_GE(x, 0);
    ASSERT_LE(x, 99);
    seen.insert(x);
    differs = differs || x != c();
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(differs);
  EXPECT_EQ(a.Seed(), 42u);
}

}  // namespace
}  // namespace gpugmres
