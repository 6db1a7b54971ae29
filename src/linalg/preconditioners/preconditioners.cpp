/*
 * Implements the two right preconditioners. Jacobi multiplies by the inverted diagonal. ILU(0)
 * either runs two level-scheduled sparse triangular solves over one uploaded factor, or runs a
 * fixed number of Jacobi sweeps over the factor's strictly lower and strictly upper parts. The
 * constructors do all host work: inverting, counting dependency levels and splitting the factor.
 * Setup allocates and uploads the device buffers, and Apply issues only device calls on them, so
 * Setup must come before Apply, and Release frees what Setup made. DeviceBytes and ApplyBytes
 * estimate the device memory held and the bytes moved per application.
 */
#include "linalg/preconditioners/preconditioners.h"

#include <algorithm>
#include <utility>

#include "device/blas.h"
#include "device/device_error.h"

namespace gpugmres {
namespace {
// Kept as long double so the byte estimates multiply in floating point instead of integers, before
// SaturatedBytes turns them back into a count.
template <class S>
constexpr long double kValueBytes = static_cast<long double>(sizeof(S));
}  // namespace

// --- Jacobi ---

template <class S>
JacobiPreconditionerOf<S>::JacobiPreconditionerOf(const std::vector<S>& diagonal) : inverse_(diagonal.size()) {
  // Inverted once here so each Apply is one multiply per row; a non-zero diagonal is the caller's
  // precondition.
  for (std::size_t i = 0; i < diagonal.size(); ++i) inverse_[i] = S(1.0) / diagonal[i];
}

template <class S>
std::uint64_t JacobiPreconditionerOf<S>::DeviceBytes() const {
  // One vector of n values: for example n = 1000 doubles gives 8000 bytes.
  return SaturatedBytes(kValueBytes<S> * static_cast<long double>(inverse_.size()));
}

template <class S>
std::uint64_t JacobiPreconditionerOf<S>::ApplyBytes() const {
  // Three vectors of n move per application (v read, 1/d read, z written): 1000 doubles give 24000
  // bytes.
  return SaturatedBytes(3 * kValueBytes<S> * static_cast<long double>(inverse_.size()));
}

template <class S>
void JacobiPreconditionerOf<S>::Setup() {
  const auto n = static_cast<std::int64_t>(inverse_.size());
  DevInverse = DeviceBufferOf<S>(n);
  // The upload is skipped for an empty block, whose buffer has nothing to fill.
  if (n > 0) Upload(static_cast<int>(n), inverse_.data(), DevInverse.at());
}

template <class S>
void JacobiPreconditionerOf<S>::Apply(const S* v, S* z) {
  // The leading dimensions below are clamped to at least 1, because the BLAS rejects a leading
  // dimension of 0 even when n is 0.
  const int n = static_cast<int>(inverse_.size());
  // z = diag(1/d) * v
  DeviceBlas<S>::Dgmm('L', n, 1, v, std::max(n, 1), DevInverse.at(), 1, z, std::max(n, 1));
}

// Explicit instantiations matching the header's extern template declarations, so the template
// bodies are compiled only here.
template class JacobiPreconditionerOf<double>;
template class JacobiPreconditionerOf<Complex>;

// --- ILU(0) ---

template <class S>
Ilu0PreconditionerOf<S>::Ilu0PreconditionerOf(Ilu0FactorOf<S> factor, int sweeps)
    : factor_(std::move(factor)), sweeps_(std::max(sweeps, 0)) {
  // Levels are counted on the host from the factor's pattern (true: lower, false: upper); they are
  // reported and handed to the exact solves in SetupExact.
  lowerLevels_ = TriangleLevels(factor_.n, factor_.rowPtr.data(), factor_.colInd.data(), true);
  upperLevels_ = TriangleLevels(factor_.n, factor_.rowPtr.data(), factor_.colInd.data(), false);
  // The split exists only when sweeps are asked for; DeviceBytes and ApplyBytes read split_ only
  // when sweeps_ > 0.
  if (sweeps_ > 0) split_ = MakeSplit();
}

template <class S>
typename Ilu0PreconditionerOf<S>::Split Ilu0PreconditionerOf<S>::MakeSplit() const {
  // Walks each row of the factor once. It sends a column below the row to lower, a column above it
  // to upper, and the diagonal to inverseDiagonal as its reciprocal, keeping each row's column
  // order. Example: row 2 with columns 0, 2, 3 puts column 0 in lower, 1/a_22 in inverseDiagonal,
  // and column 3 in upper.
  Split s;
  const std::int64_t n = factor_.n;
  for (Ilu0FactorOf<S>* part : {&s.lower, &s.upper}) {
    part->n = n;
    // Each rowPtr starts as the single 0; every row then appends its running count, so both end
    // with n + 1 entries.
    part->rowPtr.assign(1, 0);
  }
  s.inverseDiagonal.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = factor_.rowPtr[i]; k < factor_.rowPtr[i + 1]; ++k) {
      const std::int32_t c = factor_.colInd[k];
      const S v = factor_.values[k];
      if (c == i) {
        s.inverseDiagonal[static_cast<std::size_t>(i)] = S(1.0) / v;
        continue;
      }
      Ilu0FactorOf<S>& part = c < i ? s.lower : s.upper;
      part.colInd.push_back(c);
      part.values.push_back(v);
    }
    // Appended after the row, so rowPtr[i + 1] counts the entries through row i.
    s.lower.rowPtr.push_back(s.lower.Nnz());
    s.upper.rowPtr.push_back(s.upper.Nnz());
  }
  return s;
}

template <class S>
std::uint64_t Ilu0PreconditionerOf<S>::DeviceBytes() const {
  const std::int64_t n = factor_.n;
  // DevT and DevU always, plus DevInverse when sweeping: 3 vectors instead of 2.
  const long double vectors = kValueBytes<S> * static_cast<long double>(n) * (sweeps_ > 0 ? 3 : 2);
  // Sweeps hold two CSRs without the diagonal; exact solves hold one CSR of the whole factor.
  const long double arrays =
      sweeps_ > 0 ? static_cast<long double>(DeviceCsrOf<S>::BytesFor(n, n, split_.lower.Nnz())) +
                        static_cast<long double>(DeviceCsrOf<S>::BytesFor(n, n, split_.upper.Nnz()))
                  : static_cast<long double>(DeviceCsrOf<S>::BytesFor(n, n, factor_.Nnz()));
  return SaturatedBytes(arrays + vectors);
}

template <class S>
std::uint64_t Ilu0PreconditionerOf<S>::ApplyBytes() const {
  constexpr std::uint64_t bytes = sizeof(S);
  const std::int64_t n = factor_.n;
  // Whether the indices need 64 bits, which changes the per-entry index cost in the traffic
  // estimates.
  const bool wide = CsrIndex64(n, factor_.Nnz());
  if (sweeps_ == 0) {
    // each triangular solve reads the rows of the factor it is given
    return SaturatedBytes(2.0L * static_cast<long double>(SpSVBytes(n, factor_.Nnz(), wide, bytes)));
  }
  // Lower: copy v to t (2v), then per sweep copy v to w (2v) plus one SpMV. Upper: one Dgmm (t and
  // 1/d read, z written: 3v), then per sweep a copy (2v), an SpMV and another Dgmm (3v).
  const long double k = sweeps_, v = kValueBytes<S> * static_cast<long double>(n);
  const long double lower = 2 * v + k * (2 * v + static_cast<long double>(SpMVBytes(n, split_.lower.Nnz(), wide, bytes)));
  const long double upper =
      3 * v + k * (2 * v + static_cast<long double>(SpMVBytes(n, split_.upper.Nnz(), wide, bytes)) + 3 * v);
  return SaturatedBytes(lower + upper);
}

template <class S>
int Ilu0PreconditionerOf<S>::ApplyLaunches() const { return sweeps_ == 0 ? 2 : 2 + 5 * sweeps_; }

template <class S>
void Ilu0PreconditionerOf<S>::Setup() {
  const std::int64_t n = factor_.n;
  DevT = DeviceBufferOf<S>(n);
  DevU = DeviceBufferOf<S>(n);
  // The work vectors exist even for n = 0, but nothing else is built then, and Apply returns
  // early.
  if (n == 0) return;
  if (sweeps_ == 0) {
    SetupExact();
  } else {
    SetupSweeps();
  }
}

template <class S>
void Ilu0PreconditionerOf<S>::SetupExact() {
  const CsrViewOf<S> f = factor_.View();
  device_.Allocate(f);
  device_.Upload(f);
  // L with its unit diagonal understood, U with the stored one: two descriptions of one array
  lowerSolve_ = SparseTriangleOf<S>(f.rows, f.nnz, device_.RowPtr(), device_.ColInd(), device_.Values(),
                                    device_.Index64(), true, true, DevT.at(), DevU.at());
  upperSolve_ = SparseTriangleOf<S>(f.rows, f.nnz, device_.RowPtr(), device_.ColInd(), device_.Values(),
                                    device_.Index64(), false, false, DevT.at(), DevU.at());
  // The level counts from the constructor go to the solves, which work through a triangle one
  // level after the other.
  lowerSolve_.SetLevels(lowerLevels_);
  upperSolve_.SetLevels(upperLevels_);
}

template <class S>
void Ilu0PreconditionerOf<S>::SetupSweeps() {
  const std::int64_t n = factor_.n;
  const CsrViewOf<S> lower = split_.lower.View(), upper = split_.upper.View();
  deviceLower_.Allocate(lower);
  deviceLower_.Upload(lower);
  deviceUpper_.Allocate(upper);
  deviceUpper_.Upload(upper);
  DevInverse = DeviceBufferOf<S>(n);
  // n > 0 here, since Setup returns before this for an empty block.
  Upload(static_cast<int>(n), split_.inverseDiagonal.data(), DevInverse.at());
  // Both products take DevT and DevU as their work vectors, the same buffers Apply uses as t and
  // w.
  lowerProduct_ = SparseCsrOf<S>(n, n, lower.nnz, deviceLower_.RowPtr(), deviceLower_.ColInd(), deviceLower_.Values(),
                            deviceLower_.Index64(), DevT.at(), DevU.at());
  upperProduct_ = SparseCsrOf<S>(n, n, upper.nnz, deviceUpper_.RowPtr(), deviceUpper_.ColInd(), deviceUpper_.Values(),
                            deviceUpper_.Index64(), DevT.at(), DevU.at());
}

template <class S>
void Ilu0PreconditionerOf<S>::Release() noexcept {
  // The solve and product descriptors are reset before the device CSRs they were made over are
  // released.
  lowerSolve_ = SparseTriangleOf<S>();
  upperSolve_ = SparseTriangleOf<S>();
  lowerProduct_ = SparseCsrOf<S>();
  upperProduct_ = SparseCsrOf<S>();
  device_.Release();
  deviceLower_.Release();
  deviceUpper_.Release();
  DevInverse.reset();
  DevT.reset();
  DevU.reset();
}

template <class S>
void Ilu0PreconditionerOf<S>::Apply(const S* v, S* z) {
  using Blas = DeviceBlas<S>;
  const int n = static_cast<int>(factor_.n);
  if (n == 0) return;
  if (sweeps_ == 0) {
    // t = L^-1 v; z = U^-1 t
    lowerSolve_.Solve(v, DevT.at());
    upperSolve_.Solve(DevT.at(), z);
    return;
  }
  // L t = v with L = I + L_s: t_0 = v, t_{k+1} = v - L_s t_k
  S* t = DevT.at();
  S* w = DevU.at();
  // t_0 = v
  Blas::Copy(n, v, 1, t, 1);
  for (int k = 0; k < sweeps_; ++k) {
    Blas::Copy(n, v, 1, w, 1);
    lowerProduct_.SpMV(S(-1.0), t, S(1.0), w);
    // Swapping the pointers leaves t on the newest iterate whatever the parity of sweeps_, so the
    // U stage always reads the right buffer.
    std::swap(t, w);
  }
  // U z = t with U = D + U_s: z_0 = D^-1 t, z_{k+1} = D^-1 (t - U_s z_k)
  Blas::Dgmm('L', n, 1, t, n, DevInverse.at(), 1, z, n);
  for (int k = 0; k < sweeps_; ++k) {
    Blas::Copy(n, t, 1, w, 1);
    // w = t - U_s z reads z before the Dgmm below overwrites it in the same sweep.
    upperProduct_.SpMV(S(-1.0), z, S(1.0), w);
    Blas::Dgmm('L', n, 1, w, n, DevInverse.at(), 1, z, n);
  }
}

template class Ilu0PreconditionerOf<double>;
template class Ilu0PreconditionerOf<Complex>;

}  // namespace gpugmres
