// The solver's partition over an MPI communicator: each rank owns a contiguous block of rows
// (row_blocks.h), global sums are one MPI_Allreduce and the gathered vector one MPI_Allgatherv,
// and each of them also carries every rank's failure code, so a failure on one rank ends the
// solve on all of them at the same collective (partition.h).
//
// A program that solves on P ranks: create the partition from MPI_COMM_WORLD and the order n,
// read the own rows Block().begin .. Block().end()-1 of A and b, call Gmres with the partition,
// then AgreeOnOutcome (outcome.h) and GatherToRoot for rank 0 to write the solution.
//
// Not thread-safe: one thread of a process calls the partition (MPI_THREAD_FUNNELED suffices).
#pragma once

#include <mpi.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "linalg/partition.h"
#include "mpi/row_blocks.h"

namespace gpugmres {

class MpiPartition final : public Partition {
 public:
  // Collective over comm: every rank calls it with the same n, and owns its block by RowBlockOf.
  // The partition works on a
  // duplicate of comm, so its collectives never meet the caller's messages. Throws
  // std::invalid_argument on every rank when n < 0, when the ranks disagree on n, or when n plus
  // the number of ranks does not fit MPI's int counts.
  MpiPartition(MPI_Comm comm, std::int64_t n);
  // The same with the blocks given: rank r owns rows rowBegins[r] .. rowBegins[r+1]-1 (P + 1
  // values, e.g. NonzeroRowBegins in row_blocks.h). Collective: throws std::invalid_argument on
  // every rank when the ranks disagree on n or on any value of rowBegins, when it does not hold
  // P + 1 values, does not begin at 0 and end at n, or decreases somewhere, or when n plus the
  // number of ranks does not fit MPI's int counts.
  MpiPartition(MPI_Comm comm, std::int64_t n, std::vector<std::int64_t> rowBegins);
  // Frees the duplicate; must run before MPI_Finalize (a partition that outlives MPI frees
  // nothing).
  ~MpiPartition() override;
  MpiPartition(const MpiPartition&) = delete;
  MpiPartition& operator=(const MpiPartition&) = delete;

  std::int64_t Order() const override { return n_; }
  std::int64_t RowBegin() const override { return block_.begin; }
  std::int64_t RowCount() const override { return block_.count; }
  int Rank() const override { return rank_; }
  int Ranks() const override { return ranks_; }
  RowBlock Block() const { return block_; }
  RowBlock BlockOf(int rank) const;
  // Every rank's first row, and n: P + 1 values.
  const std::vector<std::int64_t>& RowBegins() const { return begins_; }
  MPI_Comm Comm() const { return comm_; }

  // One MPI_Allreduce of the count values followed by one slot per rank, in which each rank
  // puts its failure code; everyone reads the lowest failing rank off the slots.
  CollectiveStatus Sum(double* values, int count, int code) override;
  // One MPI_Allgatherv in which each rank's block carries one more double, its failure code.
  // bytesGathered counts the values received from the other ranks, (n - RowCount) * 8 bytes.
  CollectiveStatus Gather(const double* local, double* full, int code) override;
  // The same for complex values, one MPI_Allgatherv of MPI_C_DOUBLE_COMPLEX whose failure slot is
  // a complex value (the code in its real part); bytesGathered counts 16 bytes a value.
  CollectiveStatus GatherComplex(const std::complex<double>* local, std::complex<double>* full, int code) override;
  // Makes the complex gather's buffer now (n + ranks complex values), so that the first complex
  // gather allocates nothing: a program that solves a complex system with gathers calls it
  // before the solve, where an allocation failure can still be agreed on. Throws std::bad_alloc.
  void ReserveComplexGather();

  // After a solve that every rank finished: the whole vector on `root` (n values; empty on the
  // other ranks) from every rank's block, by one MPI_Gatherv.
  std::vector<double> GatherToRoot(const double* local, int root = 0);
  std::vector<std::complex<double>> GatherToRoot(const std::complex<double>* local, int root = 0);

 private:
  MPI_Comm comm_ = MPI_COMM_NULL;
  int rank_ = 0;
  int ranks_ = 1;
  std::int64_t n_ = 0;
  RowBlock block_;
  std::vector<std::int64_t> begins_;  // every rank's first row, and n
  std::vector<int> counts_;  // per rank: its rows plus the failure slot
  std::vector<int> displs_;
  std::vector<double> sumBuffer_;
  std::vector<double> gatherBuffer_;  // n + ranks values
  std::vector<std::complex<double>> complexGatherBuffer_;  // likewise, made by ReserveComplexGather

  template <class T>
  CollectiveStatus GatherValues(const T* local, T* full, int code, std::vector<T>& buffer);
  template <class T>
  std::vector<T> GatherValuesToRoot(const T* local, int root);

  void Lay(std::vector<std::int64_t> rowBegins);  // the blocks, the gather's counts and buffer
};

}  // namespace gpugmres
