// Inside the host device: the descriptors of the sparse library, the state of the process's host
// device (the registry of live blocks, the counters, the injected fault) and the checks every
// entry point makes against the registry. For the host device's own files only
// (host_device*.cpp), which are also compiled into the stand-in CUDA libraries of the tests (with
// hidden visibility), so they depend on nothing else of the device layer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "device/host/host_device.h"

namespace gpugmres {

// The host device's library contexts: nothing in them, only their addresses matter.
struct cublasContext {
  int unused;
};
struct cusparseContext {
  int unused;
};

// A CSR matrix as cusparseCreateCsr described it, with the last check of its index structure.
struct cusparseSpMatDescr {
  std::int64_t rows;
  std::int64_t cols;
  std::int64_t nnz;
  const void* rowPtr;
  const void* colInd;
  const void* values;  // doubles (CUDA_R_64F) or cuDoubleComplex (CUDA_C_64F)
  cudaDataType valueType;
  bool index64;
  std::int64_t base;
  std::uint64_t id = 0;  // unique for the life of the process: a descriptor made anew is another matrix
  // The attributes (cusparseSpMatSetAttribute); the fill mode counts only once it was set.
  bool fillSet = false;
  cusparseFillMode_t fill = CUSPARSE_FILL_MODE_LOWER;
  cusparseDiagType_t diag = CUSPARSE_DIAG_TYPE_NON_UNIT;
  // The structure was last checked (checked) with this verdict, when the arrays lay in these
  // blocks at these write generations (0: no block, for column indices of an empty matrix).
  mutable bool checked = false;
  mutable bool valid = false;
  mutable std::uint64_t rowBlock = 0, rowWrites = 0, colBlock = 0, colWrites = 0;
};

// A dense vector of doubles (CUDA_R_64F) or of complex numbers (CUDA_C_64F).
struct cusparseDnVecDescr {
  std::int64_t size;
  void* values;
  cudaDataType valueType;
};

// A sparse vector: nnz indices (32- or 64-bit, from base) into a vector of size, and their values
// (doubles or complex numbers).
struct cusparseSpVecDescr {
  std::int64_t size;
  std::int64_t nnz;
  const void* indices;
  void* values;
  cudaDataType valueType;
  bool index64;
  std::int64_t base;
};

namespace hostdev {
// The value types the host device's sparse library computes in, and the bytes of one value (0 for
// any other type).
inline std::size_t ValueBytes(cudaDataType t) {
  return t == CUDA_R_64F ? sizeof(double) : t == CUDA_C_64F ? sizeof(cuDoubleComplex) : 0;
}
}  // namespace hostdev

// A triangular solve's descriptor: the last successful analysis, of which matrix (its id and the
// attributes it had) with which work buffer (the block that held it).
struct cusparseSpSVDescr {
  bool analysed = false;
  std::uint64_t matrix = 0;
  cusparseFillMode_t fill = CUSPARSE_FILL_MODE_LOWER;
  cusparseDiagType_t diag = CUSPARSE_DIAG_TYPE_NON_UNIT;
  const void* buffer = nullptr;
  std::uint64_t bufferBlock = 0;  // 0: no buffer (a matrix of order 0)
  std::int64_t levels = 0;
  // The buffer holds, per row, where the triangle's entries end (lower) or start (upper), when
  // every row keeps them together (split): then the solve reads only them and the diagonal's.
  // Valid while the buffer and the index arrays are unwritten since the analysis.
  bool split = false;
  std::uint64_t bufferWrites = 0, rowBlock = 0, rowWrites = 0, colBlock = 0, colWrites = 0;
  // A real solve with a stored diagonal multiplies by 1/T(r,r) instead of dividing by T(r,r) (a
  // multiplication ends the chain of each row sooner than a division): the reciprocals of every
  // row's diagonal, taken from these values (pointer, block, write generation). Empty when some
  // row's reciprocal would not be a normal number (a diagonal of 0, subnormal, above 2^1022, inf
  // or NaN) or the solve divides anyway (unit diagonal, complex values): then every row divides.
  std::vector<double> reciprocal;
  bool reciprocalTaken = false;
  const void* reciprocalValues = nullptr;
  std::uint64_t valueBlock = 0, valueWrites = 0;
};

namespace hostdev {


// Blocks of at least this size come from mmap (untouched pages cost no memory) and go back to a
// cache of freed blocks; smaller ones come from the heap, where AddressSanitizer watches them.
constexpr std::size_t kLargeBlock = 256 * 1024;
// cudaMalloc's alignment guarantee.
constexpr std::size_t kAlignment = 256;
constexpr std::size_t kMaxCachedBlocks = 8;
constexpr std::size_t kEntryCount = static_cast<std::size_t>(Entry::Count_);

struct Block {
  std::uintptr_t start;
  std::size_t size;    // the logical size: the bytes asked for
  std::size_t mapped;  // bytes mapped for a large block; 0 for a heap block
  std::uint64_t id;      // unique for the life of the process: a block allocated anew is another block
  std::uint64_t writes;  // bumped by every entry point that writes into the block
};

struct CachedBlock {
  void* start;
  std::size_t mapped;
};

struct State {
  std::vector<Block> blocks;  // live blocks, sorted by start; they never overlap
  std::uintptr_t lo = 0;      // start of the first block
  std::uintptr_t hi = 0;      // end of the last block (lo == hi: none)
  std::size_t lastHit = 0;    // index of the block found last

  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::size_t pinnedAvailable = 0;  // the host's memory figures pinned by PinHostMemory (0: not)
  std::size_t pinnedTotal = 0;
  std::size_t liveBytes = 0;
  std::size_t peakBytes = 0;
  std::array<std::uint64_t, kEntryCount> calls{};

  bool faultArmed = false;
  Entry faultEntry = Entry::cudaMalloc;
  std::uint64_t faultRemaining = 0;
  int faultCode = 0;

  std::vector<CachedBlock> cache;  // oldest first
  std::size_t cachedBytes = 0;

  bool handleLive = false;
  bool sparseHandleLive = false;

  std::uint64_t nextBlockId = 1;
  std::vector<const cusparseSpMatDescr*> liveMatrices;
  std::vector<const cusparseDnVecDescr*> liveVectors;
  std::vector<const cusparseSpSVDescr*> liveSolves;
  std::vector<const cusparseSpVecDescr*> liveSparseVectors;
  std::uint64_t nextMatrixId = 1;
  std::uint64_t indexValidations = 0;
};

// Constant-initialised and never destroyed: usable from anything that runs at exit.
union Immortal {
  State s;
  constexpr Immortal() : s() {}
  ~Immortal() {}
};
inline constinit Immortal g_immortal;
inline constinit cublasContext g_context{};
inline constinit cusparseContext g_sparseContext{};

inline State& S() { return g_immortal.s; }

// --- calls and faults ---

// Counts a call of e; true when it is the call told to fail.
inline bool Enter(Entry e) {
  State& s = S();
  ++s.calls[static_cast<std::size_t>(e)];
  if (!s.faultArmed || s.faultEntry != e) [[likely]]
    return false;
  if (--s.faultRemaining != 0) return false;
  s.faultArmed = false;
  return true;
}

inline cublasStatus_t InjectedStatus() { return static_cast<cublasStatus_t>(S().faultCode); }

inline bool ValidHandle(cublasHandle_t h) { return h == &g_context && S().handleLive; }
inline cusparseStatus_t InjectedSparseStatus() { return static_cast<cusparseStatus_t>(S().faultCode); }

// --- the registry ---

inline std::uintptr_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The live block that contains address p, or null.
inline Block* Find(std::uintptr_t p) {
  State& s = S();
  if (p < s.lo || p >= s.hi) return nullptr;
  if (s.lastHit < s.blocks.size()) {
    Block& b = s.blocks[s.lastHit];
    if (p - b.start < b.size) return &b;
  }
  auto it = std::upper_bound(s.blocks.begin(), s.blocks.end(), p,
                             [](std::uintptr_t v, const Block& b) { return v < b.start; });
  if (it == s.blocks.begin()) return nullptr;
  --it;
  if (p - it->start >= it->size) return nullptr;
  s.lastHit = static_cast<std::size_t>(it - s.blocks.begin());
  return &*it;
}

// The live block in which `units` elements of `elem` bytes from p lie, or null when they do not
// lie inside one.
inline Block* BlockHolding(const void* p, std::uint64_t units, std::size_t elem) {
  Block* b = Find(Addr(p));
  if (b == nullptr) return nullptr;
  const std::uint64_t avail = b->start + b->size - Addr(p);
  return units <= avail / elem ? b : nullptr;
}

// Whether `units` elements of `elem` bytes from p lie inside one live block.
inline bool InOneBlock(const void* p, std::uint64_t units, std::size_t elem) { return BlockHolding(p, units, elem) != nullptr; }

// Whether the byte ranges [a, a + an) and [b, b + bn) overlap (empty ranges overlap nothing).
inline bool Overlap(const void* a, std::uint64_t an, const void* b, std::uint64_t bn) {
  return an != 0 && bn != 0 && Addr(a) < Addr(b) + bn && Addr(b) < Addr(a) + an;
}

// An entry point wrote into the block at p (a block holding a matrix's index arrays is checked
// again before its next product).
inline void Written(const void* p) {
  if (Block* b = Find(Addr(p))) ++b->writes;
}

// Elements spanned by n >= 1 elements with increment inc.
inline std::uint64_t VectorUnits(int n, int inc) {
  const std::uint64_t step = inc < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(inc))
                                     : static_cast<std::uint64_t>(inc);
  return static_cast<std::uint64_t>(n - 1) * step + 1;
}

// A device vector of doubles for a routine: inside one block and aligned.
inline bool DeviceVector(const double* x, int n, int inc) {
  return (Addr(x) & (alignof(double) - 1)) == 0 && InOneBlock(x, VectorUnits(n, inc), sizeof(double));
}

// A device matrix m x n (both >= 1) with leading dimension lda.
inline bool DeviceMatrix(const double* A, int m, int n, int lda) {
  const std::uint64_t units = static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(lda) + m;
  return (Addr(A) & (alignof(double) - 1)) == 0 && InOneBlock(A, units, sizeof(double));
}

// The complex routines run on CBLAS, whose kernels step through doubles: twice an increment or a
// leading dimension, an int. Beyond half the int range that product overflows, so such a stride
// is refused where it is used (two elements or columns and more: they lie 16 GiB apart, beyond
// any block this emulation hands out in practice) and replaced where it addresses nothing (one
// element, one column: any value means the same there).
constexpr int kMaxComplexStride = std::numeric_limits<int>::max() / 2;
inline bool ComplexStride(int n, int stride) { return n <= 1 || (stride <= kMaxComplexStride && stride >= -kMaxComplexStride); }
inline int StepFor(int n, int inc) { return n == 1 ? 1 : inc; }
inline int LeadFor(int cols, int ld, int rows) { return cols == 1 ? std::max(1, rows) : ld; }

// A device vector of complex numbers for a routine: inside one block and aligned to 16 bytes
// (cuDoubleComplex's alignment: a GPU loads each element as one 16-byte word).
inline bool DeviceComplexVector(const cuDoubleComplex* x, int n, int inc) {
  return (Addr(x) & (alignof(cuDoubleComplex) - 1)) == 0 && ComplexStride(n, inc) &&
         InOneBlock(x, VectorUnits(n, inc), sizeof(cuDoubleComplex));
}

// A device matrix of complex numbers m x n (both >= 1) with leading dimension lda.
inline bool DeviceComplexMatrix(const cuDoubleComplex* A, int m, int n, int lda) {
  const std::uint64_t units = static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(lda) + m;
  return (Addr(A) & (alignof(cuDoubleComplex) - 1)) == 0 && ComplexStride(n, lda) &&
         InOneBlock(A, units, sizeof(cuDoubleComplex));
}

// Whether the host range [p, p + bytes) overlaps a live block.
inline bool OverlapsDevice(const void* p, std::uint64_t bytes) {
  State& s = S();
  const std::uintptr_t lo = Addr(p);
  const std::uintptr_t hi = bytes > std::numeric_limits<std::uintptr_t>::max() - lo
                                ? std::numeric_limits<std::uintptr_t>::max()
                                : lo + bytes;
  if (hi <= s.lo || lo >= s.hi) return false;
  auto it = std::upper_bound(s.blocks.begin(), s.blocks.end(), lo,
                             [](std::uintptr_t v, const Block& b) { return v < b.start; });
  if (it != s.blocks.begin() && std::prev(it)->start + std::prev(it)->size > lo) return true;
  return it != s.blocks.end() && it->start < hi;
}

// A host scalar or result of a routine lies in device memory.
inline bool InDevice(const double* p) { return OverlapsDevice(p, sizeof(double)); }
inline bool InDevice(const cuDoubleComplex* p) { return OverlapsDevice(p, sizeof(cuDoubleComplex)); }

inline void UpdateBounds() {
  State& s = S();
  s.lastHit = 0;
  if (s.blocks.empty()) {
    s.lo = s.hi = 0;
  } else {
    s.lo = s.blocks.front().start;
    s.hi = s.blocks.back().start + s.blocks.back().size;
  }
}

}  // namespace hostdev
}  // namespace gpugmres
