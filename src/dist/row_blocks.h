// How the rows of a system of order n are split among P processes: contiguous blocks in rank
// order, balanced so that the first n mod P ranks hold one row more than the others; with n < P
// the last ranks hold none. The solver's partition, the file readers (each process reads only its
// own rows) and the tools all use this one rule. No MPI here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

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

}  // namespace gpugmres
