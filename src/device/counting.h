// Inside the device layer: how the wrappers of the other libraries (the sparse ones, sparse.h)
// count what they ask of the device in this thread's budget (CallBudget, blas.h), beside what the
// BLAS wrappers count themselves. Not installed: a user's code is counted through the wrappers it
// calls.
#pragma once

#include <cstdint>

namespace gpugmres {

// Counts one launch touching `bytes` bytes of device memory.
void CountLaunch(std::uint64_t bytes);
// Counts `levels` dependency levels of a triangular solve.
void CountLevels(std::uint64_t levels);

}  // namespace gpugmres
