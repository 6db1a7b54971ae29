// How a solve is spread over processes: each owns a contiguous block of rows of A and of every
// vector of length n. The solver asks its partition for three things only: the global sums of a
// few local doubles, the full vector gathered from the local blocks, and which rows are its own.
// One process needs no partition (the solver's default); the MPI partition (src/dist) implements
// the same calls with MPI_Allreduce and MPI_Allgatherv.
//
// Failures never leave a process waiting: every collective carries each process's failure code
// (0 = none), and all processes learn the lowest failing rank and its code from the same call. A
// process that failed keeps reaching the collectives it owes until one of them has told everyone.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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

class Partition {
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
  // full[0 .. Order-1] := every process's local[0 .. RowCount-1], in rank order.
  virtual CollectiveStatus Gather(const double* local, double* full, int code) = 0;

  // What the collectives cost so far: calls, payload bytes received by this process, seconds.
  std::uint64_t reductions = 0;
  std::uint64_t gathers = 0;
  std::uint64_t bytesGathered = 0;
  double commSeconds = 0.0;  // in every collective and exchange
  // Halo exchanges of an operator that takes its own rows (operator.h), counted by it: calls,
  // the values sent to and received from the neighbours, in bytes.
  std::uint64_t exchanges = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  double reductionSeconds = 0.0;  // in sums
  double exchangeSeconds = 0.0;   // in gathers and halo exchanges
};

// Gmres (gmres.h) over a partition: A is this process's block of rows (Rows() = RowCount, Cols() =
// Order) and b, x its blocks; every process calls it with the same settings. A null partition is
// the one-process solve.
int Gmres(Operator& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report,
          Partition* partition, Preconditioner* M = nullptr);
int Gmres(const MatrixView& A, const double* b, double* x, const GmresSettings& settings, GmresReport* report,
          Partition* partition);

}  // namespace gpugmres
