// How a solve is spread over processes: each owns a contiguous block of rows of A and of every
// vector of length n. The solver asks its partition for three things only: the global sums of a
// few local doubles, the full vector gathered from the local blocks, and which rows are its own.
// One process needs no partition (the solver's default); the MPI partition (src/mpi) implements
// the same calls with MPI_Allreduce and MPI_Allgatherv. Norms are summed as scaled sums of squares
// (SumSquares), so that a norm in the double range is found whatever its squares.
//
// Failures never leave a process waiting: every collective carries each process's failure code
// (0 = none), and all processes learn the lowest failing rank and its code from the same call. A
// process that failed keeps reaching the collectives it owes until one of them has told everyone.
#pragma once

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/comm_counters.h"
#include "linalg/range_squares.h"
#include "linalg/scaled_squares.h"

#include "linalg/gmres.h"

namespace gpugmres {

// Failure codes carried by collectives, as the command-line tools use them for exit codes.
constexpr int kFailureInput = 2;   // bad input
constexpr int kFailureDevice = 3;  // a device or floating-point error

struct CollectiveStatus {
  int failedRank = -1;  // the lowest rank that failed, or -1
  int code = 0;         // its failure code
  bool failed() const { return failedRank >= 0; }
};

// What a process throws when another one failed: the failing process reports its own error.
class PeerFailure : public std::runtime_error {
 public:
  PeerFailure(int rank, int code)
      : std::runtime_error("rank " + std::to_string(rank) + " failed"), rank_(rank), code_(code) {}
  int rank() const { return rank_; }
  int code() const { return code_; }

 private:
  int rank_;
  int code_;
};

// The partition counts what its collectives cost as it goes (CommCounters, the fields it derives).
class Partition : public CommCounters {
 public:
  virtual ~Partition() = default;

  virtual std::int64_t Order() const = 0;     // n, the global order
  virtual std::int64_t RowBegin() const = 0;  // the first own row
  virtual std::int64_t RowCount() const = 0;  // the number of own rows (may be 0)
  virtual int Rank() const = 0;
  virtual int Ranks() const = 0;

  // values[0 .. count-1] := their sums over all processes. `code` is this process's failure
  // (0 = none); when any process failed the values are unspecified.
  virtual CollectiveStatus Sum(double* values, int count, int code) = 0;
  // pairs[0 .. count-1] := their combinations over all processes: each result stands for the sum
  // of what every process's pair stands for (scaled_squares.h), and its norm is a double whenever
  // the global norm is. Every process gets the same pairs. `code` as for Sum; one collective.
  //
  // This default reduces each pair's norm as a sum of squares split in three ranges
  // (range_squares.h): one Sum of three doubles per pair, additive, so every process gets the
  // same bits, and nothing leaves the double range on the way.
  virtual CollectiveStatus SumSquares(ScaledSquares* pairs, int count, int code) {
    const std::size_t n = static_cast<std::size_t>(count > 0 ? count : 0);
    std::vector<double> sums(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      RangeSquares r;
      r.Add(pairs[i].Norm());
      sums[3 * i] = r.small;
      sums[3 * i + 1] = r.medium;
      sums[3 * i + 2] = r.big;
    }
    const CollectiveStatus status = Sum(sums.data(), 3 * count, code);
    for (std::size_t i = 0; i < n; ++i) {
      pairs[i] = ScaledSquares::Of(RangeSquares{sums[3 * i], sums[3 * i + 1], sums[3 * i + 2]}.Norm());
    }
    return status;
  }
  // full[0 .. Order-1] := every process's local[0 .. RowCount-1], in rank order.
  virtual CollectiveStatus Gather(const double* local, double* full, int code) = 0;
  // The same for complex vectors (RowCount complex values of this process, Order in all). This
  // default gathers the real parts and the imaginary parts with two Gathers of doubles (two
  // collectives, each carrying `code`); a partition that can move the pairs in one collective
  // (MPI_C_DOUBLE_COMPLEX, or 2*RowCount doubles at 2*RowBegin) overrides it.
  virtual CollectiveStatus GatherComplex(const std::complex<double>* local, std::complex<double>* full, int code) {
    const std::size_t own = static_cast<std::size_t>(RowCount() > 0 ? RowCount() : 0);
    const std::size_t n = static_cast<std::size_t>(Order() > 0 ? Order() : 0);
    std::vector<double> part(own), whole(n);
    for (std::size_t i = 0; i < own; ++i) part[i] = local[i].real();
    const CollectiveStatus first = Gather(part.data(), whole.data(), code);
    for (std::size_t i = 0; i < n; ++i) full[i].real(whole[i]);
    for (std::size_t i = 0; i < own; ++i) part[i] = local[i].imag();
    const CollectiveStatus second = Gather(part.data(), whole.data(), code);
    for (std::size_t i = 0; i < n; ++i) full[i].imag(whole[i]);
    return first.failed() ? first : second;
  }
};

// Gmres (gmres.h) over a partition: A is this process's block of rows (Rows() = RowCount, Cols() =
// Order) and b, x its blocks; every process calls it with the same settings. A null partition is
// the one-process solve. A complex solve sums each complex value as its pair of doubles (Sum of
// 2*count doubles) and gathers with GatherComplex.
int Gmres(Operator& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report,
          Partition* partition, Preconditioner* M = nullptr);
int Gmres(const MatrixView& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report,
          Partition* partition);
int Gmres(ComplexOperator& A, const Complex* b, Complex* x, const GmresSettings& settings, GmresReport* report,
          Partition* partition, ComplexPreconditioner* M = nullptr);

}  // namespace gpugmres
