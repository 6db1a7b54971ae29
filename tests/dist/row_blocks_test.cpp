// The split of rows among ranks by stored entries: boundaries for rows of every shape, and the
// distributed search over slices of the rows giving the same boundaries as the whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "mpi/row_blocks.h"

namespace gpugmres {
namespace {

using Counts = std::vector<std::int64_t>;

struct SplitCase {
  const char* name;
  Counts counts;
  int ranks;
  Counts begins;
};

TEST(NonzeroRowBegins, Table) {
  const SplitCase cases[] = {
      {"uniform rows", {3, 3, 3, 3, 3, 3, 3, 3}, 4, {0, 2, 4, 6, 8}},
      // 7 entries on 3 ranks: targets 2.33 and 4.67, nearest E are 2 (row 2) and 5 (row 5)
      {"uniform, uneven targets", {1, 1, 1, 1, 1, 1, 1}, 3, {0, 2, 5, 7}},
      // 107 entries: the heavy row goes to the rank whose target lies nearest its ends
      {"one heavy row, 2 ranks", {1, 1, 1, 100, 1, 1, 1, 1}, 2, {0, 4, 8}},
      {"one heavy row, 3 ranks", {1, 1, 1, 100, 1, 1, 1, 1}, 3, {0, 3, 4, 8}},
      {"heavy first row", {100, 1, 1, 1}, 2, {0, 1, 4}},
      {"heavy last row", {1, 1, 1, 100}, 2, {0, 3, 4}},
      {"empty rows", {0, 0, 5, 0, 0, 5, 0, 0}, 2, {0, 3, 8}},
      {"no entries at all: the row rule", {0, 0, 0, 0, 0}, 2, {0, 3, 5}},
      // targets 1, 2, 3 of 4 entries: ties go to the later row
      {"more ranks than rows", {2, 2}, 4, {0, 1, 1, 2, 2}},
      {"one rank", {5, 0, 7}, 1, {0, 3}},
      {"no rows", {}, 3, {0, 0, 0, 0}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(NonzeroRowBegins(c.counts, c.ranks), c.begins) << c.name;
  }
}

TEST(NonzeroRowBegins, RefusesBadInput) {
  EXPECT_THROW(NonzeroRowBegins({1, 2}, 0), std::invalid_argument);
  EXPECT_THROW(NonzeroRowBegins({1, -1, 2}, 2), std::invalid_argument);
}

// Random rows (many empty, some heavy) on 1..9 ranks: blocks cover the rows in order, each rank's
// entries are within the heaviest row of its target, and every way of cutting the rows into
// slices finds the same boundaries.
TEST(NonzeroRowBegins, SlicesAgreeWithTheWhole) {
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    const std::int64_t n = static_cast<std::int64_t>(random() % 60);
    Counts counts(static_cast<std::size_t>(n));
    std::int64_t total = 0, heaviest = 0;
    for (auto& c : counts) {
      const unsigned kind = random() % 10;
      c = kind < 3 ? 0 : kind < 9 ? static_cast<std::int64_t>(random() % 8) : static_cast<std::int64_t>(random() % 500);
      total += c;
      heaviest = std::max(heaviest, c);
    }
    const int ranks = 1 + static_cast<int>(random() % 9);
    const Counts whole = NonzeroRowBegins(counts, ranks);
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(ranks + 1));
    EXPECT_EQ(whole.front(), 0);
    EXPECT_EQ(whole.back(), n);
    for (int r = 0; r < ranks; ++r) {
      ASSERT_LE(whole[r], whole[r + 1]) << "trial " << trial;
      if (total == 0) continue;
      // E(b_r) is within the row at the boundary of r * total / P (half a row, rounded up)
      std::int64_t e = 0;
      for (std::int64_t i = 0; i < whole[r]; ++i) e += counts[static_cast<std::size_t>(i)];
      const double target = static_cast<double>(r) * static_cast<double>(total) / ranks;
      EXPECT_LE(std::abs(static_cast<double>(e) - target), static_cast<double>(heaviest) / 2 + 0.5) << "trial " << trial;
    }
    if (total == 0) continue;
    // the same from slices cut at random places
    Counts begins(whole.size(), -1), entriesAt(whole.size(), -1);
    begins.front() = 0;
    begins.back() = n;
    std::int64_t first = 0, before = 0;
    while (first < n) {
      const std::int64_t rows = 1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n - first));
      NonzeroRowBeginsWithin(counts.data() + first, rows, first, before, total, ranks, begins, entriesAt);
      for (std::int64_t i = first; i < first + rows; ++i) before += counts[static_cast<std::size_t>(i)];
      first += rows;
    }
    EXPECT_EQ(begins, whole) << "trial " << trial;
    for (int r = 1; r < ranks; ++r) {
      std::int64_t e = 0;
      for (std::int64_t i = 0; i < whole[r]; ++i) e += counts[static_cast<std::size_t>(i)];
      EXPECT_EQ(entriesAt[r], e) << "trial " << trial << ", rank " << r;
    }
  }
}

}  // namespace
}  // namespace gpugmres
