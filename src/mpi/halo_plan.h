// Which entries of x a process's rows of a sparse A need from the other processes (its halo),
// computed from the row blocks and the rows' global column indices alone. No MPI here: the
// distributed CSR operator (halo_csr_operator.h) builds its exchange from these lists, and tests
// compare them with a plain computation from the whole matrix.
//
// Column c of A multiplies x[c], which the process whose row block holds c owns. A process's
// receive lists name, for each other process owning a column its rows touch, those columns:
// ascending and unique, the owners in rank order. Their concatenation is therefore the ascending
// list of every column outside the own block, and a column's place in it is its ghost index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/csr_view.h"
#include "mpi/row_blocks.h"

namespace gpugmres {

// Lists of global indices per other process, CSR-like: ranks[i] goes with
// indices[offsets[i] .. offsets[i+1]).
struct HaloLists {
  std::vector<int> ranks;                  // ascending
  std::vector<std::int64_t> offsets{0};    // ranks.size() + 1 entries
  std::vector<std::int64_t> indices;       // ascending within each rank's part

  std::int64_t Size() const { return static_cast<std::int64_t>(indices.size()); }
  std::int64_t Count(std::size_t i) const { return offsets[i + 1] - offsets[i]; }
  bool operator==(const HaloLists&) const = default;
};

// Throws std::invalid_argument unless the blocks are contiguous, in rank order, start at 0 and
// end at n (blocks may be empty).
inline void CheckRowBlocks(const std::vector<RowBlock>& blocks, std::int64_t n) {
  std::int64_t next = 0;
  for (std::size_t r = 0; r < blocks.size(); ++r) {
    if (blocks[r].begin != next || blocks[r].count < 0) {
      throw std::invalid_argument("row blocks: rank " + std::to_string(r) + "'s block starts at " +
                                  std::to_string(blocks[r].begin) + " with " + std::to_string(blocks[r].count) +
                                  " rows; expected a contiguous block from row " + std::to_string(next));
    }
    next = blocks[r].end();
  }
  if (next != n) {
    throw std::invalid_argument("row blocks: the blocks end at row " + std::to_string(next) + ", not at the order " +
                                std::to_string(n));
  }
}

// The rank whose block holds row (and column) c of checked blocks; -1 when none does.
inline int OwnerOf(const std::vector<RowBlock>& blocks, std::int64_t c) {
  // the first block ending after c; empty blocks end where the next begins, so they are passed
  const auto it = std::partition_point(blocks.begin(), blocks.end(), [c](const RowBlock& b) { return b.end() <= c; });
  if (it == blocks.end() || it->begin > c || c < 0) return -1;
  return static_cast<int>(it - blocks.begin());
}

// The receive lists of process `rank` whose rows (A.rows = its block's count, global column
// indices; values of any scalar, not read) are given: for each other owner of a column they touch,
// those columns.
template <class S>
HaloLists ReceiveLists(const std::vector<RowBlock>& blocks, int rank, const CsrViewOf<S>& A) {
  const RowBlock own = blocks.at(static_cast<std::size_t>(rank));
  std::vector<std::int64_t> outside;
  for (std::int64_t k = 0; k < A.nnz; ++k) {
    const std::int64_t c = A.Col(k);
    if (c < own.begin || c >= own.end()) outside.push_back(c);
  }
  std::sort(outside.begin(), outside.end());
  outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
  HaloLists lists;
  lists.indices = std::move(outside);
  // ascending columns come owner by owner, in rank order
  for (std::size_t k = 0; k < lists.indices.size();) {
    const int owner = OwnerOf(blocks, lists.indices[k]);
    if (owner < 0) throw std::invalid_argument("halo: column " + std::to_string(lists.indices[k]) + " has no owner");
    const std::int64_t end = blocks[static_cast<std::size_t>(owner)].end();
    std::size_t stop = k;
    while (stop < lists.indices.size() && lists.indices[stop] < end) ++stop;
    lists.ranks.push_back(owner);
    lists.offsets.push_back(static_cast<std::int64_t>(stop));
    k = stop;
  }
  return lists;
}

}  // namespace gpugmres
