// How the rows of a system of order n are split among P processes: contiguous blocks in rank
// order, balanced so that the first n mod P ranks hold one row more than the others; with n < P
// the last ranks hold none. The solver's partition, the file readers (each process reads only its
// own rows) and the tools all use this one rule. No MPI here.
//
// The other rule balances stored entries instead of rows (NonzeroRowBegins): for a sparse matrix
// whose rows differ much in length, each process holds about nnz/P entries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace gpugmres {

struct RowBlock {
  std::int64_t begin = 0;  // the first own row
  std::int64_t count = 0;  // the number of own rows (may be 0)
  std::int64_t end() const { return begin + count; }  // one past the last own row
};

// The block of rank `rank` of `ranks` in a system of order n. Throws std::invalid_argument for
// n < 0, ranks < 1 or a rank outside 0 .. ranks-1.
inline RowBlock RowBlockOf(std::int64_t n, int rank, int ranks) {
  if (n < 0 || ranks < 1 || rank < 0 || rank >= ranks) {
    throw std::invalid_argument("RowBlockOf: no block " + std::to_string(rank) + " of " + std::to_string(ranks) +
                                " for order " + std::to_string(n));
  }
  const std::int64_t base = n / ranks;
  const std::int64_t extra = n % ranks;  // the first `extra` ranks hold base + 1 rows
  const std::int64_t r = rank;
  return RowBlock{r * base + std::min(r, extra), base + (r < extra ? 1 : 0)};
}

inline std::int64_t RowBegin(std::int64_t n, int rank, int ranks) { return RowBlockOf(n, rank, ranks).begin; }
inline std::int64_t RowCount(std::int64_t n, int rank, int ranks) { return RowBlockOf(n, rank, ranks).count; }

// The blocks balanced by stored entries, as the first row of each: rank r's block begins at the
// row b_r where the entries of the rows before it, E(b_r), come nearest to r * total / P. Exactly:
// i_r is the first row with E(i_r) >= r * total / P, and b_r is i_r - 1 when E(i_r - 1) is strictly
// nearer to r * total / P, i_r otherwise; b_0 = 0, b_P = n. The b_r never decrease; a rank whose
// share would be less than half a row's entries may get no rows.
//
// Each b_r depends only on E(i_r - 1) and E(i_r), so it can be found by the one process that holds
// the count of row i_r - 1: NonzeroRowBeginsWithin works on a slice of the rows, and the slices
// together give what NonzeroRowBegins gives for the whole.

// counts[0 .. rows-1] are the entries of rows firstRow .. firstRow + rows - 1, entriesBefore =
// E(firstRow) and total = E(n) > 0. For every r in 1 .. ranks-1 whose row i_r - 1 lies in the
// slice: begins[r] := b_r and entriesAt[r] := E(b_r). Other slots are left as they are. Both
// vectors hold ranks + 1 values.
inline void NonzeroRowBeginsWithin(const std::int64_t* counts, std::int64_t rows, std::int64_t firstRow,
                                   std::int64_t entriesBefore, std::int64_t total, int ranks,
                                   std::vector<std::int64_t>& begins, std::vector<std::int64_t>& entriesAt) {
  // E >= r * total / P, and |E - r * total / P| * P, in exact integers
  __extension__ typedef __int128 Wide;
  const auto reaches = [&](std::int64_t e, int r) { return static_cast<Wide>(e) * ranks >= static_cast<Wide>(r) * total; };
  const auto distance = [&](std::int64_t e, int r) {
    const Wide d = static_cast<Wide>(e) * ranks - static_cast<Wide>(r) * total;
    return d < 0 ? -d : d;
  };
  std::int64_t before = entriesBefore;  // E(firstRow + k)
  int r = 1;
  while (r < ranks && reaches(before, r)) ++r;  // i_r <= firstRow: another slice's
  for (std::int64_t k = 0; k < rows && r < ranks; ++k) {
    const std::int64_t after = before + counts[k];  // E(firstRow + k + 1)
    for (; r < ranks && reaches(after, r); ++r) {   // i_r = firstRow + k + 1
      const bool earlier = distance(before, r) < distance(after, r);
      begins[static_cast<std::size_t>(r)] = firstRow + k + (earlier ? 0 : 1);
      entriesAt[static_cast<std::size_t>(r)] = earlier ? before : after;
    }
    before = after;
  }
}

// The first rows of the P blocks of a system of order n by the row rule above (RowBlockOf), and n:
// P + 1 values.
inline std::vector<std::int64_t> RowBegins(std::int64_t n, int ranks) {
  std::vector<std::int64_t> begins(static_cast<std::size_t>(std::max(ranks, 0)) + 1, n);
  for (int r = 0; r < ranks; ++r) begins[static_cast<std::size_t>(r)] = RowBlockOf(n, r, ranks).begin;
  return begins;
}

// The first rows of the P blocks balanced by stored entries, from the entries of every row
// (counts[i] >= 0, n = counts.size()), and n: P + 1 values. Without any entry, the row rule.
// Throws std::invalid_argument for ranks < 1 or a negative count.
inline std::vector<std::int64_t> NonzeroRowBegins(const std::vector<std::int64_t>& counts, int ranks) {
  const std::int64_t n = static_cast<std::int64_t>(counts.size());
  if (ranks < 1) throw std::invalid_argument("NonzeroRowBegins: " + std::to_string(ranks) + " ranks");
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (counts[static_cast<std::size_t>(i)] < 0) {
      throw std::invalid_argument("NonzeroRowBegins: row " + std::to_string(i) + " has a negative count " +
                                  std::to_string(counts[static_cast<std::size_t>(i)]));
    }
    total += counts[static_cast<std::size_t>(i)];
  }
  if (total == 0) return RowBegins(n, ranks);
  std::vector<std::int64_t> begins(static_cast<std::size_t>(ranks) + 1, 0), entriesAt(begins.size(), 0);
  begins.back() = n;
  NonzeroRowBeginsWithin(counts.data(), n, 0, 0, total, ranks, begins, entriesAt);
  return begins;
}

}  // namespace gpugmres
