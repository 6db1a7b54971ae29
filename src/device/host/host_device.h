// The host device: an emulation of the GPU on the CPU.
//
// "Device memory" is host memory allocated apart and kept in a registry of live blocks;
// transfers copy; the routines run on OpenBLAS through CBLAS. It behaves like cuBLAS where
// cuBLAS documents a behaviour (argument checks and their statuses, quick returns, host pointer
// mode) and is stricter where a GPU would be undefined: an address that does not lie, with its
// whole extent, inside one live block fails the call (MAPPING_ERROR for a transfer,
// EXECUTION_FAILED for a routine) and touches no memory.
//
// Where cuBLAS leaves the choice open, the host device decides (host_device.cpp has the detail):
// - Checks come in this order: an injected fault; the handle (NOT_INITIALIZED); the arguments
//   (INVALID_VALUE: also a null scalar, a transfer with n < 0); quick returns that the arguments
//   alone decide (n <= 0; Dnrm2/Dscal with incx <= 0; Dgemv and Dgemm with m = 0 or n = 0),
//   which access nothing and check no address; the addresses; then the work. Value quick returns
//   (Dgemv and Dgemm with alpha = 0 and beta = 1, Daxpy with alpha = 0) come after the address
//   checks.
// - Negative increments work as in the reference BLAS: the address is the lowest element and
//   the extent is ((n-1)*|inc| + 1) elements; an increment of 0 spans one element.
// - The double arrays of the routines must be 8-byte aligned, the complex ones (cuDoubleComplex)
//   16-byte aligned as a GPU loads them (EXECUTION_FAILED otherwise). Complex host scalars and
//   results are copied, so their alignment does not matter.
// - Host memory must not be device memory: a transfer whose host range overlaps a live block,
//   or a null host array, is a MAPPING_ERROR; a routine's scalar or result inside a live block
//   is an EXECUTION_FAILED (host pointer mode).
// - Blocks are 256-byte aligned like cudaMalloc's. Blocks below 256 KiB come from the heap (so
//   AddressSanitizer watches them); larger ones from mmap (untouched pages cost no memory) and,
//   once freed, wait in a cache of at most 8 blocks and a quarter of the machine's memory; a
//   request takes the smallest cached block that fits and gives back its surplus pages.
//   Cached blocks count neither as live bytes nor against the capacity.
// - Dscal with alpha = 0 is what OpenBLAS makes of it (zeros, NaN included).
// - Dgemm (C = alpha*op(A)*op(B) + beta*C) checks its arguments as cuBLAS documents them (an
//   unknown operation, m, n or k < 0, lda below op(A)'s stored rows, ldb below op(B)'s, ldc < m,
//   a null scalar: INVALID_VALUE) and returns at once for m = 0 or n = 0. With k = 0 op(A) and
//   op(B) are empty and their addresses are not checked. C overlapping A or B is an INVALID_VALUE
//   (a GPU's result would depend on the order of its threads); A and B may overlap. With alpha = 0
//   or k = 0 it is C = beta*C (nothing at all for beta = 1); with beta = 0, C is overwritten
//   without being read.
// - Ddgmm (C = A*diag(x) or diag(x)*A) takes x of m (side left) or n (side right) elements with
//   any increment, 0 included (one value for the whole diagonal). C may be A itself when
//   lda == ldc, as cuBLAS allows; any other overlap of C with A or x is an INVALID_VALUE (a GPU's
//   result would depend on the order of its threads). Zdgmm likewise, with complex products.
// - The Z routines follow their D counterparts' checks and quick returns (Dznrm2 as Dnrm2, Zdotc as
//   Ddot, Zscal and Zdscal as Dscal, ...) and compute on OpenBLAS's cblas_z routines; Zgemv, Zgemm
//   and Ztrsv take CUBLAS_OP_C as the conjugate transpose. Zaxpy with alpha = 0 leaves y as it was
//   (after the address checks). Zgemm (C = alpha*op(A)*op(B) + beta*C) refuses INVALID_VALUE for a
//   bad op, m, n or k < 0, lda below the rows of the stored A (m for OP_N, else k), ldb below those
//   of B (k for OP_N, else n), ldc < max(1, m), a null scalar; returns at once for m = 0 or n = 0;
//   checks the addresses (A and B only when k > 0); refuses C overlapping A or B (INVALID_VALUE);
//   with alpha = 0 or k = 0 forms beta*C without reading A and B (nothing at all for beta = 1); with
//   beta = 0 overwrites C without reading it. An increment or leading dimension beyond half the int
//   range, used to reach a second element or column (16 GiB on), is an EXECUTION_FAILED: the CBLAS
//   kernels beneath step in doubles, twice that, which overflows an int.
//
// The sparse entry points (cuSPARSE's generic API, CSR only: the product and the triangular
// solve) follow the same order of checks with cuSPARSE's statuses, and host_device.cpp has the
// detail:
// - The handle and the descriptors live in registries: a destroyed or foreign handle is
//   NOT_INITIALIZED; a destroyed or foreign descriptor (or one of the other kind) is
//   INVALID_VALUE, and so is any other bad argument: a negative size, a null array with a
//   non-zero extent (a null row-offset array always), an unknown index type, index base, operation
//   or algorithm, x or y whose size does not match the matrix, a null scalar or result, y
//   overlapping x or an array of the matrix. Destroying a null descriptor succeeds.
// - Values are CUDA_R_64F (doubles) or CUDA_C_64F (cuDoubleComplex, arrays aligned to 16 bytes),
//   and a product's or solve's compute type (and its scalars' type) must be the values' type of the
//   matrix and of both vectors. What the host device does not emulate is NOT_SUPPORTED: any other
//   value or compute type, a mixed combination (the library's mixed regular/complex product, a
//   real matrix with complex vectors, included; a gather between a real and a complex vector),
//   row offsets and column indices of different widths, a transposed product.
// - Every array of a product must lie, with its whole extent, inside one live block and be
//   aligned to its element size (row offsets rows+1 entries, column indices and values nnz, x
//   cols, y rows, a non-null work buffer at least one byte): EXECUTION_FAILED otherwise, as for the
//   BLAS routines (a GPU faults there). alpha and beta in device memory: EXECUTION_FAILED.
// - The index structure must be a CSR matrix: row offsets starting at the base, non-decreasing,
//   ending at nnz + base, columns in [base, cols + base). A product over a broken structure is
//   refused with INVALID_VALUE before anything is written. The structure is checked when the
//   matrix descriptor is created (if its arrays are in device memory then) and again only when
//   an entry point has written into a block that holds the index arrays since, or the arrays now
//   lie in another block (each block carries a write generation that every writing entry bumps).
// - cusparseSpMV_bufferSize answers 0 bytes (the product needs no work space), so a null buffer
//   is accepted.
// - With alpha = 0 the product is y = beta*y (A and x are checked, not read); with beta = 0, y is
//   overwritten without being read. Each row is summed in the order of its entries, so the result
//   does not depend on the number of threads.
// - cusparseSpMatSetAttribute takes the fill mode (CUSPARSE_FILL_MODE_LOWER or _UPPER) or the
//   diagonal type (CUSPARSE_DIAG_TYPE_NON_UNIT, the default, or _UNIT) by address, with the size
//   of the enum; anything else is an INVALID_VALUE and leaves the matrix as it was.
// - The triangular solve (cusparseSpSV_*) solves op(A)*y = alpha*x over the triangle that the
//   matrix's fill mode names, reading only that triangle's entries (those of the other triangle
//   are ignored, as the library documents) and, with CUSPARSE_DIAG_TYPE_UNIT, taking the
//   diagonal as 1 without reading it. Stricter than the library, which takes an unset fill mode
//   as lower: the fill mode must have been set (INVALID_VALUE otherwise), so a forgotten attribute
//   cannot solve the wrong triangle. The matrix must be square, x and y of its order, y
//   overlapping neither x nor an array of the matrix (INVALID_VALUE); a transposed solve is
//   NOT_SUPPORTED. Live SpSV descriptors are kept in a registry like the others.
// - cusparseSpSV_bufferSize answers one index per row (4 or 8 bytes); the analysis checks every
//   array of the matrix (in one block, aligned) and its index structure (as a product does),
//   finds the dependency levels of the triangle (level(i) = 1 + the largest level(j) over row
//   i's off-diagonal entries in the triangle; 1 for a row without), writes each row's level into
//   the buffer and keeps their count; the buffer must stay allocated for the solves (a solve
//   whose analysis buffer was freed is an EXECUTION_FAILED). A solve needs an analysis of the same
//   matrix descriptor with the same attributes (INVALID_VALUE otherwise) and is a plain forward
//   (lower) or backward (upper) substitution in row order: sequential, each row summed in the
//   order of its entries, duplicates added. With NON_UNIT and real values each row multiplies
//   by the reciprocal of its diagonal (the diagonal entries summed), taken in the analysis and
//   again when the values change; where any row's reciprocal would not be a normal number every
//   row divides instead. A zero or missing diagonal entry divides by zero: the result holds inf
//   or NaN, as on the GPU, and the call succeeds.
// - The sparse vector (cusparseCreateSpVec) takes 32- or 64-bit indices, either base, double
//   values, and lives in a registry like the other descriptors (a bad size or nnz, a null array
//   with nnz > 0, an unknown index type or base: INVALID_VALUE; 16-bit indices or values other
//   than CUDA_R_64F: NOT_SUPPORTED). cusparseGather (x.values[i] = y[x.indices[i] - base]) wants
//   x of the size of y (INVALID_VALUE otherwise); nnz = 0 reads and writes nothing. Its arrays
//   must lie in one block each, aligned to their element size (y of its size, indices and values
//   of nnz: EXECUTION_FAILED otherwise), and x's arrays on 16 bytes as the library documents
//   (INVALID_VALUE). The values written must alias neither the indices nor y (INVALID_VALUE).
//   An index outside [base, size + base), undefined on a GPU, is refused with INVALID_VALUE
//   before anything is written. Duplicate indices are allowed (nnz may exceed size).
// - The product runs on HostThreads() threads (device.h: the number a program's --threads sets
//   through SetHostThreads): this OpenBLAS is the pthreads build, so the host device keeps a small pool of its own
//   threads, started on the first product that wants more than one; a product of one thread, or
//   one too small to share, runs on the calling thread alone.
//
// The functions below are the measuring hooks (counters, live memory) and the host device's own
// entry points; the testing hooks that make it fail on purpose are in host_device_faults.h, which
// the tests include and the install leaves out. All act on the host device of this process
// whether or not it is the device in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/cuda_api.h"

namespace gpugmres::hostdev {

// The entry points that the host device counts and can be told to fail (SWEPT and RELEASE in
// entry_points.def), named after them: Entry::cudaMalloc, Entry::cublasDgemv_v2, Entry::cusparseSpMV.
enum class Entry : int {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_COUNTED_##fault(name, )
#include "device/entry_points.def"
  Count_
};
const char* EntryName(Entry e);

// The library an entry point belongs to.
enum class Library { runtime, blas, sparse };
Library LibraryOf(Entry e);

// The entries that the fault sweeps fail, one call after the other (SWEPT in entry_points.def: the
// counted ones less the releases), in the list's order.
inline constexpr Entry kSweptEntries[] = {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_SWEPT_##fault(Entry::name, )
#include "device/entry_points.def"
};

// Capacity in bytes of live device memory; a request beyond it fails with
// cudaErrorMemoryAllocation. The default is large enough for anything the machine can hold (the
// tests lower it: host_device_faults.h).
std::size_t Capacity();

// The host's memory figures (available, total) pinned by PinHostMemory (host_device_faults.h):
// true and both set while pinned, false otherwise (QueryDeviceMemory then reads the host's own).
bool PinnedHostMemory(std::size_t* available, std::size_t* total);

// Live memory now, at peak since the last ResetPeak, and the number of live blocks.
std::size_t LiveBytes();
std::size_t PeakBytes();
void ResetPeak();
std::size_t LiveBlocks();

// Sparse descriptors (matrices, dense and sparse vectors, triangular-solve descriptors) alive now.
std::size_t LiveSparseDescriptors();
// The number of dependency levels that the last successful analysis of descr found (0 for a
// matrix of order 0); -1 when descr is not a live SpSV descriptor or has had no analysis.
std::int64_t SpSVLevels(cusparseSpSVDescr_t descr);
// How many times a matrix's index structure has been checked, since the process started.
std::uint64_t IndexValidations();

// Calls made per entry point since the last ResetCounters (failed calls included).
std::uint64_t Calls(Entry e);
std::uint64_t TotalCalls();
void ResetCounters();

// Empties the cache of freed large blocks, returning their memory to the system.
void EmptyCache();

// The host device's implementation of the entry points, what the dispatch calls on the host: one
// function for each dispatched entry of entry_points.def, named in its host column and declared
// from it (Malloc for cudaMalloc, Dgemv for cublasDgemv_v2, SpMV for cusparseSpMV). Create makes the
// host device's handle (one per process; a second call returns the same one); after Destroy the
// handle is not initialised until Create is called again. The sparse handle (SparseCreate) is one
// per process like it.
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_DISPATCHED_##bind(ret host params;)
#include "device/entry_points.def"

}  // namespace gpugmres::hostdev
