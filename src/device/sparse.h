// The sparse library as the solver uses it: a CSR matrix whose arrays are already in device
// memory, described to cuSPARSE once, with y := alpha*A*x + beta*y on the device (SparseCsr), and
// one triangle of such a matrix with y := T^-1*x on the device (SparseTriangle, the triangular
// solves of a factorization preconditioner), and a gather of chosen entries of a device vector
// into a device buffer (SparseGather, the packing of a halo's send buffer).
//
// Each is a template on the scalar S of its values: double (CUDA_R_64F; SparseCsr, SparseTriangle,
// SparseGather) or std::complex<double> (CUDA_C_64F, device arrays of cuDoubleComplex; SparseCsrZ,
// SparseTriangleZ, SparseGatherZ). Values, vectors and the scalars of a call are all of type S.
//
// Unlike the BLAS wrappers (cublas_wrap.h), these throw: a failed call becomes a DeviceError
// naming the entry point and its status ("cusparseSpMV failed with
// CUSPARSE_STATUS_EXECUTION_FAILED (6)"). Calls use the process's one sparse handle
// (cusparseGetCurrentCtx).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "device/cuda_api.h"

namespace gpugmres {

// A CSR matrix whose arrays are already in device memory, described to the sparse library once.
// Move-only; destroys its descriptors and frees its work buffer on destruction (errors on release
// ignored). The arrays stay the caller's: they must outlive the object.
//
// The dense vectors are described once, by the constructor, and each product points their
// descriptors at its own x and y (cusparseDnVecSetValues, a host-side call), so a product is
// three library calls: two settings and cusparseSpMV.
template <class S>
class SparseCsrOf {
 public:
  using Scalar = S;
  SparseCsrOf() = default;
  // rows x cols with nnz entries: rowPtr (rows+1) and colInd (nnz) of 32-bit (index64 false) or
  // 64-bit indices, values (nnz values of type S), zero-based. x (cols) and y (rows) are device
  // vectors used only to size the SpMV work buffer (not read or written). Creates the descriptors,
  // asks cusparseSpMV_bufferSize and allocates the buffer. Throws DeviceError naming the entry
  // point and its status; nothing is left allocated then.
  SparseCsrOf(std::int64_t rows, std::int64_t cols, std::int64_t nnz, void* rowPtr, void* colInd, void* values,
              bool index64, const void* x, void* y);
  ~SparseCsrOf();
  SparseCsrOf(SparseCsrOf&& other) noexcept;
  SparseCsrOf& operator=(SparseCsrOf&& other) noexcept;
  SparseCsrOf(const SparseCsrOf&) = delete;
  SparseCsrOf& operator=(const SparseCsrOf&) = delete;

  std::int64_t Rows() const { return rows_; }
  std::int64_t Cols() const { return cols_; }
  std::int64_t Nnz() const { return nnz_; }
  bool Index64() const { return index64_; }
  // The work buffer's size in bytes, as cusparseSpMV_bufferSize gave it (0 on the host device).
  std::size_t BufferBytes() const { return bufferBytes_; }

  // y := alpha*A*x + beta*y on the device (host pointer mode scalars). Counts one launch of
  // SpMVBytes in the thread's CallBudget. Throws DeviceError naming the failed entry point and
  // status; y is then untouched on the host device.
  void SpMV(S alpha, const void* x, S beta, void* y) const;

 private:
  void Release() noexcept;

  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
  std::int64_t nnz_ = 0;
  bool index64_ = false;
  cusparseSpMatDescr_t matrix_ = nullptr;
  cusparseDnVecDescr_t x_ = nullptr;
  cusparseDnVecDescr_t y_ = nullptr;
  void* buffer_ = nullptr;
  std::size_t bufferBytes_ = 0;
};
using SparseCsr = SparseCsrOf<double>;
using SparseCsrZ = SparseCsrOf<std::complex<double>>;
extern template class SparseCsrOf<double>;
extern template class SparseCsrOf<std::complex<double>>;

// Device bytes one product touches, as the call budget counts it, with values of valueBytes bytes
// (8 for doubles, 16 for complex numbers): the values and column indices, the row pointers, x read
// once per row, y read and written, (valueBytes + index)*nnz + index*(rows+1) + 2*valueBytes*rows
// with index 4 or 8; for doubles with 32-bit indices 12*nnz + 4*(rows+1) + 16*rows. 0 for negative
// sizes.
std::uint64_t SpMVBytes(std::int64_t rows, std::int64_t nnz, bool index64, std::uint64_t valueBytes = 8);

// One triangle of an n x n CSR matrix whose arrays are already in device memory, described to the
// sparse library once for triangular solves: the lower (L) or upper (U) triangle, with the stored
// diagonal or a unit one (then not read). Entries of the other triangle may be present (L and U
// of a factorization can share one set of arrays): the solve ignores them. Move-only; destroys its
// descriptors and frees its work buffer on destruction (errors on release ignored). The arrays
// stay the caller's: they must outlive the object.
//
// The constructor runs the library's analysis (cusparseSpSV_analysis), whose work buffer the
// object keeps for its solves; a solve is three library calls: two settings and cusparseSpSV_solve.
template <class S>
class SparseTriangleOf {
 public:
  using Scalar = S;
  SparseTriangleOf() = default;
  // rowPtr (n+1) and colInd (nnz) of 32-bit (index64 false) or 64-bit indices, values (nnz values
  // of type S), zero-based. x and y are device vectors of n used only to size the work buffer and
  // run the analysis (not read or written). Creates the descriptors, sets the fill mode and
  // diagonal type, asks cusparseSpSV_bufferSize, allocates the buffer and runs the analysis.
  // Throws DeviceError naming the entry point and its status; nothing is left allocated then.
  SparseTriangleOf(std::int64_t n, std::int64_t nnz, void* rowPtr, void* colInd, void* values, bool index64,
                   bool lower, bool unitDiagonal, const void* x, void* y);
  ~SparseTriangleOf();
  SparseTriangleOf(SparseTriangleOf&& other) noexcept;
  SparseTriangleOf& operator=(SparseTriangleOf&& other) noexcept;
  SparseTriangleOf(const SparseTriangleOf&) = delete;
  SparseTriangleOf& operator=(const SparseTriangleOf&) = delete;

  std::int64_t Rows() const { return n_; }
  std::int64_t Nnz() const { return nnz_; }
  bool Index64() const { return index64_; }
  bool Lower() const { return lower_; }
  bool UnitDiagonal() const { return unitDiagonal_; }
  // The work buffer's size in bytes, as cusparseSpSV_bufferSize gave it.
  std::size_t BufferBytes() const { return bufferBytes_; }

  // y := T^-1 * x on the device (alpha = 1), x and y distinct vectors of n. Counts one launch of
  // SpSVBytes in the thread's CallBudget. Throws DeviceError naming the failed entry point and
  // status; y is then untouched on the host device. A zero or missing diagonal entry (non-unit)
  // is not detected: y then holds inf or NaN (the caller refuses zero pivots before).
  // The triangle's dependency levels (TriangleLevels of its host arrays), counted in the
  // CallBudget with every solve; 0 until set.
  void SetLevels(std::int64_t levels) { levels_ = levels; }
  std::int64_t Levels() const { return levels_; }
  void Solve(const void* x, void* y) const;

 private:
  void Release() noexcept;

  std::int64_t n_ = 0;
  std::int64_t nnz_ = 0;
  bool index64_ = false;
  bool lower_ = true;
  bool unitDiagonal_ = false;
  cusparseSpMatDescr_t matrix_ = nullptr;
  cusparseDnVecDescr_t x_ = nullptr;
  cusparseDnVecDescr_t y_ = nullptr;
  cusparseSpSVDescr_t solve_ = nullptr;
  void* buffer_ = nullptr;
  std::size_t bufferBytes_ = 0;
  std::int64_t levels_ = 0;
};
using SparseTriangle = SparseTriangleOf<double>;
using SparseTriangleZ = SparseTriangleOf<std::complex<double>>;
extern template class SparseTriangleOf<double>;
extern template class SparseTriangleOf<std::complex<double>>;

// Device bytes one triangular solve touches, as the call budget counts it, in the shape of
// SpMVBytes: the entries with their column indices, the row pointers, x read and y written. With
// 32-bit indices 12*nnz + 4*(n+1) + 16*n; with 64-bit indices 16*nnz + 8*(n+1) + 16*n. nnz is what
// the arrays hold: where they hold both triangles, the solve reads past the other one's entries
// too. Values of valueBytes bytes as for SpMVBytes. 0 for negative sizes.
std::uint64_t SpSVBytes(std::int64_t n, std::int64_t nnz, bool index64, std::uint64_t valueBytes = 8);

// A gather of nnz chosen entries of a dense device vector of `size` doubles into a device buffer:
// values[k] := y[indices[k]] (k < nnz), as a sparse vector described to the library once over the
// caller's index array and value buffer. Move-only; destroys its descriptors on destruction (errors
// on release ignored). The arrays stay the caller's: they must outlive the object.
//
// A gather is two library calls: pointing the dense vector's descriptor at y
// (cusparseDnVecSetValues, a host-side call) and cusparseGather.
template <class S>
class SparseGatherOf {
 public:
  using Scalar = S;
  SparseGatherOf() = default;
  // indices: nnz zero-based indices into y, 32-bit (index64 false) or 64-bit, each in [0, size)
  // (duplicates allowed); values: nnz values of type S, written by Run. Both in device memory
  // aligned to 16 bytes, as the library requires (cudaMalloc's blocks are). y: a device vector of
  // size values of type S, used only to describe the dense vector (not read). Creates the
  // descriptors. Throws DeviceError naming the entry point and its status; nothing is left then.
  SparseGatherOf(std::int64_t size, std::int64_t nnz, void* indices, void* values, bool index64, const void* y);
  ~SparseGatherOf();
  SparseGatherOf(SparseGatherOf&& other) noexcept;
  SparseGatherOf& operator=(SparseGatherOf&& other) noexcept;
  SparseGatherOf(const SparseGatherOf&) = delete;
  SparseGatherOf& operator=(const SparseGatherOf&) = delete;

  // Whether the object holds a gather (not default-made or moved from).
  bool Described() const { return gather_ != nullptr; }
  std::int64_t Size() const { return size_; }
  std::int64_t Nnz() const { return nnz_; }
  bool Index64() const { return index64_; }

  // values[k] := y[indices[k]] on the device, y a device vector of Size() values. Counts one launch
  // of GatherBytes in the thread's CallBudget. Throws DeviceError naming the failed entry point and
  // status (the host device refuses an index outside y so, before writing); values are then
  // untouched on the host device.
  void Run(const void* y) const;

 private:
  void Release() noexcept;

  std::int64_t size_ = 0;
  std::int64_t nnz_ = 0;
  bool index64_ = false;
  cusparseSpVecDescr_t gather_ = nullptr;
  cusparseDnVecDescr_t y_ = nullptr;
};
using SparseGather = SparseGatherOf<double>;
using SparseGatherZ = SparseGatherOf<std::complex<double>>;
extern template class SparseGatherOf<double>;
extern template class SparseGatherOf<std::complex<double>>;

// Device bytes one gather touches, as the call budget counts it: nnz indices read (4 or 8 bytes
// each), nnz values of y read and nnz values written, (index + 2*valueBytes)*nnz: for doubles
// (4 + 16)*nnz or (8 + 16)*nnz. 0 for nnz < 0.
std::uint64_t GatherBytes(std::int64_t nnz, bool index64, std::uint64_t valueBytes = 8);

// The number of dependency levels of the lower (or upper) triangle of an n x n CSR matrix on the
// host, zero-based: level(i) = 1 + the largest level(j) over row i's entries (i, j) with j < i
// (upper: j > i), 1 for a row without any; the result is the largest level (0 for n = 0). Rows in
// one level can be solved at once, so a GPU's triangular solve takes one step per level: this is
// what the analysis of cusparseSpSV finds, and what a model of its time needs. A diagonal has 1
// level, a bidiagonal chain n. Entries of the other triangle and on the diagonal are ignored.
// Throws std::invalid_argument for n < 0 or an index structure that is not CSR (row pointers not
// from 0 or decreasing, a column outside [0, n)). Reads n+1 row pointers and rowPtr[n] columns.
std::int64_t TriangleLevels(std::int64_t n, const std::int64_t* rowPtr, const std::int32_t* colInd, bool lower);
std::int64_t TriangleLevels(std::int64_t n, const std::int32_t* rowPtr, const std::int32_t* colInd, bool lower);
std::int64_t TriangleLevels(std::int64_t n, const std::int64_t* rowPtr, const std::int64_t* colInd, bool lower);

}  // namespace gpugmres
