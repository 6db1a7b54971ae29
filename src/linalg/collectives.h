// The failure protocol of a solve's collectives (partition.h): no process is ever left waiting.
//
// Alone (no partition), a failure throws at once and the collectives do nothing. With a partition,
// a process's first failure is kept, the work that would follow it is skipped, and the process
// goes on reaching the collectives it owes; the next one carries its failure code to every
// process, and there the failing process rethrows its own error while the others throw
// PeerFailure naming it.
#pragma once

#include <complex>
#include <exception>

#include "linalg/partition.h"

namespace gpugmres {

class Collectives {
 public:
  explicit Collectives(Partition* partition) : part_(partition) {}

  Partition* partition() const { return part_; }
  bool Alone() const { return part_ == nullptr; }
  // Whether this process failed and has not yet told the others.
  bool Failed() const { return static_cast<bool>(pending_); }

  // Alone, throws e. With a partition, keeps the first failure until the next collective.
  template <typename E>
  void Fail(const E& e) {
    if (part_ == nullptr) throw e;
    if (!pending_) pending_ = std::make_exception_ptr(e);
  }
  // Runs f, work that throws on failure (a device call, an operator's or preconditioner's work).
  // With a partition its exception becomes this process's failure, and after a failure f is
  // skipped.
  template <typename F>
  void Guard(F&& f) {
    if (part_ == nullptr) return f();
    if (pending_) return;
    try {
      f();
    } catch (...) {
      pending_ = std::current_exception();
    }
  }
  // With a partition, a value computed from the own rows alone that is not finite (a NaN or an
  // infinity in this process's rows, or a product of them beyond the double range) is this
  // process's failure, raised as a FloatingPointError at `where`. Alone, the checks on the global
  // result that follow raise the same error.
  void Own(double value, const char* where);
  void Own(const std::complex<double>& value, const char* where) {
    Own(value.real(), where);
    Own(value.imag(), where);
  }

  // This process's failure code: 0, kFailureInput for bad input from a host operator (its answer
  // unusable is the caller's input), kFailureDevice for anything else.
  int Code() const;
  // After a collective: throws this process's own error, or PeerFailure naming the failed one.
  void After(CollectiveStatus status);

  // values := their global sums (nothing alone).
  void Sum(double* values, int count) {
    if (part_ != nullptr) After(part_->Sum(values, count, Code()));
  }
  // The same for complex values: each is its pair of doubles, summed as two doubles.
  void Sum(std::complex<double>* values, int count) { Sum(reinterpret_cast<double*>(values), 2 * count); }
  // pairs := their global combinations (nothing alone); see Partition::SumSquares.
  void SumSquares(ScaledSquares* pairs, int count) {
    if (part_ != nullptr) After(part_->SumSquares(pairs, count, Code()));
  }
  // full := the own blocks of every process (partition.h); alone, nothing.
  void Gather(const double* local, double* full) {
    if (part_ != nullptr) After(part_->Gather(local, full, Code()));
  }
  void Gather(const std::complex<double>* local, std::complex<double>* full) {
    if (part_ != nullptr) After(part_->GatherComplex(local, full, Code()));
  }
  // Every process learns whether any failed (the end of a phase without a collective of its own).
  void Agree() { Sum(static_cast<double*>(nullptr), 0); }

 private:
  Partition* part_;
  std::exception_ptr pending_;
};

}  // namespace gpugmres
