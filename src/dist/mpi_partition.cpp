#include "mpi_partition.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace gpugmres {

MpiPartition::MpiPartition(MPI_Comm comm, std::int64_t n) : n_(n) {
  MPI_Comm_dup(comm, &comm_);
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &ranks_);
  // Every rank must see the same order: the largest n and the largest -n tell.
  long long bounds[2] = {static_cast<long long>(n), -static_cast<long long>(n)};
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
    MPI_Comm_free(&comm_);
    throw std::invalid_argument(bad);
  }
  block_ = RowBlockOf(n_, rank_, ranks_);
  counts_.resize(static_cast<std::size_t>(ranks_));
  displs_.resize(static_cast<std::size_t>(ranks_));
  for (int r = 0; r < ranks_; ++r) {
    const RowBlock b = RowBlockOf(n_, r, ranks_);
    counts_[static_cast<std::size_t>(r)] = static_cast<int>(b.count + 1);
    displs_[static_cast<std::size_t>(r)] = static_cast<int>(b.begin + r);
  }
  gatherBuffer_.resize(static_cast<std::size_t>(n_ + ranks_));
}

MpiPartition::~MpiPartition() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized && comm_ != MPI_COMM_NULL) MPI_Comm_free(&comm_);
}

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

CollectiveStatus MpiPartition::Gather(const double* local, double* full, int code) {
  double* mine = gatherBuffer_.data() + displs_[static_cast<std::size_t>(rank_)];
  std::copy(local, local + block_.count, mine);
  mine[block_.count] = code;
  const double t0 = MPI_Wtime();
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, gatherBuffer_.data(), counts_.data(), displs_.data(), MPI_DOUBLE,
                 comm_);
  const double t = MPI_Wtime() - t0;
  commSeconds += t;
  exchangeSeconds += t;
  ++gathers;
  bytesGathered += static_cast<std::uint64_t>(n_ - block_.count) * sizeof(double);
  CollectiveStatus st;
  for (int r = 0; r < ranks_ && !st.failed(); ++r) {
    const std::size_t r_ = static_cast<std::size_t>(r);
    const double slot = gatherBuffer_[static_cast<std::size_t>(displs_[r_] + counts_[r_] - 1)];
    if (slot != 0.0) st = CollectiveStatus{r, static_cast<int>(slot)};
  }
  if (st.failed()) return st;
  for (int r = 0; r < ranks_; ++r) {
    const std::size_t r_ = static_cast<std::size_t>(r);
    const double* from = gatherBuffer_.data() + displs_[r_];
    std::copy(from, from + (counts_[r_] - 1), full + (displs_[r_] - r));
  }
  return st;
}

std::vector<double> MpiPartition::GatherToRoot(const double* local, int root) {
  std::vector<int> counts(static_cast<std::size_t>(ranks_)), displs(static_cast<std::size_t>(ranks_));
  for (int r = 0; r < ranks_; ++r) {
    const RowBlock b = BlockOf(r);
    counts[static_cast<std::size_t>(r)] = static_cast<int>(b.count);
    displs[static_cast<std::size_t>(r)] = static_cast<int>(b.begin);
  }
  std::vector<double> full(rank_ == root ? static_cast<std::size_t>(n_) : 0);
  const double t0 = MPI_Wtime();
  MPI_Gatherv(local, static_cast<int>(block_.count), MPI_DOUBLE, full.data(), counts.data(), displs.data(), MPI_DOUBLE,
              root, comm_);
  commSeconds += MPI_Wtime() - t0;
  ++gathers;
  if (rank_ == root) bytesGathered += static_cast<std::uint64_t>(n_ - block_.count) * sizeof(double);
  return full;
}

}  // namespace gpugmres
