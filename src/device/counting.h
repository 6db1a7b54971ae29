// Inside the device layer: how the wrappers of the other libraries (the sparse ones, sparse.h)
// count what they ask of the device in this thread's budget (CallBudget, blas.h), beside what the
// BLAS wrappers count themselves. Not installed: a user's code is counted through the wrappers it
// calls.
#pragma once

#include <chrono>
#include <cstdint>

#include "device/blas.h"

namespace gpugmres {

// Counts one launch touching `bytes` bytes of device memory, of the given kind.
void CountLaunch(std::uint64_t bytes, CallKind kind);
// Counts `levels` dependency levels of a triangular solve.
void CountLevels(std::uint64_t levels);

// Whether this thread's call timing is on (SetCallTiming), and adds time to a kind.
bool CallTimingOn();
void AddKindSeconds(CallKind kind, double seconds);

// Times one call of a kind while the thread's call timing is on: the clock is read at
// construction and at destruction (the call's way out, an exception included).
class KindTimer {
 public:
  explicit KindTimer(CallKind kind) : kind_(kind), on_(CallTimingOn()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  ~KindTimer() {
    if (on_) AddKindSeconds(kind_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  KindTimer(const KindTimer&) = delete;
  KindTimer& operator=(const KindTimer&) = delete;

 private:
  CallKind kind_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace gpugmres
