// The CSR matrix of the sparse library's generic API with its product, a triangle of one with
// its triangular solve, and the sparse vector's gather.
#include "device/sparse.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device/blas.h"
#include "device/counting.h"
#include "device/device_error.h"

namespace gpugmres {
namespace {

// The sparse library's value type of scalar S and a scalar as the library reads it (host pointer
// mode: by the address of this copy).
template <class S>
constexpr cudaDataType kValueType = DeviceBlas<S>::kDataType;
inline double Arg(double v) { return v; }
inline cuDoubleComplex Arg(std::complex<double> v) { return {v.real(), v.imag()}; }
template <class S>
constexpr std::uint64_t kValueBytes = sizeof(S);

}  // namespace

// Builds a zero-based CSR descriptor over the caller's rowPtr, colInd and values, plus dense
// descriptors for x (length cols) and y (length rows), then sizes and allocates one workspace that
// every later SpMV reuses. Release never frees rowPtr, colInd, values, x or y, so the caller owns
// them and must keep them alive while the object is used.
template <class S>
SparseCsrOf<S>::SparseCsrOf(std::int64_t rows, std::int64_t cols, std::int64_t nnz, void* rowPtr, void* colInd,
                            void* values, bool index64, const void* x, void* y)
    : rows_(rows), cols_(cols), nnz_(nnz), index64_(index64) {
  // The same index width is used for the row pointers and the column indices, so both arrays must
  // be 64-bit when index64 is set and 32-bit otherwise.
  const cusparseIndexType_t index = index64 ? CUSPARSE_INDEX_64I : CUSPARSE_INDEX_32I;
  try {
    // Each descriptor is kept only once its creation succeeded, so Release frees what exists.
    cusparseSpMatDescr_t matrix = nullptr;
    CheckStatus("cusparseCreateCsr", cusparseCreateCsr(&matrix, rows, cols, nnz, rowPtr, colInd, values, index, index,
                                                       CUSPARSE_INDEX_BASE_ZERO, kValueType<S>));
    matrix_ = matrix;
    cusparseDnVecDescr_t vx = nullptr;
    // The descriptor takes a non-const pointer, but the product only reads x.
    CheckStatus("cusparseCreateDnVec", cusparseCreateDnVec(&vx, cols, const_cast<void*>(x), kValueType<S>));
    x_ = vx;
    cusparseDnVecDescr_t vy = nullptr;
    CheckStatus("cusparseCreateDnVec", cusparseCreateDnVec(&vy, rows, y, kValueType<S>));
    y_ = vy;

    // The workspace size is asked once with alpha 1 and beta 0, and SpMV passes the same buffer
    // for any alpha and beta.
    const auto one = Arg(S(1.0));
    const auto zero = Arg(S(0.0));
    std::size_t bytes = 0;
    CheckStatus("cusparseSpMV_bufferSize",
                cusparseSpMV_bufferSize(cusparseGetCurrentCtx(), CUSPARSE_OPERATION_NON_TRANSPOSE, &one, matrix_, x_,
                                        &zero, y_, kValueType<S>, CUSPARSE_SPMV_ALG_DEFAULT, &bytes));
    void* buffer = nullptr;
    // An allocation failure throws with the requested byte count, and the catch below frees the
    // descriptors already made.
    const cublasStatus_t status = DevAllocBytes(bytes, buffer);
    if (status != CUBLAS_STATUS_SUCCESS) throw DeviceMemoryError("cudaMalloc", status, bytes);
    buffer_ = buffer;
    bufferBytes_ = bytes;
  } catch (...) {
    // A constructor that throws never runs the destructor, so Release must be called here before
    // rethrowing.
    Release();
    throw;
  }
}

template <class S>
SparseCsrOf<S>::~SparseCsrOf() { Release(); }

// The handles move and the source keeps null ones, so its destructor frees nothing and its SpMV
// throws. The sizes are only copied.
template <class S>
SparseCsrOf<S>::SparseCsrOf(SparseCsrOf&& other) noexcept
    : rows_(other.rows_),
      cols_(other.cols_),
      nnz_(other.nnz_),
      index64_(other.index64_),
      matrix_(std::exchange(other.matrix_, nullptr)),
      x_(std::exchange(other.x_, nullptr)),
      y_(std::exchange(other.y_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      bufferBytes_(std::exchange(other.bufferBytes_, 0)) {}

template <class S>
SparseCsrOf<S>& SparseCsrOf<S>::operator=(SparseCsrOf&& other) noexcept {
  // Without this check, Release would free the handles this object is about to take from itself.
  if (this != &other) {
    Release();
    rows_ = other.rows_;
    cols_ = other.cols_;
    nnz_ = other.nnz_;
    index64_ = other.index64_;
    matrix_ = std::exchange(other.matrix_, nullptr);
    x_ = std::exchange(other.x_, nullptr);
    y_ = std::exchange(other.y_, nullptr);
    buffer_ = std::exchange(other.buffer_, nullptr);
    bufferBytes_ = std::exchange(other.bufferBytes_, 0);
  }
  return *this;
}

template <class S>
void SparseCsrOf<S>::Release() noexcept {
  // Failures of a release are not reported: there is nothing the caller could do about them.
  if (buffer_ != nullptr) DevFree(buffer_);
  if (y_ != nullptr) cusparseDestroyDnVec(y_);
  if (x_ != nullptr) cusparseDestroyDnVec(x_);
  if (matrix_ != nullptr) cusparseDestroySpMat(matrix_);
  // Every handle is reset after being freed, so a second Release, such as the destructor after a
  // move-assignment, does nothing.
  buffer_ = nullptr;
  bufferBytes_ = 0;
  y_ = nullptr;
  x_ = nullptr;
  matrix_ = nullptr;
}

template <class S>
void SparseCsrOf<S>::SpMV(S alpha, const void* x, S beta, void* y) const {
  // matrix_ is the first handle the constructor makes and the one a move takes, so a null here
  // marks an object that has no handles.
  if (matrix_ == nullptr) throw std::logic_error("SparseCsr::SpMV: the matrix is empty (default-made or moved from)");
  // The traffic estimate is counted before the timer starts. The call then rebinds x_ and y_ to
  // the arrays given here, so one object serves any vectors of lengths cols and rows.
  CountLaunch(SpMVBytes(rows_, nnz_, index64_, kValueBytes<S>), CallKind::SparseProduct);
  const KindTimer timer(CallKind::SparseProduct);
  const auto a = Arg(alpha);
  const auto b = Arg(beta);
  // y = alpha*A*x + beta*y
  CheckStatus("cusparseDnVecSetValues", cusparseDnVecSetValues(x_, const_cast<void*>(x)));
  CheckStatus("cusparseDnVecSetValues", cusparseDnVecSetValues(y_, y));
  CheckStatus("cusparseSpMV", cusparseSpMV(cusparseGetCurrentCtx(), CUSPARSE_OPERATION_NON_TRANSPOSE, &a, matrix_, x_,
                                           &b, y_, kValueType<S>, CUSPARSE_SPMV_ALG_DEFAULT, buffer_));
}

// Per nonzero it counts one value and one column index, plus rows+1 row pointers and two values
// per row. For example, 4 rows, 10 nonzeros, 32-bit indices and 8-byte values give 12*10 + 4*5 +
// 16*4 = 204 bytes. A negative size gives 0.
std::uint64_t SpMVBytes(std::int64_t rows, std::int64_t nnz, bool index64, std::uint64_t valueBytes) {
  if (rows < 0 || nnz < 0) return 0;
  const std::uint64_t r = static_cast<std::uint64_t>(rows);
  const std::uint64_t z = static_cast<std::uint64_t>(nnz);
  const std::uint64_t index = index64 ? 8 : 4;
  return (valueBytes + index) * z + index * (r + 1) + 2 * valueBytes * r;
}

// Like the CSR product, but square of order n. It also sets the fill mode and diagonal type, so
// the library reads only the triangle named by lower and, with unitDiagonal, treats the diagonal
// as ones. The analysis runs once here, and each Solve only runs the solve phase.
template <class S>
SparseTriangleOf<S>::SparseTriangleOf(std::int64_t n, std::int64_t nnz, void* rowPtr, void* colInd, void* values,
                                      bool index64, bool lower, bool unitDiagonal, const void* x, void* y)
    : n_(n), nnz_(nnz), index64_(index64), lower_(lower), unitDiagonal_(unitDiagonal) {
  const cusparseIndexType_t index = index64 ? CUSPARSE_INDEX_64I : CUSPARSE_INDEX_32I;
  try {
    // Each descriptor is kept only once its creation succeeded, so Release frees what exists.
    cusparseSpMatDescr_t matrix = nullptr;
    CheckStatus("cusparseCreateCsr", cusparseCreateCsr(&matrix, n, n, nnz, rowPtr, colInd, values, index, index,
                                                       CUSPARSE_INDEX_BASE_ZERO, kValueType<S>));
    matrix_ = matrix;
    // The attribute calls read these values through their addresses, so they must be lvalues, not
    // temporaries.
    cusparseFillMode_t fill = lower ? CUSPARSE_FILL_MODE_LOWER : CUSPARSE_FILL_MODE_UPPER;
    CheckStatus("cusparseSpMatSetAttribute",
                cusparseSpMatSetAttribute(matrix_, CUSPARSE_SPMAT_FILL_MODE, &fill, sizeof(fill)));
    cusparseDiagType_t diag = unitDiagonal ? CUSPARSE_DIAG_TYPE_UNIT : CUSPARSE_DIAG_TYPE_NON_UNIT;
    CheckStatus("cusparseSpMatSetAttribute",
                cusparseSpMatSetAttribute(matrix_, CUSPARSE_SPMAT_DIAG_TYPE, &diag, sizeof(diag)));
    cusparseDnVecDescr_t vx = nullptr;
    CheckStatus("cusparseCreateDnVec", cusparseCreateDnVec(&vx, n, const_cast<void*>(x), kValueType<S>));
    x_ = vx;
    cusparseDnVecDescr_t vy = nullptr;
    CheckStatus("cusparseCreateDnVec", cusparseCreateDnVec(&vy, n, y, kValueType<S>));
    y_ = vy;
    cusparseSpSVDescr_t solve = nullptr;
    CheckStatus("cusparseSpSV_createDescr", cusparseSpSV_createDescr(&solve));
    solve_ = solve;

    // Size, analysis and Solve all use alpha 1, so a solve yields T^-1 x unscaled.
    const auto one = Arg(S(1.0));
    std::size_t bytes = 0;
    CheckStatus("cusparseSpSV_bufferSize",
                cusparseSpSV_bufferSize(cusparseGetCurrentCtx(), CUSPARSE_OPERATION_NON_TRANSPOSE, &one, matrix_, x_,
                                        y_, kValueType<S>, CUSPARSE_SPSV_ALG_DEFAULT, solve_, &bytes));
    void* buffer = nullptr;
    const cublasStatus_t status = DevAllocBytes(bytes, buffer);
    if (status != CUBLAS_STATUS_SUCCESS) throw DeviceMemoryError("cudaMalloc", status, bytes);
    buffer_ = buffer;
    bufferBytes_ = bytes;
    // The analysis keeps the buffer: it lives as long as the descriptor.
    CheckStatus("cusparseSpSV_analysis",
                cusparseSpSV_analysis(cusparseGetCurrentCtx(), CUSPARSE_OPERATION_NON_TRANSPOSE, &one, matrix_, x_, y_,
                                      kValueType<S>, CUSPARSE_SPSV_ALG_DEFAULT, solve_, buffer_));
  } catch (...) {
    Release();
    throw;
  }
}

template <class S>
SparseTriangleOf<S>::~SparseTriangleOf() { Release(); }

template <class S>
SparseTriangleOf<S>::SparseTriangleOf(SparseTriangleOf&& other) noexcept
    : n_(other.n_),
      nnz_(other.nnz_),
      index64_(other.index64_),
      lower_(other.lower_),
      unitDiagonal_(other.unitDiagonal_),
      matrix_(std::exchange(other.matrix_, nullptr)),
      x_(std::exchange(other.x_, nullptr)),
      y_(std::exchange(other.y_, nullptr)),
      solve_(std::exchange(other.solve_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      bufferBytes_(std::exchange(other.bufferBytes_, 0)),
      levels_(std::exchange(other.levels_, 0)) {}

template <class S>
SparseTriangleOf<S>& SparseTriangleOf<S>::operator=(SparseTriangleOf&& other) noexcept {
  if (this != &other) {
    Release();
    n_ = other.n_;
    nnz_ = other.nnz_;
    index64_ = other.index64_;
    lower_ = other.lower_;
    unitDiagonal_ = other.unitDiagonal_;
    matrix_ = std::exchange(other.matrix_, nullptr);
    x_ = std::exchange(other.x_, nullptr);
    y_ = std::exchange(other.y_, nullptr);
    solve_ = std::exchange(other.solve_, nullptr);
    buffer_ = std::exchange(other.buffer_, nullptr);
    bufferBytes_ = std::exchange(other.bufferBytes_, 0);
    levels_ = std::exchange(other.levels_, 0);
  }
  return *this;
}

template <class S>
void SparseTriangleOf<S>::Release() noexcept {
  // The analysis goes first, then the buffer it used. Failures of a release are not reported.
  if (solve_ != nullptr) cusparseSpSV_destroyDescr(solve_);
  // The buffer is freed only after the analysis that refers to it is destroyed.
  if (buffer_ != nullptr) DevFree(buffer_);
  if (y_ != nullptr) cusparseDestroyDnVec(y_);
  if (x_ != nullptr) cusparseDestroyDnVec(x_);
  if (matrix_ != nullptr) cusparseDestroySpMat(matrix_);
  // Resetting every handle makes a repeated Release a no-op.
  solve_ = nullptr;
  buffer_ = nullptr;
  bufferBytes_ = 0;
  y_ = nullptr;
  x_ = nullptr;
  matrix_ = nullptr;
}

template <class S>
void SparseTriangleOf<S>::Solve(const void* x, void* y) const {
  // solve_ is the last handle the constructor makes, so it is non-null only when every handle
  // exists.
  if (solve_ == nullptr) {
    throw std::logic_error("SparseTriangle::Solve: the triangle is empty (default-made or moved from)");
  }
  CountLaunch(SpSVBytes(n_, nnz_, index64_, kValueBytes<S>), CallKind::TriangularSolve);
  const KindTimer timer(CallKind::TriangularSolve);
  // Records the level count stored in levels_ along with the launch.
  CountLevels(static_cast<std::uint64_t>(levels_));
  // y = T^-1 * x
  const auto one = Arg(S(1.0));
  // Only the vector bindings change per call; the matrix and its analysis stay those given to the
  // constructor.
  CheckStatus("cusparseDnVecSetValues", cusparseDnVecSetValues(x_, const_cast<void*>(x)));
  CheckStatus("cusparseDnVecSetValues", cusparseDnVecSetValues(y_, y));
  CheckStatus("cusparseSpSV_solve", cusparseSpSV_solve(cusparseGetCurrentCtx(), CUSPARSE_OPERATION_NON_TRANSPOSE, &one,
                                                       matrix_, x_, y_, kValueType<S>, CUSPARSE_SPSV_ALG_DEFAULT, solve_));
}

std::uint64_t SpSVBytes(std::int64_t n, std::int64_t nnz, bool index64, std::uint64_t valueBytes) {
  // The same streams as a product: entries and indices, row pointers, one read and one write per row.
  return SpMVBytes(n, nnz, index64, valueBytes);
}

// Describes a sparse vector of nnz entries over a space of length size, with its indices and
// values arrays, and a dense y of that length. No workspace is allocated.
template <class S>
SparseGatherOf<S>::SparseGatherOf(std::int64_t size, std::int64_t nnz, void* indices, void* values, bool index64,
                                  const void* y)
    : size_(size), nnz_(nnz), index64_(index64) {
  try {
    // Each descriptor is kept only once its creation succeeded, so Release frees what exists.
    cusparseSpVecDescr_t gather = nullptr;
    // The same index width applies to the indices array.
    CheckStatus("cusparseCreateSpVec",
                cusparseCreateSpVec(&gather, size, nnz, indices, values, index64 ? CUSPARSE_INDEX_64I : CUSPARSE_INDEX_32I,
                                    CUSPARSE_INDEX_BASE_ZERO, kValueType<S>));
    gather_ = gather;
    cusparseDnVecDescr_t vy = nullptr;
    // The descriptor takes a non-const pointer, but the gather only reads y.
    CheckStatus("cusparseCreateDnVec", cusparseCreateDnVec(&vy, size, const_cast<void*>(y), kValueType<S>));
    y_ = vy;
  } catch (...) {
    Release();
    throw;
  }
}

template <class S>
SparseGatherOf<S>::~SparseGatherOf() { Release(); }

template <class S>
SparseGatherOf<S>::SparseGatherOf(SparseGatherOf&& other) noexcept
    : size_(other.size_),
      nnz_(other.nnz_),
      index64_(other.index64_),
      gather_(std::exchange(other.gather_, nullptr)),
      y_(std::exchange(other.y_, nullptr)) {}

template <class S>
SparseGatherOf<S>& SparseGatherOf<S>::operator=(SparseGatherOf&& other) noexcept {
  if (this != &other) {
    Release();
    size_ = other.size_;
    nnz_ = other.nnz_;
    index64_ = other.index64_;
    gather_ = std::exchange(other.gather_, nullptr);
    y_ = std::exchange(other.y_, nullptr);
  }
  return *this;
}

template <class S>
void SparseGatherOf<S>::Release() noexcept {
  // Failures of a release are not reported.
  if (y_ != nullptr) cusparseDestroyDnVec(y_);
  if (gather_ != nullptr) cusparseDestroySpVec(gather_);
  y_ = nullptr;
  gather_ = nullptr;
}

template <class S>
void SparseGatherOf<S>::Run(const void* y) const {
  // Each run writes the values array given at construction; only the source y can change between
  // calls.
  if (gather_ == nullptr) throw std::logic_error("SparseGather::Run: the gather is empty (default-made or moved from)");
  CountLaunch(GatherBytes(nnz_, index64_, kValueBytes<S>), CallKind::OtherRoutines);
  const KindTimer timer(CallKind::OtherRoutines);
  // values[k] = y[indices[k]]
  CheckStatus("cusparseDnVecSetValues", cusparseDnVecSetValues(y_, const_cast<void*>(y)));
  CheckStatus("cusparseGather", cusparseGather(cusparseGetCurrentCtx(), y_, gather_));
}

// Per entry it counts one index read, one read of y and one value write. For example, 100 entries
// with 32-bit indices and 16-byte complex values give (4 + 32) * 100 = 3600 bytes. A negative
// count gives 0.
std::uint64_t GatherBytes(std::int64_t nnz, bool index64, std::uint64_t valueBytes) {
  if (nnz < 0) return 0;
  return ((index64 ? 8 : 4) + 2 * valueBytes) * static_cast<std::uint64_t>(nnz);
}

// Only double and std::complex<double> are compiled, which matches the two Arg overloads, so any
// other S fails to link.
template class SparseCsrOf<double>;
template class SparseCsrOf<std::complex<double>>;
template class SparseTriangleOf<double>;
template class SparseTriangleOf<std::complex<double>>;
template class SparseGatherOf<double>;
template class SparseGatherOf<std::complex<double>>;

namespace {

// Checks the CSR structure, then returns the length of the longest dependency chain in
// substitution order, i.e. the number of sequential levels a level-scheduled solve needs. For
// example, a lower triangle of order 3 with rows {0}, {0,1} and {1,2} gives levels 1, 2 and 3, so
// the result is 3.
template <typename P, typename C>
std::int64_t Levels(std::int64_t n, const P* rowPtr, const C* colInd, bool lower) {
  if (n < 0) throw std::invalid_argument("TriangleLevels: negative order " + std::to_string(n));
  // An empty order returns before any pointer is checked, so null arrays are accepted when n is 0.
  if (n == 0) return 0;
  if (rowPtr == nullptr) throw std::invalid_argument("TriangleLevels: no row pointers");
  // The index structure first: the levels below index by it.
  if (rowPtr[0] != 0) {
    throw std::invalid_argument("TriangleLevels: the row pointers start at " + std::to_string(rowPtr[0]) +
                                ", not 0");
  }
  // The pointers never decrease from a first value of 0, so rowPtr[n] is nonnegative and every row
  // range lies inside [0, rowPtr[n]].
  for (std::int64_t r = 0; r < n; ++r) {
    if (rowPtr[r + 1] < rowPtr[r]) {
      throw std::invalid_argument("TriangleLevels: the row pointers decrease after row " + std::to_string(r));
    }
  }
  // The entry count comes from rowPtr[n], not from a separate argument, so colInd must hold at
  // least that many entries.
  const std::int64_t nnz = static_cast<std::int64_t>(rowPtr[n]);
  if (nnz > 0 && colInd == nullptr) throw std::invalid_argument("TriangleLevels: no column indices");
  for (std::int64_t k = 0; k < nnz; ++k) {
    // This range check keeps every later level[c] lookup inside the vector.
    if (colInd[k] < 0 || colInd[k] >= n) {
      throw std::invalid_argument("TriangleLevels: column " + std::to_string(colInd[k]) + " of entry " +
                                  std::to_string(k) + " is outside [0, " + std::to_string(n) + ")");
    }
  }
  // Rows in the order of substitution, so every level a row depends on is known.
  std::vector<std::int64_t> level(static_cast<std::size_t>(n));
  std::int64_t count = 0;
  for (std::int64_t t = 0; t < n; ++t) {
    // Lower triangles run from row 0 upward and upper ones from row n-1 downward, so every row a
    // row depends on is visited first.
    const std::int64_t r = lower ? t : n - 1 - t;
    std::int64_t deepest = 0;
    for (std::int64_t k = rowPtr[r]; k < static_cast<std::int64_t>(rowPtr[r + 1]); ++k) {
      const std::int64_t c = colInd[k];
      // Only strictly off-diagonal entries on the solved side count. The diagonal and any entry in
      // the other triangle are ignored, and every level read here was already set.
      if (lower ? c < r : c > r) deepest = std::max(deepest, level[static_cast<std::size_t>(c)]);
    }
    // A row with no dependencies gets level 1.
    level[static_cast<std::size_t>(r)] = deepest + 1;
    count = std::max(count, deepest + 1);
  }
  return count;
}

}  // namespace

// Three index pairings are offered: 64-bit row pointers with 32-bit columns, both 32-bit, and both
// 64-bit. There is no overload for 32-bit row pointers with 64-bit columns.
std::int64_t TriangleLevels(std::int64_t n, const std::int64_t* rowPtr, const std::int32_t* colInd, bool lower) {
  return Levels(n, rowPtr, colInd, lower);
}
std::int64_t TriangleLevels(std::int64_t n, const std::int32_t* rowPtr, const std::int32_t* colInd, bool lower) {
  return Levels(n, rowPtr, colInd, lower);
}
std::int64_t TriangleLevels(std::int64_t n, const std::int64_t* rowPtr, const std::int64_t* colInd, bool lower) {
  return Levels(n, rowPtr, colInd, lower);
}

}  // namespace gpugmres
