// The host device's sparse library: cuSPARSE's generic API over CSR (the product, the triangular
// solve), its dense and sparse vectors and the gather, with real (CUDA_R_64F) or complex
// (CUDA_C_64F) values.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "device/host/host_device_internal.h"

namespace gpugmres::hostdev {

// --- the sparse library ---

namespace {

// A small pool of threads for the sparse product (this OpenBLAS is the pthreads build, so the
// product keeps threads of its own rather than bring in an OpenMP runtime). Workers are started on
// the first run that wants them and wait on a condition variable between runs; the pool is never
// destroyed, so no worker is joined at exit.
class Pool {
 public:
  using Job = void (*)(const void* ctx, int part, int parts);

  // Runs job(ctx, part, parts) for every part, part 0 on the calling thread; returns when all
  // parts are done. One run at a time.
  void Run(int parts, Job job, const void* ctx) {
    std::lock_guard<std::mutex> one(run_);
    {
      std::lock_guard<std::mutex> lock(m_);
      while (static_cast<int>(workers_.size()) < parts - 1) {
        const int index = static_cast<int>(workers_.size()) + 1;
        workers_.emplace_back([this, index] { Work(index); });
      }
      job_ = job;
      ctx_ = ctx;
      parts_ = parts;
      pending_ = parts - 1;
      ++round_;
    }
    start_.notify_all();
    job(ctx, 0, parts);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Work(int index) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      start_.wait(lock, [&] { return round_ != seen; });
      seen = round_;
      if (index >= parts_) continue;
      const Job job = job_;
      const void* ctx = ctx_;
      const int parts = parts_;
      lock.unlock();
      job(ctx, index, parts);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex run_;
  std::mutex m_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  std::uint64_t round_ = 0;
  int parts_ = 0;
  int pending_ = 0;
  Job job_ = nullptr;
  const void* ctx_ = nullptr;
};

Pool& ThePool() {
  static Pool* const pool = new Pool;  // never destroyed: workers may still wait at exit
  return *pool;
}

// Below this many entries plus rows a product runs on the calling thread alone: waking a worker
// costs about as much as the product itself.
constexpr std::int64_t kParallelWork = std::int64_t{1} << 16;

inline bool ValidSparseHandle(cusparseHandle_t h) { return h == &g_sparseContext && S().sparseHandleLive; }

template <typename T>
bool Live(const std::vector<const T*>& registry, const T* d) {
  return d != nullptr && std::find(registry.begin(), registry.end(), d) != registry.end();
}

template <typename T>
void Unregister(std::vector<const T*>& registry, const T* d) {
  registry.erase(std::find(registry.begin(), registry.end(), d));
}

inline bool ValidIndexType(cusparseIndexType_t t) { return t == CUSPARSE_INDEX_32I || t == CUSPARSE_INDEX_64I; }
inline bool Aligned(const void* p, std::size_t to) { return (Addr(p) & (to - 1)) == 0; }

// A value type that the host device computes in.
inline bool Emulated(cudaDataType t) { return ValueBytes(t) != 0; }

// The arithmetic of the two value types. Complex products are formed as a GPU forms them,
// (ar*br - ai*bi, ar*bi + ai*br), without the recovery of infinities that std::complex's
// operator* adds; for doubles every expression is the plain one.
using Z = std::complex<double>;
inline double Times(double a, double b) { return a * b; }
inline Z Times(Z a, Z b) { return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()}; }

// A host scalar of value type V, read by value (host pointer mode): copied, so its alignment does
// not matter.
template <typename V>
V ReadScalar(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the index arrays form a CSR matrix: offsets from base, non-decreasing, ending at
// nnz + base; columns in [base, cols + base). Reads rows+1 offsets and nnz columns.
template <typename I>
bool CsrStructure(const I* rowPtr, const I* colInd, std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                  std::int64_t base) {
  ++S().indexValidations;
  if (static_cast<std::int64_t>(rowPtr[0]) != base) return false;
  for (std::int64_t r = 0; r < rows; ++r) {
    if (rowPtr[r + 1] < rowPtr[r]) return false;
  }
  if (static_cast<std::int64_t>(rowPtr[rows]) - base != nnz) return false;
  const I lo = static_cast<I>(base);
  const I hi = static_cast<I>(cols + base);
  bool inRange = true;
  for (std::int64_t k = 0; k < nnz; ++k) inRange &= colInd[k] >= lo && colInd[k] < hi;
  return inRange;
}

// Checks the structure of m, whose arrays lie in blocks rows and cols (cols null when nnz = 0),
// unless it was checked with the arrays in the same blocks and nothing has written into them
// since; remembers the verdict.
bool StructureValid(const cusparseSpMatDescr& m, const Block& rows, const Block* cols) {
  const std::uint64_t colBlock = cols != nullptr ? cols->id : 0;
  const std::uint64_t colWrites = cols != nullptr ? cols->writes : 0;
  if (m.checked && m.rowBlock == rows.id && m.rowWrites == rows.writes && m.colBlock == colBlock &&
      m.colWrites == colWrites) {
    return m.valid;
  }
  m.valid = m.index64 ? CsrStructure(static_cast<const std::int64_t*>(m.rowPtr),
                                     static_cast<const std::int64_t*>(m.colInd), m.rows, m.cols, m.nnz, m.base)
                      : CsrStructure(static_cast<const std::int32_t*>(m.rowPtr),
                                     static_cast<const std::int32_t*>(m.colInd), m.rows, m.cols, m.nnz, m.base);
  m.checked = true;
  m.rowBlock = rows.id;
  m.rowWrites = rows.writes;
  m.colBlock = colBlock;
  m.colWrites = colWrites;
  return m.valid;
}

// The blocks that hold the index arrays of m, with their whole extents and aligned; false when
// they do not lie in device memory so.
bool IndexBlocks(const cusparseSpMatDescr& m, const Block** rows, const Block** cols) {
  const std::size_t elem = m.index64 ? sizeof(std::int64_t) : sizeof(std::int32_t);
  *rows = Aligned(m.rowPtr, elem) ? BlockHolding(m.rowPtr, static_cast<std::uint64_t>(m.rows) + 1, elem) : nullptr;
  *cols = nullptr;
  if (m.nnz > 0) {
    *cols = Aligned(m.colInd, elem) ? BlockHolding(m.colInd, static_cast<std::uint64_t>(m.nnz), elem) : nullptr;
    if (*cols == nullptr) return false;
  }
  return *rows != nullptr;
}

// One product y = alpha*A*x + beta*y over rows [first, last), in value type V.
template <typename V>
struct Product {
  const cusparseSpMatDescr* A;
  const V* x;
  V* y;
  V alpha;
  V beta;
};

template <typename I, typename V, bool kBetaZero>
void ProductRows(const Product<V>& p, std::int64_t first, std::int64_t last) {
  const I* rowPtr = static_cast<const I*>(p.A->rowPtr);
  const I* colInd = static_cast<const I*>(p.A->colInd);
  const V* values = static_cast<const V*>(p.A->values);
  const V* x = p.x;
  V* y = p.y;
  const std::int64_t base = p.A->base;
  const V alpha = p.alpha;
  const V beta = p.beta;
  for (std::int64_t r = first; r < last; ++r) {
    V sum = 0.0;
    const std::int64_t end = static_cast<std::int64_t>(rowPtr[r + 1]) - base;
    for (std::int64_t k = static_cast<std::int64_t>(rowPtr[r]) - base; k < end; ++k) {
      sum += Times(values[k], x[static_cast<std::int64_t>(colInd[k]) - base]);
    }
    y[r] = kBetaZero ? Times(alpha, sum) : Times(alpha, sum) + Times(beta, y[r]);
  }
}

// The first row of part `part` of `parts`, splitting entries plus rows evenly: the smallest r
// with rowPtr[r] - base + r >= part * (nnz + rows) / parts (increasing in r: the structure is valid).
template <typename I>
std::int64_t PartStart(const cusparseSpMatDescr& A, int part, int parts) {
  const I* rowPtr = static_cast<const I*>(A.rowPtr);
  const std::int64_t work = A.nnz + A.rows;
  const std::int64_t target = work / parts * part + work % parts * part / parts;  // floor(work*part/parts)
  std::int64_t lo = 0, hi = A.rows;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (static_cast<std::int64_t>(rowPtr[mid]) - A.base + mid >= target) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

template <typename I, typename V, bool kBetaZero>
void ProductPart(const void* ctx, int part, int parts) {
  const Product<V>& p = *static_cast<const Product<V>*>(ctx);
  const std::int64_t first = part == 0 ? 0 : PartStart<I>(*p.A, part, parts);
  const std::int64_t last = part + 1 == parts ? p.A->rows : PartStart<I>(*p.A, part + 1, parts);
  ProductRows<I, V, kBetaZero>(p, first, last);
}

template <typename I, typename V>
void RunProduct(const Product<V>& p) {
  const Pool::Job job = p.beta == V(0.0) ? ProductPart<I, V, true> : ProductPart<I, V, false>;
  const std::int64_t work = p.A->nnz + p.A->rows;
  const int threads = std::max(1, openblas_get_num_threads());
  const int parts = static_cast<int>(std::min<std::int64_t>(threads, std::max<std::int64_t>(1, work / kParallelWork)));
  if (parts <= 1) {
    job(&p, 0, 1);
  } else {
    ThePool().Run(parts, job, &p);
  }
}

// Whether the compute type is one the host device computes in and the matrix and both vectors hold
// values of that very type. Everything else is not emulated: the mixed regular/complex product
// (a real matrix with complex vectors) and a compute type other than the values' included.
bool Uniform(cudaDataType compute, const cusparseSpMatDescr& A, const cusparseDnVecDescr& x,
             const cusparseDnVecDescr& y) {
  return Emulated(compute) && A.valueType == compute && x.valueType == compute && y.valueType == compute;
}

// The checks that cusparseSpMV_bufferSize and cusparseSpMV share: the handle, then the arguments.
cusparseStatus_t CheckProduct(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                              cusparseConstSpMatDescr_t matA, cusparseConstDnVecDescr_t vecX, const void* beta,
                              cusparseConstDnVecDescr_t vecY, cudaDataType computeType, cusparseSpMVAlg_t alg) {
  const State& s = S();
  if (!ValidSparseHandle(handle)) return CUSPARSE_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr || beta == nullptr || !Live(s.liveMatrices, matA) || !Live(s.liveVectors, vecX) ||
      !Live(s.liveVectors, static_cast<const cusparseDnVecDescr*>(vecY))) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (opA != CUSPARSE_OPERATION_NON_TRANSPOSE && opA != CUSPARSE_OPERATION_TRANSPOSE &&
      opA != CUSPARSE_OPERATION_CONJUGATE_TRANSPOSE) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (alg != CUSPARSE_SPMV_ALG_DEFAULT && alg != CUSPARSE_SPMV_CSR_ALG1) return CUSPARSE_STATUS_INVALID_VALUE;
  if (opA != CUSPARSE_OPERATION_NON_TRANSPOSE || !Uniform(computeType, *matA, *vecX, *vecY)) {
    return CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  if (vecX->size != matA->cols || vecY->size != matA->rows) return CUSPARSE_STATUS_INVALID_VALUE;
  return CUSPARSE_STATUS_SUCCESS;
}

// y = alpha*A*x + beta*y in value type V, the arguments checked.
template <typename V>
void MultiplyInto(const cusparseSpMatDescr& A, const void* alpha, const void* x, const void* beta, void* y) {
  const Product<V> p{&A, static_cast<const V*>(x), static_cast<V*>(y), ReadScalar<V>(alpha), ReadScalar<V>(beta)};
  if (p.alpha == V(0.0)) {
    // y = beta*y: A and x are not read; beta = 0 overwrites without reading.
    for (std::int64_t i = 0; i < A.rows; ++i) p.y[i] = p.beta == V(0.0) ? V(0.0) : Times(p.beta, p.y[i]);
  } else if (A.index64) {
    RunProduct<std::int64_t>(p);
  } else {
    RunProduct<std::int32_t>(p);
  }
}

}  // namespace

cusparseStatus_t SparseCreate(cusparseHandle_t* handle) {
  if (handle == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  S().sparseHandleLive = true;
  *handle = &g_sparseContext;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t SparseDestroy(cusparseHandle_t handle) {
  if (!ValidSparseHandle(handle)) return CUSPARSE_STATUS_NOT_INITIALIZED;
  S().sparseHandleLive = false;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t CreateCsr(cusparseSpMatDescr_t* spMatDescr, std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                           void* csrRowOffsets, void* csrColInd, void* csrValues, cusparseIndexType_t csrRowOffsetsType,
                           cusparseIndexType_t csrColIndType, cusparseIndexBase_t idxBase, cudaDataType valueType) {
  if (Enter(Entry::cusparseCreateCsr)) return InjectedSparseStatus();
  if (spMatDescr == nullptr || rows < 0 || cols < 0 || nnz < 0 || csrRowOffsets == nullptr ||
      (nnz > 0 && (csrColInd == nullptr || csrValues == nullptr)) || !ValidIndexType(csrRowOffsetsType) ||
      !ValidIndexType(csrColIndType) || (idxBase != CUSPARSE_INDEX_BASE_ZERO && idxBase != CUSPARSE_INDEX_BASE_ONE)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  const bool index64 = csrRowOffsetsType == CUSPARSE_INDEX_64I;
  // The indices must fit their type (with the base added).
  const std::int64_t indexMax = index64 ? std::numeric_limits<std::int64_t>::max() - 1
                                        : std::numeric_limits<std::int32_t>::max() - 1;
  if (rows > indexMax || cols > indexMax || nnz > indexMax) return CUSPARSE_STATUS_INVALID_VALUE;
  if (csrColIndType != csrRowOffsetsType || !Emulated(valueType)) return CUSPARSE_STATUS_NOT_SUPPORTED;

  State& s = S();
  auto* m = new (std::nothrow) cusparseSpMatDescr{rows,
                                                  cols,
                                                  nnz,
                                                  csrRowOffsets,
                                                  csrColInd,
                                                  csrValues,
                                                  valueType,
                                                  index64,
                                                  idxBase == CUSPARSE_INDEX_BASE_ONE ? 1 : 0};
  if (m == nullptr) return CUSPARSE_STATUS_ALLOC_FAILED;
  m->id = s.nextMatrixId++;
  try {
    s.liveMatrices.push_back(m);
  } catch (const std::bad_alloc&) {
    delete m;
    return CUSPARSE_STATUS_ALLOC_FAILED;
  }
  // Check the structure now if the arrays are already in device memory; the products check it
  // again only after a write into their blocks.
  const Block* rowBlock = nullptr;
  const Block* colBlock = nullptr;
  if (IndexBlocks(*m, &rowBlock, &colBlock)) StructureValid(*m, *rowBlock, colBlock);
  *spMatDescr = m;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t DestroySpMat(cusparseConstSpMatDescr_t spMatDescr) {
  const bool injected = Enter(Entry::cusparseDestroySpMat);
  State& s = S();
  cusparseStatus_t status = CUSPARSE_STATUS_SUCCESS;
  if (spMatDescr != nullptr) {
    if (Live(s.liveMatrices, spMatDescr)) {
      Unregister(s.liveMatrices, spMatDescr);
      delete spMatDescr;
    } else {
      status = CUSPARSE_STATUS_INVALID_VALUE;
    }
  }
  return injected ? InjectedSparseStatus() : status;
}

cusparseStatus_t CreateDnVec(cusparseDnVecDescr_t* dnVecDescr, std::int64_t size, void* values, cudaDataType valueType) {
  if (Enter(Entry::cusparseCreateDnVec)) return InjectedSparseStatus();
  if (dnVecDescr == nullptr || size < 0 || (size > 0 && values == nullptr)) return CUSPARSE_STATUS_INVALID_VALUE;
  if (!Emulated(valueType)) return CUSPARSE_STATUS_NOT_SUPPORTED;
  auto* v = new (std::nothrow) cusparseDnVecDescr{size, values, valueType};
  if (v == nullptr) return CUSPARSE_STATUS_ALLOC_FAILED;
  try {
    S().liveVectors.push_back(v);
  } catch (const std::bad_alloc&) {
    delete v;
    return CUSPARSE_STATUS_ALLOC_FAILED;
  }
  *dnVecDescr = v;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t DestroyDnVec(cusparseConstDnVecDescr_t dnVecDescr) {
  const bool injected = Enter(Entry::cusparseDestroyDnVec);
  State& s = S();
  cusparseStatus_t status = CUSPARSE_STATUS_SUCCESS;
  if (dnVecDescr != nullptr) {
    if (Live(s.liveVectors, dnVecDescr)) {
      Unregister(s.liveVectors, dnVecDescr);
      delete dnVecDescr;
    } else {
      status = CUSPARSE_STATUS_INVALID_VALUE;
    }
  }
  return injected ? InjectedSparseStatus() : status;
}

cusparseStatus_t DnVecSetValues(cusparseDnVecDescr_t dnVecDescr, void* values) {
  if (Enter(Entry::cusparseDnVecSetValues)) return InjectedSparseStatus();
  if (!Live(S().liveVectors, static_cast<const cusparseDnVecDescr*>(dnVecDescr)) ||
      (dnVecDescr->size > 0 && values == nullptr)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  dnVecDescr->values = values;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t SpMVBufferSize(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                                cusparseConstSpMatDescr_t matA, cusparseConstDnVecDescr_t vecX, const void* beta,
                                cusparseDnVecDescr_t vecY, cudaDataType computeType, cusparseSpMVAlg_t alg,
                                std::size_t* bufferSize) {
  if (Enter(Entry::cusparseSpMV_bufferSize)) return InjectedSparseStatus();
  const cusparseStatus_t status = CheckProduct(handle, opA, alpha, matA, vecX, beta, vecY, computeType, alg);
  if (status != CUSPARSE_STATUS_SUCCESS) return status;
  if (bufferSize == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  *bufferSize = 0;  // the product needs no work space
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t SpMV(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha, cusparseConstSpMatDescr_t matA,
                      cusparseConstDnVecDescr_t vecX, const void* beta, cusparseDnVecDescr_t vecY,
                      cudaDataType computeType, cusparseSpMVAlg_t alg, void* externalBuffer) {
  if (Enter(Entry::cusparseSpMV)) return InjectedSparseStatus();
  const cusparseStatus_t status = CheckProduct(handle, opA, alpha, matA, vecX, beta, vecY, computeType, alg);
  if (status != CUSPARSE_STATUS_SUCCESS) return status;
  const cusparseSpMatDescr& A = *matA;
  if (A.rows == 0) return CUSPARSE_STATUS_SUCCESS;  // nothing to read or write

  // Addresses: host scalars (of the compute type); every array inside one block, aligned to its
  // value (8 bytes for doubles, 16 for complex numbers) or index.
  const std::size_t value = ValueBytes(computeType);
  if (OverlapsDevice(alpha, value) || OverlapsDevice(beta, value)) return CUSPARSE_STATUS_EXECUTION_FAILED;
  if (externalBuffer != nullptr && Find(Addr(externalBuffer)) == nullptr) return CUSPARSE_STATUS_EXECUTION_FAILED;
  const Block* rowBlock = nullptr;
  const Block* colBlock = nullptr;
  if (!IndexBlocks(A, &rowBlock, &colBlock)) return CUSPARSE_STATUS_EXECUTION_FAILED;
  const std::uint64_t nnz = static_cast<std::uint64_t>(A.nnz);
  const std::uint64_t cols = static_cast<std::uint64_t>(A.cols);
  const std::uint64_t rows = static_cast<std::uint64_t>(A.rows);
  if (nnz > 0 && !(Aligned(A.values, value) && InOneBlock(A.values, nnz, value))) {
    return CUSPARSE_STATUS_EXECUTION_FAILED;
  }
  const void* x = vecX->values;
  void* y = vecY->values;
  if (cols > 0 && !(Aligned(x, value) && InOneBlock(x, cols, value))) return CUSPARSE_STATUS_EXECUTION_FAILED;
  if (!Aligned(y, value) || !InOneBlock(y, rows, value)) return CUSPARSE_STATUS_EXECUTION_FAILED;

  // y is written while x and A are read: it must alias none of them.
  const std::uint64_t index = A.index64 ? 8 : 4;
  const std::uint64_t yBytes = rows * value;
  if (Overlap(y, yBytes, x, cols * value) || Overlap(y, yBytes, A.values, nnz * value) ||
      Overlap(y, yBytes, A.colInd, nnz * index) || Overlap(y, yBytes, A.rowPtr, (rows + 1) * index)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (!StructureValid(A, *rowBlock, colBlock)) return CUSPARSE_STATUS_INVALID_VALUE;

  if (computeType == CUDA_C_64F) {
    MultiplyInto<Z>(A, alpha, x, beta, y);
  } else {
    MultiplyInto<double>(A, alpha, x, beta, y);
  }
  Written(y);
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t SpMatSetAttribute(cusparseSpMatDescr_t spMatDescr, cusparseSpMatAttribute_t attribute, void* data,
                                   std::size_t dataSize) {
  if (Enter(Entry::cusparseSpMatSetAttribute)) return InjectedSparseStatus();
  // Both attributes' values are enums of the size of an int, passed by host address.
  static_assert(sizeof(cusparseFillMode_t) == sizeof(int) && sizeof(cusparseDiagType_t) == sizeof(int));
  if (!Live(S().liveMatrices, static_cast<const cusparseSpMatDescr*>(spMatDescr)) || data == nullptr ||
      dataSize != sizeof(int) || OverlapsDevice(data, dataSize)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  int value = 0;  // read as an int: a value outside the enum is just a wrong number
  std::memcpy(&value, data, sizeof value);
  switch (attribute) {
    case CUSPARSE_SPMAT_FILL_MODE:
      if (value != CUSPARSE_FILL_MODE_LOWER && value != CUSPARSE_FILL_MODE_UPPER) break;
      spMatDescr->fill = static_cast<cusparseFillMode_t>(value);
      spMatDescr->fillSet = true;
      return CUSPARSE_STATUS_SUCCESS;
    case CUSPARSE_SPMAT_DIAG_TYPE:
      if (value != CUSPARSE_DIAG_TYPE_NON_UNIT && value != CUSPARSE_DIAG_TYPE_UNIT) break;
      spMatDescr->diag = static_cast<cusparseDiagType_t>(value);
      return CUSPARSE_STATUS_SUCCESS;
  }
  return CUSPARSE_STATUS_INVALID_VALUE;  // an unknown attribute or value
}

// --- the triangular solve ---

namespace {

// The checks that cusparseSpSV_bufferSize, _analysis and _solve share: the handle, then the
// arguments.
cusparseStatus_t CheckSolve(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                            cusparseConstSpMatDescr_t matA, cusparseConstDnVecDescr_t vecX,
                            cusparseConstDnVecDescr_t vecY, cudaDataType computeType, cusparseSpSVAlg_t alg,
                            const cusparseSpSVDescr* spsv) {
  const State& s = S();
  if (!ValidSparseHandle(handle)) return CUSPARSE_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr || !Live(s.liveMatrices, matA) || !Live(s.liveVectors, vecX) || !Live(s.liveVectors, vecY) ||
      !Live(s.liveSolves, spsv)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (opA != CUSPARSE_OPERATION_NON_TRANSPOSE && opA != CUSPARSE_OPERATION_TRANSPOSE &&
      opA != CUSPARSE_OPERATION_CONJUGATE_TRANSPOSE) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (alg != CUSPARSE_SPSV_ALG_DEFAULT) return CUSPARSE_STATUS_INVALID_VALUE;
  if (opA != CUSPARSE_OPERATION_NON_TRANSPOSE || !Uniform(computeType, *matA, *vecX, *vecY)) {
    return CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  if (matA->rows != matA->cols || vecX->size != matA->rows || vecY->size != matA->rows) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  // Stricter than the library (which takes an unset fill mode as lower): which triangle to solve
  // must have been said.
  if (!matA->fillSet) return CUSPARSE_STATUS_INVALID_VALUE;
  return CUSPARSE_STATUS_SUCCESS;
}

inline std::size_t IndexBytes(const cusparseSpMatDescr& A) {
  return A.index64 ? sizeof(std::int64_t) : sizeof(std::int32_t);
}

// The analysis's work buffer: one index per row, each row's level.
inline std::uint64_t SolveBufferBytes(const cusparseSpMatDescr& A) {
  return static_cast<std::uint64_t>(A.rows) * IndexBytes(A);
}

// The index arrays (IndexBlocks) and the values, each inside one block and aligned.
bool MatrixBlocks(const cusparseSpMatDescr& A, const Block** rows, const Block** cols) {
  if (!IndexBlocks(A, rows, cols)) return false;
  const std::size_t value = ValueBytes(A.valueType);
  return A.nnz == 0 || (Aligned(A.values, value) && InOneBlock(A.values, static_cast<std::uint64_t>(A.nnz), value));
}

// Whether [p, p + bytes) overlaps an array of A.
bool OverlapsMatrix(const void* p, std::uint64_t bytes, const cusparseSpMatDescr& A) {
  const std::uint64_t nnz = static_cast<std::uint64_t>(A.nnz);
  const std::uint64_t index = IndexBytes(A);
  return Overlap(p, bytes, A.values, nnz * ValueBytes(A.valueType)) || Overlap(p, bytes, A.colInd, nnz * index) ||
         Overlap(p, bytes, A.rowPtr, (static_cast<std::uint64_t>(A.rows) + 1) * index);
}

// Row r's entries in the solved triangle: columns below r (lower) or above r (upper).
inline bool InTriangle(std::int64_t c, std::int64_t r, bool lower) { return lower ? c < r : c > r; }

// Level scheduling of the triangle of A: level(r) = 1 + the largest level(c) over row r's
// off-diagonal entries in the triangle (1 for a row without), written to level[r]; returns the
// number of levels. Rows are taken in the order of substitution, so every level(c) needed is known.
template <typename I>
std::int64_t FindLevels(const cusparseSpMatDescr& A, I* level) {
  const I* rowPtr = static_cast<const I*>(A.rowPtr);
  const I* colInd = static_cast<const I*>(A.colInd);
  const std::int64_t n = A.rows;
  const std::int64_t base = A.base;
  const bool lower = A.fill == CUSPARSE_FILL_MODE_LOWER;
  std::int64_t count = 0;
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int64_t r = lower ? t : n - 1 - t;
    std::int64_t deepest = 0;
    const std::int64_t end = static_cast<std::int64_t>(rowPtr[r + 1]) - base;
    for (std::int64_t k = static_cast<std::int64_t>(rowPtr[r]) - base; k < end; ++k) {
      const std::int64_t c = static_cast<std::int64_t>(colInd[k]) - base;
      if (InTriangle(c, r, lower)) deepest = std::max<std::int64_t>(deepest, level[c]);
    }
    level[r] = static_cast<I>(deepest + 1);
    count = std::max(count, deepest + 1);
  }
  return count;
}

// Where each row's triangle entries begin or end, written to split[r] (positions into the
// column array, from 0): for a lower triangle the end of the row's leading entries of columns
// below r, for an upper one the start of its trailing entries of columns above r. Returns whether
// every row is laid out so: the triangle's entries together at one end, the diagonal entries
// (if any) together next to them, the other triangle's entries beyond. Rows with sorted columns
// always are.
template <typename I>
bool FindSplits(const cusparseSpMatDescr& A, I* split) {
  const I* rowPtr = static_cast<const I*>(A.rowPtr);
  const I* colInd = static_cast<const I*>(A.colInd);
  const std::int64_t base = A.base;
  const bool lower = A.fill == CUSPARSE_FILL_MODE_LOWER;
  for (std::int64_t r = 0; r < A.rows; ++r) {
    const std::int64_t start = static_cast<std::int64_t>(rowPtr[r]) - base;
    const std::int64_t end = static_cast<std::int64_t>(rowPtr[r + 1]) - base;
    const auto col = [&](std::int64_t k) { return static_cast<std::int64_t>(colInd[k]) - base; };
    std::int64_t p = 0;
    if (lower) {
      p = start;
      while (p < end && col(p) < r) ++p;
      std::int64_t q = p;
      while (q < end && col(q) == r) ++q;
      for (; q < end; ++q) {
        if (col(q) <= r) return false;
      }
    } else {
      p = end;
      while (p > start && col(p - 1) > r) --p;
      std::int64_t q = p;
      while (q > start && col(q - 1) == r) --q;
      for (std::int64_t k = start; k < q; ++k) {
        if (col(k) >= r) return false;
      }
    }
    split[r] = static_cast<I>(p);
  }
  return true;
}

// Substitute (below) for a matrix whose rows FindSplits found laid out so: the same operations
// in the same order, reading only the triangle's entries and, unless reciprocal holds them, the
// diagonal's. A split outside its row (the buffer written behind the entry points' back) is
// clamped to it, so nothing outside the matrix is read.
//
// Each row's entry in the column of the row solved just before (r-1 below, r+1 above: the last
// of a lower row's sorted entries, the first of an upper row's) takes that row's result from a
// register rather than from y, where it was stored a moment before: the chain from row to row
// then skips a store and a load. The operations and their order are unchanged.
template <typename I, typename V>
void SubstituteSplit(const cusparseSpMatDescr& A, const I* split, const V* reciprocal, V alpha, const V* x, V* y) {
  const I* rowPtr = static_cast<const I*>(A.rowPtr);
  const I* colInd = static_cast<const I*>(A.colInd);
  const V* values = static_cast<const V*>(A.values);
  const std::int64_t n = A.rows;
  const std::int64_t base = A.base;
  const bool unit = A.diag == CUSPARSE_DIAG_TYPE_UNIT;
  const auto bounds = [&](std::int64_t r, std::int64_t* start, std::int64_t* end) {
    *start = static_cast<std::int64_t>(rowPtr[r]) - base;
    *end = static_cast<std::int64_t>(rowPtr[r + 1]) - base;
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(split[r]), *start, *end);
  };
  const auto col = [&](std::int64_t k) { return static_cast<std::int64_t>(colInd[k]) - base; };
  V previous = 0.0;  // y of the row solved last
  if (A.fill == CUSPARSE_FILL_MODE_LOWER) {
    for (std::int64_t r = 0; r < n; ++r) {
      std::int64_t start = 0, end = 0;
      const std::int64_t s = bounds(r, &start, &end);
      V sum = Times(alpha, x[r]);
      const bool chained = s > start && col(s - 1) == r - 1;
      const std::int64_t last = chained ? s - 1 : s;
      for (std::int64_t k = start; k < last; ++k) sum -= Times(values[k], y[col(k)]);
      if (chained) sum -= Times(values[last], previous);
      if (!unit) {
        if (reciprocal != nullptr) {
          sum = sum * reciprocal[r];
        } else {
          V diagonal = 0.0;
          for (std::int64_t k = s; k < end && col(k) == r; ++k) diagonal += values[k];
          sum = sum / diagonal;
        }
      }
      y[r] = sum;
      previous = sum;
    }
    return;
  }
  for (std::int64_t r = n - 1; r >= 0; --r) {
    std::int64_t start = 0, end = 0;
    const std::int64_t s = bounds(r, &start, &end);
    V sum = Times(alpha, x[r]);
    const bool chained = s < end && col(s) == r + 1;
    if (chained) sum -= Times(values[s], previous);
    for (std::int64_t k = chained ? s + 1 : s; k < end; ++k) sum -= Times(values[k], y[col(k)]);
    if (!unit) {
      if (reciprocal != nullptr) {
        sum = sum * reciprocal[r];
      } else {
        std::int64_t d = s;
        while (d > start && col(d - 1) == r) --d;
        V diagonal = 0.0;
        for (std::int64_t k = d; k < s; ++k) diagonal += values[k];
        sum = sum / diagonal;
      }
    }
    y[r] = sum;
    previous = sum;
  }
}

// y = alpha * T^-1 * x by substitution in row order: forward for a lower triangle, backward for
// an upper one. Row r: y(r) = (alpha*x(r) - sum of T(r,c)*y(c) over the triangle) / T(r,r), the
// entries taken in their order (duplicates add up); T(r,r) = 1 for a unit diagonal (not read),
// else the sum of the row's diagonal entries (0 when it has none: the division gives inf or NaN).
// Where the analysis took the diagonal's reciprocals (reciprocal not null), the row multiplies by
// 1/T(r,r) instead of dividing. In value type V (a complex division is std::complex's, scaled
// against overflow).
template <typename I, typename V>
void Substitute(const cusparseSpMatDescr& A, const V* reciprocal, V alpha, const V* x, V* y) {
  const I* rowPtr = static_cast<const I*>(A.rowPtr);
  const I* colInd = static_cast<const I*>(A.colInd);
  const V* values = static_cast<const V*>(A.values);
  const std::int64_t n = A.rows;
  const std::int64_t base = A.base;
  const bool lower = A.fill == CUSPARSE_FILL_MODE_LOWER;
  const bool unit = A.diag == CUSPARSE_DIAG_TYPE_UNIT;
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int64_t r = lower ? t : n - 1 - t;
    V sum = Times(alpha, x[r]);
    V diagonal = 0.0;
    const std::int64_t end = static_cast<std::int64_t>(rowPtr[r + 1]) - base;
    for (std::int64_t k = static_cast<std::int64_t>(rowPtr[r]) - base; k < end; ++k) {
      const std::int64_t c = static_cast<std::int64_t>(colInd[k]) - base;
      if (InTriangle(c, r, lower)) {
        sum -= Times(values[k], y[c]);
      } else if (c == r && !unit) {
        diagonal += values[k];
      }
    }
    y[r] = unit ? sum : reciprocal != nullptr ? sum * reciprocal[r] : sum / diagonal;
  }
}

// The solve in value type V: through the rows' splits when the analysis's still hold (splits not
// null), else by the general loop; multiplying by the diagonal's reciprocals where they were taken
// (reciprocal not null).
template <typename V>
void SubstituteInto(const cusparseSpMatDescr& A, const void* splits, const V* reciprocal, const void* alpha,
                    const void* x, void* y) {
  const V a = ReadScalar<V>(alpha);
  const V* xv = static_cast<const V*>(x);
  V* yv = static_cast<V*>(y);
  if (A.index64) {
    if (splits != nullptr) {
      SubstituteSplit(A, static_cast<const std::int64_t*>(splits), reciprocal, a, xv, yv);
    } else {
      Substitute<std::int64_t, V>(A, reciprocal, a, xv, yv);
    }
  } else if (splits != nullptr) {
    SubstituteSplit(A, static_cast<const std::int32_t*>(splits), reciprocal, a, xv, yv);
  } else {
    Substitute<std::int32_t, V>(A, reciprocal, a, xv, yv);
  }
}

// 1/T(r,r) of every row into inv, T(r,r) the row's diagonal entries summed in their order, as the
// division would take it. False, with inv left partly written, at the first row whose reciprocal
// is not a normal number: |T(r,r)| below the smallest normal (0 or subnormal: 1/d overflows) or
// above 2^1022 (1/d subnormal), or not finite.
template <typename I>
bool Reciprocals(const cusparseSpMatDescr& A, double* inv) {
  const I* rowPtr = static_cast<const I*>(A.rowPtr);
  const I* colInd = static_cast<const I*>(A.colInd);
  const double* values = static_cast<const double*>(A.values);
  const std::int64_t base = A.base;
  constexpr double kSmallest = std::numeric_limits<double>::min();
  for (std::int64_t r = 0; r < A.rows; ++r) {
    double diagonal = 0.0;
    const std::int64_t end = static_cast<std::int64_t>(rowPtr[r + 1]) - base;
    for (std::int64_t k = static_cast<std::int64_t>(rowPtr[r]) - base; k < end; ++k) {
      if (static_cast<std::int64_t>(colInd[k]) - base == r) diagonal += values[k];
    }
    const double size = std::fabs(diagonal);
    if (!(size >= kSmallest && size <= 1.0 / kSmallest)) return false;
    inv[r] = 1.0 / diagonal;
  }
  return true;
}

// The diagonal's reciprocals of a real solve with a stored diagonal (d.reciprocal), taken again
// when the values are not those they were taken from (another array, or written since). A
// structure that passed StructureValid only. Without memory for them the solve divides.
void RefreshReciprocals(const cusparseSpMatDescr& A, cudaDataType computeType, cusparseSpSVDescr& d) {
  if (A.diag == CUSPARSE_DIAG_TYPE_UNIT || computeType != CUDA_R_64F || A.valueType != CUDA_R_64F) {
    d.reciprocal.clear();
    d.reciprocalTaken = false;
    return;
  }
  const Block* values = A.nnz > 0 ? Find(Addr(A.values)) : nullptr;
  const std::uint64_t block = values != nullptr ? values->id : 0;
  const std::uint64_t writes = values != nullptr ? values->writes : 0;
  if (d.reciprocalTaken && d.reciprocalValues == A.values && d.valueBlock == block && d.valueWrites == writes) return;
  d.reciprocalTaken = false;
  try {
    d.reciprocal.resize(static_cast<std::size_t>(A.rows));
  } catch (const std::bad_alloc&) {
    d.reciprocal.clear();
    return;
  }
  const bool all = A.index64 ? Reciprocals<std::int64_t>(A, d.reciprocal.data())
                             : Reciprocals<std::int32_t>(A, d.reciprocal.data());
  if (!all) d.reciprocal.clear();
  d.reciprocalTaken = true;
  d.reciprocalValues = A.values;
  d.valueBlock = block;
  d.valueWrites = writes;
}

}  // namespace

cusparseStatus_t SpSVCreateDescr(cusparseSpSVDescr_t* descr) {
  if (Enter(Entry::cusparseSpSV_createDescr)) return InjectedSparseStatus();
  if (descr == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  auto* d = new (std::nothrow) cusparseSpSVDescr{};
  if (d == nullptr) return CUSPARSE_STATUS_ALLOC_FAILED;
  try {
    S().liveSolves.push_back(d);
  } catch (const std::bad_alloc&) {
    delete d;
    return CUSPARSE_STATUS_ALLOC_FAILED;
  }
  *descr = d;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t SpSVDestroyDescr(cusparseSpSVDescr_t descr) {
  const bool injected = Enter(Entry::cusparseSpSV_destroyDescr);
  State& s = S();
  cusparseStatus_t status = CUSPARSE_STATUS_SUCCESS;
  if (descr != nullptr) {
    if (Live(s.liveSolves, static_cast<const cusparseSpSVDescr*>(descr))) {
      Unregister(s.liveSolves, static_cast<const cusparseSpSVDescr*>(descr));
      delete descr;
    } else {
      status = CUSPARSE_STATUS_INVALID_VALUE;
    }
  }
  return injected ? InjectedSparseStatus() : status;
}

cusparseStatus_t SpSVBufferSize(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                                cusparseConstSpMatDescr_t matA, cusparseConstDnVecDescr_t vecX,
                                cusparseDnVecDescr_t vecY, cudaDataType computeType, cusparseSpSVAlg_t alg,
                                cusparseSpSVDescr_t spsvDescr, std::size_t* bufferSize) {
  if (Enter(Entry::cusparseSpSV_bufferSize)) return InjectedSparseStatus();
  const cusparseStatus_t status = CheckSolve(handle, opA, alpha, matA, vecX, vecY, computeType, alg, spsvDescr);
  if (status != CUSPARSE_STATUS_SUCCESS) return status;
  if (bufferSize == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  *bufferSize = SolveBufferBytes(*matA);
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t SpSVAnalysis(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                              cusparseConstSpMatDescr_t matA, cusparseConstDnVecDescr_t vecX, cusparseDnVecDescr_t vecY,
                              cudaDataType computeType, cusparseSpSVAlg_t alg, cusparseSpSVDescr_t spsvDescr,
                              void* externalBuffer) {
  if (Enter(Entry::cusparseSpSV_analysis)) return InjectedSparseStatus();
  const cusparseStatus_t status = CheckSolve(handle, opA, alpha, matA, vecX, vecY, computeType, alg, spsvDescr);
  if (status != CUSPARSE_STATUS_SUCCESS) return status;
  const cusparseSpMatDescr& A = *matA;
  const std::uint64_t bufferBytes = SolveBufferBytes(A);
  if (bufferBytes > 0 && externalBuffer == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  cusparseSpSVDescr analysis;
  analysis.analysed = true;
  analysis.matrix = A.id;
  analysis.fill = A.fill;
  analysis.diag = A.diag;
  if (A.rows == 0) {  // nothing to read: the solves have nothing to do
    *spsvDescr = analysis;
    return CUSPARSE_STATUS_SUCCESS;
  }

  // Addresses: the host scalar; every array of the matrix and the buffer inside one block, aligned.
  if (OverlapsDevice(alpha, ValueBytes(computeType))) return CUSPARSE_STATUS_EXECUTION_FAILED;
  const Block* rowBlock = nullptr;
  const Block* colBlock = nullptr;
  if (!MatrixBlocks(A, &rowBlock, &colBlock)) return CUSPARSE_STATUS_EXECUTION_FAILED;
  const Block* buffer = Aligned(externalBuffer, IndexBytes(A))
                            ? BlockHolding(externalBuffer, static_cast<std::uint64_t>(A.rows), IndexBytes(A))
                            : nullptr;
  if (buffer == nullptr) return CUSPARSE_STATUS_EXECUTION_FAILED;
  // The levels are written into the buffer: it must not hold the matrix.
  if (OverlapsMatrix(externalBuffer, bufferBytes, A)) return CUSPARSE_STATUS_INVALID_VALUE;
  if (!StructureValid(A, *rowBlock, colBlock)) return CUSPARSE_STATUS_INVALID_VALUE;

  // The levels need a row's worth of work space, the buffer; then it keeps the rows' splits.
  if (A.index64) {
    analysis.levels = FindLevels(A, static_cast<std::int64_t*>(externalBuffer));
    analysis.split = FindSplits(A, static_cast<std::int64_t*>(externalBuffer));
  } else {
    analysis.levels = FindLevels(A, static_cast<std::int32_t*>(externalBuffer));
    analysis.split = FindSplits(A, static_cast<std::int32_t*>(externalBuffer));
  }
  analysis.buffer = externalBuffer;
  analysis.bufferBlock = buffer->id;
  Written(externalBuffer);
  analysis.bufferWrites = buffer->writes;
  analysis.rowBlock = rowBlock->id;
  analysis.rowWrites = rowBlock->writes;
  analysis.colBlock = colBlock != nullptr ? colBlock->id : 0;
  analysis.colWrites = colBlock != nullptr ? colBlock->writes : 0;
  RefreshReciprocals(A, computeType, analysis);
  *spsvDescr = std::move(analysis);
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t SpSVSolve(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                           cusparseConstSpMatDescr_t matA, cusparseConstDnVecDescr_t vecX, cusparseDnVecDescr_t vecY,
                           cudaDataType computeType, cusparseSpSVAlg_t alg, cusparseSpSVDescr_t spsvDescr) {
  if (Enter(Entry::cusparseSpSV_solve)) return InjectedSparseStatus();
  const cusparseStatus_t status = CheckSolve(handle, opA, alpha, matA, vecX, vecY, computeType, alg, spsvDescr);
  if (status != CUSPARSE_STATUS_SUCCESS) return status;
  const cusparseSpMatDescr& A = *matA;
  cusparseSpSVDescr& analysis = *spsvDescr;
  // The solve follows an analysis of this very matrix, with the attributes it has now.
  if (!analysis.analysed || analysis.matrix != A.id || analysis.fill != A.fill || analysis.diag != A.diag) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (A.rows == 0) return CUSPARSE_STATUS_SUCCESS;  // nothing to read or write

  // Addresses: the host scalar; every array inside one block, aligned; the analysis's buffer is
  // still the block it was (freed, a GPU would read freed memory).
  const std::size_t value = ValueBytes(computeType);
  if (OverlapsDevice(alpha, value)) return CUSPARSE_STATUS_EXECUTION_FAILED;
  const Block* rowBlock = nullptr;
  const Block* colBlock = nullptr;
  if (!MatrixBlocks(A, &rowBlock, &colBlock)) return CUSPARSE_STATUS_EXECUTION_FAILED;
  const std::uint64_t n = static_cast<std::uint64_t>(A.rows);
  const void* x = vecX->values;
  void* y = vecY->values;
  if (!Aligned(x, value) || !InOneBlock(x, n, value) || !Aligned(y, value) || !InOneBlock(y, n, value)) {
    return CUSPARSE_STATUS_EXECUTION_FAILED;
  }
  const Block* buffer = Find(Addr(analysis.buffer));
  if (buffer == nullptr || buffer->id != analysis.bufferBlock) return CUSPARSE_STATUS_EXECUTION_FAILED;

  // y is written while x, A and the buffer are read: it must alias none of them.
  const std::uint64_t yBytes = n * value;
  if (Overlap(y, yBytes, x, yBytes) || OverlapsMatrix(y, yBytes, A) ||
      Overlap(y, yBytes, analysis.buffer, SolveBufferBytes(A))) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (!StructureValid(A, *rowBlock, colBlock)) return CUSPARSE_STATUS_INVALID_VALUE;

  // The splits hold while neither the buffer nor the index arrays were written since the analysis.
  const bool split = analysis.split && buffer->writes == analysis.bufferWrites && rowBlock->id == analysis.rowBlock &&
                     rowBlock->writes == analysis.rowWrites &&
                     (colBlock != nullptr ? colBlock->id : 0) == analysis.colBlock &&
                     (colBlock != nullptr ? colBlock->writes : 0) == analysis.colWrites;
  const void* splits = split ? analysis.buffer : nullptr;
  if (computeType == CUDA_C_64F) {
    SubstituteInto<Z>(A, splits, nullptr, alpha, x, y);
  } else {
    RefreshReciprocals(A, computeType, analysis);
    SubstituteInto<double>(A, splits, analysis.reciprocal.empty() ? nullptr : analysis.reciprocal.data(), alpha, x, y);
  }
  Written(y);
  return CUSPARSE_STATUS_SUCCESS;
}

// --- the sparse vector and the gather ---

namespace {

// Whether every index lies in [base, size + base).
template <typename I>
bool IndicesInRange(const I* indices, std::int64_t nnz, std::int64_t size, std::int64_t base) {
  bool inRange = true;
  for (std::int64_t k = 0; k < nnz; ++k) {
    const std::int64_t i = static_cast<std::int64_t>(indices[k]) - base;
    inRange &= i >= 0 && i < size;
  }
  return inRange;
}

// values[k] = y[indices[k] - base], values of `bytes` bytes each (copied: no arithmetic).
template <typename I>
void GatherValues(const I* indices, std::int64_t nnz, std::int64_t base, const void* y, void* values,
                  std::size_t bytes) {
  const unsigned char* from = static_cast<const unsigned char*>(y);
  unsigned char* to = static_cast<unsigned char*>(values);
  if (bytes == sizeof(double)) {
    const double* yd = static_cast<const double*>(y);
    double* vd = static_cast<double*>(values);
    for (std::int64_t k = 0; k < nnz; ++k) vd[k] = yd[static_cast<std::int64_t>(indices[k]) - base];
    return;
  }
  for (std::int64_t k = 0; k < nnz; ++k) {
    std::memcpy(to + k * bytes, from + (static_cast<std::int64_t>(indices[k]) - base) * bytes, bytes);
  }
}

// The gather's documented alignment of the sparse vector's arrays.
constexpr std::size_t kGatherAlignment = 16;

}  // namespace

cusparseStatus_t CreateSpVec(cusparseSpVecDescr_t* spVecDescr, std::int64_t size, std::int64_t nnz, void* indices,
                             void* values, cusparseIndexType_t idxType, cusparseIndexBase_t idxBase,
                             cudaDataType valueType) {
  if (Enter(Entry::cusparseCreateSpVec)) return InjectedSparseStatus();
  // A sparse vector stores at most one value per position: nnz <= size (repeated indices, which a
  // gather reads without harm, are still accepted within that count).
  if (spVecDescr == nullptr || size < 0 || nnz < 0 || nnz > size || (nnz > 0 && (indices == nullptr || values == nullptr)) ||
      (idxType != CUSPARSE_INDEX_16U && !ValidIndexType(idxType)) ||
      (idxBase != CUSPARSE_INDEX_BASE_ZERO && idxBase != CUSPARSE_INDEX_BASE_ONE)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  const bool index64 = idxType == CUSPARSE_INDEX_64I;
  // The indices must fit their type (with the base added).
  const std::int64_t indexMax = index64 ? std::numeric_limits<std::int64_t>::max() - 1
                                        : std::numeric_limits<std::int32_t>::max() - 1;
  if (size > indexMax) return CUSPARSE_STATUS_INVALID_VALUE;
  if (idxType == CUSPARSE_INDEX_16U || !Emulated(valueType)) return CUSPARSE_STATUS_NOT_SUPPORTED;
  auto* v = new (std::nothrow) cusparseSpVecDescr{size,
                                                  nnz,
                                                  indices,
                                                  values,
                                                  valueType,
                                                  index64,
                                                  idxBase == CUSPARSE_INDEX_BASE_ONE ? 1 : 0};
  if (v == nullptr) return CUSPARSE_STATUS_ALLOC_FAILED;
  try {
    S().liveSparseVectors.push_back(v);
  } catch (const std::bad_alloc&) {
    delete v;
    return CUSPARSE_STATUS_ALLOC_FAILED;
  }
  *spVecDescr = v;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t DestroySpVec(cusparseConstSpVecDescr_t spVecDescr) {
  const bool injected = Enter(Entry::cusparseDestroySpVec);
  State& s = S();
  cusparseStatus_t status = CUSPARSE_STATUS_SUCCESS;
  if (spVecDescr != nullptr) {
    if (Live(s.liveSparseVectors, spVecDescr)) {
      Unregister(s.liveSparseVectors, spVecDescr);
      delete spVecDescr;
    } else {
      status = CUSPARSE_STATUS_INVALID_VALUE;
    }
  }
  return injected ? InjectedSparseStatus() : status;
}

cusparseStatus_t Gather(cusparseHandle_t handle, cusparseConstDnVecDescr_t vecY, cusparseSpVecDescr_t vecX) {
  if (Enter(Entry::cusparseGather)) return InjectedSparseStatus();
  const State& s = S();
  if (!ValidSparseHandle(handle)) return CUSPARSE_STATUS_NOT_INITIALIZED;
  if (!Live(s.liveVectors, vecY) || !Live(s.liveSparseVectors, static_cast<const cusparseSpVecDescr*>(vecX))) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  const cusparseSpVecDescr& X = *vecX;
  // The values are copied from y: both vectors hold the same type.
  if (X.valueType != vecY->valueType) return CUSPARSE_STATUS_NOT_SUPPORTED;
  if (X.size != vecY->size) return CUSPARSE_STATUS_INVALID_VALUE;
  if (X.nnz == 0) return CUSPARSE_STATUS_SUCCESS;  // nothing to read or write

  // Addresses: every array inside one block, aligned to its element; x's arrays as documented.
  const std::size_t index = X.index64 ? sizeof(std::int64_t) : sizeof(std::int32_t);
  const std::size_t value = ValueBytes(X.valueType);
  const std::uint64_t nnz = static_cast<std::uint64_t>(X.nnz);
  const std::uint64_t size = static_cast<std::uint64_t>(X.size);
  const void* y = vecY->values;
  if (!Aligned(X.indices, index) || !InOneBlock(X.indices, nnz, index) || !Aligned(X.values, value) ||
      !InOneBlock(X.values, nnz, value) || (size > 0 && !(Aligned(y, value) && InOneBlock(y, size, value)))) {
    return CUSPARSE_STATUS_EXECUTION_FAILED;
  }
  if (!Aligned(X.indices, kGatherAlignment) || !Aligned(X.values, kGatherAlignment)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  // The values are written while y and the indices are read: they must alias neither.
  const std::uint64_t valueBytes = nnz * value;
  if (Overlap(X.values, valueBytes, y, size * value) || Overlap(X.values, valueBytes, X.indices, nnz * index)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  // An index outside y reads outside it on a GPU: refused before anything is written.
  const bool inRange =
      X.index64 ? IndicesInRange(static_cast<const std::int64_t*>(X.indices), X.nnz, X.size, X.base)
                : IndicesInRange(static_cast<const std::int32_t*>(X.indices), X.nnz, X.size, X.base);
  if (!inRange) return CUSPARSE_STATUS_INVALID_VALUE;

  if (X.index64) {
    GatherValues(static_cast<const std::int64_t*>(X.indices), X.nnz, X.base, y, X.values, value);
  } else {
    GatherValues(static_cast<const std::int32_t*>(X.indices), X.nnz, X.base, y, X.values, value);
  }
  Written(X.values);
  return CUSPARSE_STATUS_SUCCESS;
}

std::int64_t SpSVLevels(cusparseSpSVDescr_t descr) {
  const cusparseSpSVDescr* d = descr;
  return Live(S().liveSolves, d) && d->analysed ? d->levels : -1;
}
}  // namespace gpugmres::hostdev
