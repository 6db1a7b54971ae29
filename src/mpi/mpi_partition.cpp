/*
 * Keeps the row partition of an order-n problem across the ranks of a duplicated communicator, and
 * checks collectively that every rank agrees on the order and the block layout. Lay gives each
 * rank's block one extra slot, so that Sum and Gather carry each rank's failure code inside the
 * same collective as the values. A nonzero code is reported by the lowest rank that set one.
 * GatherToRoot gathers the plain blocks, with no code slot, to a single rank. Each collective adds
 * its time and bytes to the public counters.
 */
#include "mpi/mpi_partition.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace gpugmres {

MpiPartition::MpiPartition(MPI_Comm comm, std::int64_t n) : n_(n) {
  // The duplicate keeps these collectives apart from the caller's traffic on comm.
  MPI_Comm_dup(comm, &comm_);
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &ranks_);
  // Every rank must see the same order: the largest n and the largest -n tell.
  long long bounds[2] = {static_cast<long long>(n), -static_cast<long long>(n)};
  // The maximum of n and the maximum of -n agree only when every rank passed the same n. For
  // example, 10 on some ranks and 12 on others gives bounds {12,-10}.
  MPI_Allreduce(MPI_IN_PLACE, bounds, 2, MPI_LONG_LONG, MPI_MAX, comm_);
  const long long largest = bounds[0], smallest = -bounds[1];
  std::string bad;
  if (largest != smallest) {
    bad = "MpiPartition: the ranks disagree on the order (from " + std::to_string(smallest) + " to " +
          std::to_string(largest) + ")";
  } else if (n < 0) {
    bad = "MpiPartition: negative order " + std::to_string(n);
  } else if (n > static_cast<std::int64_t>(INT_MAX) - ranks_) {
    bad = "MpiPartition: order " + std::to_string(n) + " too large for " + std::to_string(ranks_) + " ranks";
  }
  if (!bad.empty()) {
    // The destructor does not run when the constructor throws, so the duplicate is freed here.
    MPI_Comm_free(&comm_);
    throw std::invalid_argument(bad);
  }
  Lay(gpugmres::RowBegins(n_, ranks_));
}

MpiPartition::MpiPartition(MPI_Comm comm, std::int64_t n, std::vector<std::int64_t> rowBegins) : n_(n) {
  MPI_Comm_dup(comm, &comm_);
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &ranks_);
  // The order and the length of the list first, so that the lists are compared only when every
  // rank holds one of the same length: the largest and the largest negated of each tell.
  const long long size = static_cast<long long>(rowBegins.size());
  long long bounds[4] = {static_cast<long long>(n), -static_cast<long long>(n), size, -size};
  MPI_Allreduce(MPI_IN_PLACE, bounds, 4, MPI_LONG_LONG, MPI_MAX, comm_);
  std::string bad;
  if (bounds[0] != -bounds[1]) {
    bad = "MpiPartition: the ranks disagree on the order (from " + std::to_string(-bounds[1]) + " to " +
          std::to_string(bounds[0]) + ")";
  } else if (bounds[2] != -bounds[3] || size != ranks_ + 1) {
    bad = "MpiPartition: the ranks' lists of row blocks hold from " + std::to_string(-bounds[3]) + " to " +
          std::to_string(bounds[2]) + " values; " + std::to_string(ranks_ + 1) + " are needed (one per rank, and n)";
  } else if (n < 0) {
    bad = "MpiPartition: negative order " + std::to_string(n);
  } else if (n > static_cast<std::int64_t>(INT_MAX) - ranks_) {
    bad = "MpiPartition: order " + std::to_string(n) + " too large for " + std::to_string(ranks_) + " ranks";
  } else {
    std::vector<long long> both(2 * rowBegins.size());
    for (std::size_t r = 0; r < rowBegins.size(); ++r) {
      both[r] = rowBegins[r];
      both[r + rowBegins.size()] = -static_cast<long long>(rowBegins[r]);
    }
    // Uses the same max-of-value and max-of-negation test, element by element, across the whole
    // list.
    MPI_Allreduce(MPI_IN_PLACE, both.data(), static_cast<int>(both.size()), MPI_LONG_LONG, MPI_MAX, comm_);
    for (std::size_t r = 0; r < rowBegins.size() && bad.empty(); ++r) {
      if (both[r] != -both[r + rowBegins.size()]) {
        bad = "MpiPartition: the ranks disagree on where block " + std::to_string(r) + " begins (from " +
              std::to_string(-both[r + rowBegins.size()]) + " to " + std::to_string(both[r]) + ")";
      } else if (r > 0 && rowBegins[r] < rowBegins[r - 1]) {
        bad = "MpiPartition: block " + std::to_string(r) + " begins at row " + std::to_string(rowBegins[r]) +
              ", before block " + std::to_string(r - 1) + " at row " + std::to_string(rowBegins[r - 1]);
      }
    }
    if (bad.empty() && (rowBegins.front() != 0 || rowBegins.back() != n)) {
      bad = "MpiPartition: the row blocks cover rows " + std::to_string(rowBegins.front()) + " to " +
            std::to_string(rowBegins.back()) + "; they must begin at 0 and end at the order " + std::to_string(n);
    }
  }
  if (!bad.empty()) {
    MPI_Comm_free(&comm_);
    throw std::invalid_argument(bad);
  }
  Lay(std::move(rowBegins));
}

// Each block gets one extra slot for a code and is shifted by one slot per earlier rank. For
// example, begins {0,4,4,10} give counts {5,1,7}, displs {0,5,6}, and a buffer of 13 = n + ranks
// entries.
void MpiPartition::Lay(std::vector<std::int64_t> rowBegins) {
  begins_ = std::move(rowBegins);
  block_ = BlockOf(rank_);
  counts_.resize(static_cast<std::size_t>(ranks_));
  displs_.resize(static_cast<std::size_t>(ranks_));
  for (int r = 0; r < ranks_; ++r) {
    const RowBlock b = BlockOf(r);
    counts_[static_cast<std::size_t>(r)] = static_cast<int>(b.count + 1);
    displs_[static_cast<std::size_t>(r)] = static_cast<int>(b.begin + r);
  }
  gatherBuffer_.resize(static_cast<std::size_t>(n_ + ranks_));
}

RowBlock MpiPartition::BlockOf(int rank) const {
  if (rank < 0 || rank >= ranks_) {
    throw std::invalid_argument("MpiPartition: no block " + std::to_string(rank) + " of " + std::to_string(ranks_));
  }
  const std::size_t r = static_cast<std::size_t>(rank);
  return RowBlock{begins_[r], begins_[r + 1] - begins_[r]};
}

MpiPartition::~MpiPartition() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized && comm_ != MPI_COMM_NULL) MPI_Comm_free(&comm_);
}

// A negative count is treated as 0. Each rank writes its code only in its own slot and zeros
// elsewhere, so the sum leaves every code in place. For example, with 3 ranks, count 2 and code 5
// on rank 1, the slots after the values read {0,5,0}. A code of 0 means success. The summed values
// are copied back only when no rank failed.
CollectiveStatus MpiPartition::Sum(double* values, int count, int code) {
  const std::size_t c = static_cast<std::size_t>(std::max(count, 0));
  sumBuffer_.assign(c + static_cast<std::size_t>(ranks_), 0.0);
  std::copy(values, values + c, sumBuffer_.begin());
  sumBuffer_[c + static_cast<std::size_t>(rank_)] = code;
  const double t0 = MPI_Wtime();
  MPI_Allreduce(MPI_IN_PLACE, sumBuffer_.data(), static_cast<int>(sumBuffer_.size()), MPI_DOUBLE, MPI_SUM, comm_);
  const double t = MPI_Wtime() - t0;
  commSeconds += t;
  reductionSeconds += t;
  ++reductions;
  CollectiveStatus st;
  for (int r = 0; r < ranks_ && !st.failed(); ++r) {
    const double slot = sumBuffer_[c + static_cast<std::size_t>(r)];
    if (slot != 0.0) st = CollectiveStatus{r, static_cast<int>(slot)};
  }
  if (!st.failed()) std::copy(sumBuffer_.begin(), sumBuffer_.begin() + static_cast<std::ptrdiff_t>(c), values);
  return st;
}

namespace {

// The MPI type of a value of the vectors: MPI_DOUBLE, or MPI_C_DOUBLE_COMPLEX for a pair of doubles.
template <class T>
MPI_Datatype MpiTypeOf() {
  return std::is_same_v<T, double> ? MPI_DOUBLE : MPI_C_DOUBLE_COMPLEX;
}

}  // namespace

// Writes its own block and its code at its displacement, then gathers in place. Each rank's last
// slot holds its code, stored as T(code) and read back from the real part. Without a failure, the
// blocks are copied into full at displs - r, which is each block's begin, leaving out the code
// slots. bytesGathered counts only the other ranks' rows.
template <class T>
CollectiveStatus MpiPartition::GatherValues(const T* local, T* full, int code, std::vector<T>& buffer) {
  buffer.resize(static_cast<std::size_t>(n_ + ranks_));  // made already, unless not reserved
  T* mine = buffer.data() + displs_[static_cast<std::size_t>(rank_)];
  std::copy(local, local + block_.count, mine);
  mine[block_.count] = T(code);
  const double t0 = MPI_Wtime();
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, buffer.data(), counts_.data(), displs_.data(), MpiTypeOf<T>(),
                 comm_);
  const double t = MPI_Wtime() - t0;
  commSeconds += t;
  exchangeSeconds += t;
  ++gathers;
  bytesGathered += static_cast<std::uint64_t>(n_ - block_.count) * sizeof(T);
  CollectiveStatus st;
  for (int r = 0; r < ranks_ && !st.failed(); ++r) {
    const std::size_t r_ = static_cast<std::size_t>(r);
    const T slot = buffer[static_cast<std::size_t>(displs_[r_] + counts_[r_] - 1)];
    if (slot != T(0.0)) st = CollectiveStatus{r, static_cast<int>(std::real(slot))};
  }
  if (st.failed()) return st;
  for (int r = 0; r < ranks_; ++r) {
    const std::size_t r_ = static_cast<std::size_t>(r);
    const T* from = buffer.data() + displs_[r_];
    std::copy(from, from + (counts_[r_] - 1), full + (displs_[r_] - r));
  }
  return st;
}

CollectiveStatus MpiPartition::Gather(const double* local, double* full, int code) {
  return GatherValues(local, full, code, gatherBuffer_);
}

// Sizes the complex buffer ahead of time so that GatherComplex does not need to resize it later.
void MpiPartition::ReserveComplexGather() { complexGatherBuffer_.resize(static_cast<std::size_t>(n_ + ranks_)); }

CollectiveStatus MpiPartition::GatherComplex(const std::complex<double>* local, std::complex<double>* full, int code) {
  return GatherValues(local, full, code, complexGatherBuffer_);
}

template <class T>
std::vector<T> MpiPartition::GatherValuesToRoot(const T* local, int root) {
  std::vector<int> counts(static_cast<std::size_t>(ranks_)), displs(static_cast<std::size_t>(ranks_));
  for (int r = 0; r < ranks_; ++r) {
    const RowBlock b = BlockOf(r);
    counts[static_cast<std::size_t>(r)] = static_cast<int>(b.count);
    displs[static_cast<std::size_t>(r)] = static_cast<int>(b.begin);
  }
  std::vector<T> full(rank_ == root ? static_cast<std::size_t>(n_) : 0);
  const double t0 = MPI_Wtime();
  MPI_Gatherv(local, static_cast<int>(block_.count), MpiTypeOf<T>(), full.data(), counts.data(), displs.data(),
              MpiTypeOf<T>(), root, comm_);
  commSeconds += MPI_Wtime() - t0;
  ++gathers;
  if (rank_ == root) bytesGathered += static_cast<std::uint64_t>(n_ - block_.count) * sizeof(T);
  return full;
}

std::vector<double> MpiPartition::GatherToRoot(const double* local, int root) {
  return GatherValuesToRoot(local, root);
}

std::vector<std::complex<double>> MpiPartition::GatherToRoot(const std::complex<double>* local, int root) {
  return GatherValuesToRoot(local, root);
}

}  // namespace gpugmres
