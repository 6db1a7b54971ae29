// spmv-bench: the host device's sparse product against the machine's memory bandwidth.
//
// Builds the 3-D 7-point matrix on an m x m x m grid (n = m^3 rows, about 7 entries a row),
// uploads it to the host device and times SparseCsr::SpMV at each thread count, 32- and 64-bit
// indices. The bound is the product's device bytes (SpMVBytes) over the read bandwidth measured at
// the same thread count by a sum over a large array; the ratio time / bound says how close the
// product runs to memory speed. Times are the best of the repetitions (the machine is shared).
//
//   spmv-bench [--side m] [--reps r] [--threads 1,2] [--array-mib MiB]
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/blas.h"
#include "device/device.h"
#include "machine.h"
#include "device/sparse.h"

namespace {

using gpugmres::SparseCsr;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

template <typename I>
void* Upload(const std::vector<I>& v) {
  void* p = nullptr;
  if (gpugmres::DevAllocBytes(v.size() * sizeof(I), p) != gpugmres::CUBLAS_STATUS_SUCCESS) std::exit(2);
  if (!v.empty() && gpugmres::cublasSetVector(static_cast<int>(v.size()), sizeof(I), v.data(), 1, p, 1) !=
                        gpugmres::CUBLAS_STATUS_SUCCESS) {
    std::exit(2);
  }
  return p;
}

std::vector<int> ParseList(const char* s) {
  std::vector<int> v;
  for (const char* p = s; *p != '\0';) {
    v.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t m = 100;
  int reps = 20;
  std::vector<int> threadCounts = {1, 2};
  std::size_t arrayMiB = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--side") {
      m = std::atoll(argv[i + 1]);
    } else if (o == "--reps") {
      reps = std::atoi(argv[i + 1]);
    } else if (o == "--threads") {
      threadCounts = ParseList(argv[i + 1]);
    } else if (o == "--array-mib") {
      arrayMiB = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    } else {
      std::fprintf(stderr, "spmv-bench: unknown option %s\n", o.c_str());
      return 1;
    }
  }
  if (m < 1 || reps < 1 || threadCounts.empty() || arrayMiB < 1) {
    std::fprintf(stderr, "spmv-bench: --side, --reps, --threads and --array-mib must be positive\n");
    return 1;
  }
  gpugmres::SelectDevice(gpugmres::DeviceChoice::Host);

  // The 7-point matrix.
  const std::int64_t n = m * m * m;
  std::vector<std::int64_t> rowPtr{0};
  std::vector<std::int64_t> colInd;
  std::vector<double> values;
  colInd.reserve(static_cast<std::size_t>(7 * n));
  values.reserve(static_cast<std::size_t>(7 * n));
  for (std::int64_t k = 0; k < m; ++k) {
    for (std::int64_t j = 0; j < m; ++j) {
      for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t r = i + m * (j + m * k);
        const std::int64_t cols[7] = {k > 0 ? r - m * m : -1, j > 0 ? r - m : -1, i > 0 ? r - 1 : -1, r,
                                      i + 1 < m ? r + 1 : -1, j + 1 < m ? r + m : -1, k + 1 < m ? r + m * m : -1};
        for (const std::int64_t c : cols) {
          if (c < 0) continue;
          colInd.push_back(c);
          values.push_back(c == r ? 6.0 : -1.0);
        }
        rowPtr.push_back(static_cast<std::int64_t>(colInd.size()));
      }
    }
  }
  const std::int64_t nnz = static_cast<std::int64_t>(values.size());
  const std::vector<std::int32_t> rowPtr32(rowPtr.begin(), rowPtr.end());
  const std::vector<std::int32_t> colInd32(colInd.begin(), colInd.end());
  const std::vector<double> xHost(static_cast<std::size_t>(n), 1.0);

  void* dValues = Upload(values);
  void* dX = Upload(xHost);
  void* dY = Upload(std::vector<double>(static_cast<std::size_t>(n), 0.0));
  std::vector<double> big(arrayMiB * 1024 * 1024 / sizeof(double), 1.0);

  std::printf("spmv-bench: 7-point matrix, n = %lld, nnz = %lld (%.2f a row), best of %d\n",
              static_cast<long long>(n), static_cast<long long>(nnz), static_cast<double>(nnz) / n, reps);
  std::printf("%-8s %-8s %12s %12s %14s %12s %8s\n", "threads", "indices", "bytes", "time (ms)", "read (GB/s)",
              "bound (ms)", "ratio");
  for (const bool index64 : {false, true}) {
    void* dRow = index64 ? Upload(rowPtr) : Upload(rowPtr32);
    void* dCol = index64 ? Upload(colInd) : Upload(colInd32);
    {
      SparseCsr A(n, n, nnz, dRow, dCol, static_cast<double*>(dValues), index64, static_cast<double*>(dX),
                  static_cast<double*>(dY));
      const std::uint64_t bytes = gpugmres::SpMVBytes(n, nnz, index64);
      for (const int threads : threadCounts) {
        openblas_set_num_threads(threads);
        const double bandwidth = gpugmres::bench::ReadBandwidth(big, threads, std::max(3, reps / 4));
        double best = 1e300;
        A.SpMV(1.0, static_cast<double*>(dX), 0.0, static_cast<double*>(dY));  // warm
        for (int r = 0; r < reps; ++r) {
          const auto t0 = Clock::now();
          A.SpMV(1.0, static_cast<double*>(dX), 0.0, static_cast<double*>(dY));
          best = std::min(best, Seconds(t0, Clock::now()));
        }
        const double bound = static_cast<double>(bytes) / bandwidth;
        std::printf("%-8d %-8s %12llu %12.3f %14.2f %12.3f %8.2f\n", threads, index64 ? "64-bit" : "32-bit",
                    static_cast<unsigned long long>(bytes), best * 1e3, bandwidth / 1e9, bound * 1e3, best / bound);
      }
    }
    gpugmres::DevFree(dRow);
    gpugmres::DevFree(dCol);
  }
  gpugmres::DevFree(dValues);
  gpugmres::DevFree(dX);
  gpugmres::DevFree(dY);
  return 0;
}
