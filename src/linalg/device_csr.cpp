#include "linalg/device_csr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "device/blas.h"
#include "device/device_error.h"
#include "linalg/operators/operator.h"

namespace gpugmres {
namespace {

// Transfers count elements in int: at most this many per call.
constexpr std::int64_t kChunk = std::int64_t{1} << 28;

// Doubles of device memory that hold `count` indices of `width` bytes.
std::int64_t Doubles(std::int64_t count, std::int64_t width) { return (count * width + 7) / 8; }

// Uploads `count` indices of the caller's width (32 or 64 bits) into device indices of the
// device's width, converting through a bounded host buffer when the widths differ.
void UploadIndices(std::int64_t count, const std::int32_t* from32, const std::int64_t* from64, bool to64,
                   void* device) {
  const int width = to64 ? 8 : 4;
  std::vector<std::int32_t> narrow;
  std::vector<std::int64_t> wide;
  for (std::int64_t at = 0; at < count; at += kChunk) {
    const std::int64_t take = std::min(kChunk, count - at);
    const void* host = nullptr;
    if (to64 && from64 != nullptr) {
      host = from64 + at;
    } else if (!to64 && from32 != nullptr) {
      host = from32 + at;
    } else if (to64) {
      wide.assign(from32 + at, from32 + at + take);
      host = wide.data();
    } else {
      narrow.resize(static_cast<std::size_t>(take));
      for (std::int64_t k = 0; k < take; ++k) narrow[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(from64[at + k]);
      host = narrow.data();
    }
    CheckStatus("cublasSetVector",
                SetVectorBytes(static_cast<int>(take), width, host, static_cast<char*>(device) + at * width));
  }
}

}  // namespace

template <class S>
std::uint64_t DeviceCsrOf<S>::BytesFor(std::int64_t rows, std::int64_t cols, std::int64_t nnz) {
  const long double width = CsrIndex64(cols, nnz) ? 8 : 4;
  const long double r = static_cast<long double>(std::max<std::int64_t>(rows, 0));
  const long double z = static_cast<long double>(std::max<std::int64_t>(nnz, 0));
  return SaturatedBytes(8 * std::ceil(width * (r + 1) / 8) + 8 * std::ceil(width * z / 8) + sizeof(S) * z);
}

template <class S>
void DeviceCsrOf<S>::Allocate(const CsrViewOf<S>& A) {
  index64_ = CsrIndex64(A.cols, A.nnz);
  if (A.rows == 0) return;  // a process without rows holds nothing
  const std::int64_t width = index64_ ? 8 : 4;
  rowPtr_ = DeviceBuffer(Doubles(A.rows + 1, width));
  colInd_ = DeviceBuffer(Doubles(A.nnz, width));
  values_ = DeviceBufferOf<S>(A.nnz);
}

template <class S>
void DeviceCsrOf<S>::Upload(const CsrViewOf<S>& A) {
  if (A.rows == 0) return;
  UploadIndices(A.rows + 1, A.rowPtr32, A.rowPtr64, index64_, rowPtr_.at());
  UploadIndices(A.nnz, A.colInd32, A.colInd64, index64_, colInd_.at());
  for (std::int64_t at = 0; at < A.nnz; at += kChunk) {
    gpugmres::Upload(static_cast<int>(std::min(kChunk, A.nnz - at)), A.values + at, values_.at(at));
  }
}

template <class S>
void DeviceCsrOf<S>::Release() noexcept {
  rowPtr_.reset();
  colInd_.reset();
  values_.reset();
}

template class DeviceCsrOf<double>;
template class DeviceCsrOf<Complex>;

}  // namespace gpugmres
