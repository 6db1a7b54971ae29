#include "linalg/preconditioners/amg.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include "device/blas.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/preconditioners/ilu0.h"

namespace gpugmres {
namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

// The block's rows with columns shifted into it, sorted, repeats summed.
AmgCsr Block(const CsrView& A, std::int64_t colBegin) {
  AmgCsr B;
  const std::int64_t n = A.rows;
  B.rows = B.cols = n;
  B.rowPtr.reserve(static_cast<std::size_t>(n) + 1);
  B.colInd.reserve(static_cast<std::size_t>(A.nnz));
  B.values.reserve(static_cast<std::size_t>(A.nnz));
  std::vector<std::pair<std::int32_t, double>> row;
  for (std::int64_t i = 0; i < n; ++i) {
    row.clear();
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      const std::int64_t c = A.Col(k) - colBegin;
      if (c >= 0 && c < n) row.emplace_back(static_cast<std::int32_t>(c), A.values[k]);
    }
    std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t e = 0; e < row.size(); ++e) {
      if (e > 0 && row[e].first == row[e - 1].first) {
        B.values.back() += row[e].second;
      } else {
        B.colInd.push_back(row[e].first);
        B.values.push_back(row[e].second);
      }
    }
    B.rowPtr.push_back(B.Nnz());
  }
  return B;
}

AmgCsr Transpose(const AmgCsr& X) {
  AmgCsr T;
  T.rows = X.cols;
  T.cols = X.rows;
  T.rowPtr.assign(static_cast<std::size_t>(T.rows) + 1, 0);
  for (std::int32_t c : X.colInd) ++T.rowPtr[static_cast<std::size_t>(c) + 1];
  for (std::int64_t i = 0; i < T.rows; ++i) T.rowPtr[i + 1] += T.rowPtr[i];
  T.colInd.resize(X.colInd.size());
  T.values.resize(X.values.size());
  std::vector<std::int64_t> next(T.rowPtr.begin(), T.rowPtr.end() - 1);
  for (std::int64_t i = 0; i < X.rows; ++i) {  // rows in order: each row of T comes out sorted
    for (std::int64_t k = X.rowPtr[i]; k < X.rowPtr[i + 1]; ++k) {
      const std::int64_t at = next[static_cast<std::size_t>(X.colInd[k])]++;
      T.colInd[at] = static_cast<std::int32_t>(i);
      T.values[at] = X.values[k];
    }
  }
  return T;
}

// C = X*Y, row by row with a dense accumulator over Y's columns (Gustavson).
AmgCsr Multiply(const AmgCsr& X, const AmgCsr& Y) {
  AmgCsr C;
  C.rows = X.rows;
  C.cols = Y.cols;
  std::vector<double> acc(static_cast<std::size_t>(Y.cols), 0.0);
  std::vector<std::int64_t> seen(static_cast<std::size_t>(Y.cols), -1);
  std::vector<std::int32_t> cols;
  for (std::int64_t i = 0; i < X.rows; ++i) {
    cols.clear();
    for (std::int64_t k = X.rowPtr[i]; k < X.rowPtr[i + 1]; ++k) {
      const double x = X.values[k];
      const std::int32_t r = X.colInd[k];
      for (std::int64_t kk = Y.rowPtr[r]; kk < Y.rowPtr[r + 1]; ++kk) {
        const std::int32_t c = Y.colInd[kk];
        if (seen[static_cast<std::size_t>(c)] != i) {
          seen[static_cast<std::size_t>(c)] = i;
          acc[static_cast<std::size_t>(c)] = 0.0;
          cols.push_back(c);
        }
        acc[static_cast<std::size_t>(c)] += x * Y.values[kk];
      }
    }
    std::sort(cols.begin(), cols.end());
    for (std::int32_t c : cols) {
      C.colInd.push_back(c);
      C.values.push_back(acc[static_cast<std::size_t>(c)]);
    }
    C.rowPtr.push_back(C.Nnz());
  }
  return C;
}

// The diagonal of a level; throws PreconditionerError for a missing, zero or non-finite entry (and
// for any other value that is not finite), naming the row of the whole system on the finest level
// and the level's own row on the others.
std::vector<double> Diagonal(const AmgCsr& A, std::size_t level, std::int64_t rowBegin) {
  std::vector<double> d(static_cast<std::size_t>(A.rows), 0.0);
  for (std::int64_t i = 0; i < A.rows; ++i) {
    bool found = false;
    const auto refuse = [&](const std::string& what) {
      const std::int64_t row = level == 0 ? rowBegin + i : i;
      throw PreconditionerError(
          "AMG: " + what + " in row " + std::to_string(row) +
              (level == 0 ? std::string() : " of coarse level " + std::to_string(level)) +
              "; the smoother divides by the diagonal, so the hierarchy cannot be built (use none)",
          level == 0 ? row : -1);
    };
    for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k) {
      if (A.colInd[k] == i) {
        found = true;
        d[static_cast<std::size_t>(i)] = A.values[k];
      }
    }
    const double v = d[static_cast<std::size_t>(i)];
    if (!found || v == 0.0) refuse("the diagonal entry is zero or missing");
    if (!std::isfinite(v)) refuse("the diagonal entry is " + Num(v));
    for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k) {
      if (!std::isfinite(A.values[k])) {
        refuse("the entry of column " + std::to_string(A.colInd[k]) + " is " + Num(A.values[k]));
      }
    }
  }
  return d;
}

// The strength graph without the diagonal: j in row i when a_ij != 0 and |a_ij| >= theta*sqrt(|a_ii
// a_jj|), symmetrized (the union with its transpose).
AmgCsr Strength(const AmgCsr& A, const std::vector<double>& d, double theta) {
  AmgCsr S;
  S.rows = S.cols = A.rows;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k) {
      const std::int32_t j = A.colInd[k];
      const double a = std::fabs(A.values[k]);
      if (j != i && a != 0.0 && a >= theta * std::sqrt(std::fabs(d[static_cast<std::size_t>(i)] * d[j]))) {
        S.colInd.push_back(j);
        S.values.push_back(1.0);
      }
    }
    S.rowPtr.push_back(S.Nnz());
  }
  const AmgCsr T = Transpose(S);
  AmgCsr U;
  U.rows = U.cols = A.rows;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    std::int64_t a = S.rowPtr[i], b = T.rowPtr[i];
    while (a < S.rowPtr[i + 1] || b < T.rowPtr[i + 1]) {
      std::int32_t c;
      if (b == T.rowPtr[i + 1] || (a < S.rowPtr[i + 1] && S.colInd[a] < T.colInd[b])) {
        c = S.colInd[a++];
      } else if (a == S.rowPtr[i + 1] || T.colInd[b] < S.colInd[a]) {
        c = T.colInd[b++];
      } else {
        c = S.colInd[a++];
        ++b;
      }
      U.colInd.push_back(c);
    }
    U.rowPtr.push_back(static_cast<std::int64_t>(U.colInd.size()));
  }
  U.values.assign(U.colInd.size(), 1.0);
  return U;
}

// Aggregates of the strength graph, in three passes: (1) a free node whose strong neighbours are
// all free becomes a root and takes them; (2) a free node joins the aggregate of its first
// neighbour aggregated in pass 1; (3) a node still free forms an aggregate with its free neighbours
// (an isolated node one of its own). Returns the count.
std::int32_t Aggregate(const AmgCsr& S, std::vector<std::int32_t>* aggregate) {
  const std::int64_t n = S.rows;
  std::vector<std::int32_t>& agg = *aggregate;
  agg.assign(static_cast<std::size_t>(n), -1);
  std::int32_t count = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (agg[static_cast<std::size_t>(i)] >= 0 || S.rowPtr[i] == S.rowPtr[i + 1]) continue;
    bool free = true;
    for (std::int64_t k = S.rowPtr[i]; k < S.rowPtr[i + 1] && free; ++k) free = agg[S.colInd[k]] < 0;
    if (!free) continue;
    agg[static_cast<std::size_t>(i)] = count;
    for (std::int64_t k = S.rowPtr[i]; k < S.rowPtr[i + 1]; ++k) agg[S.colInd[k]] = count;
    ++count;
  }
  const std::vector<std::int32_t> first = agg;
  for (std::int64_t i = 0; i < n; ++i) {
    if (agg[static_cast<std::size_t>(i)] >= 0) continue;
    for (std::int64_t k = S.rowPtr[i]; k < S.rowPtr[i + 1]; ++k) {
      if (first[S.colInd[k]] >= 0) {
        agg[static_cast<std::size_t>(i)] = first[S.colInd[k]];
        break;
      }
    }
  }
  for (std::int64_t i = 0; i < n; ++i) {
    if (agg[static_cast<std::size_t>(i)] >= 0) continue;
    agg[static_cast<std::size_t>(i)] = count;
    for (std::int64_t k = S.rowPtr[i]; k < S.rowPtr[i + 1]; ++k) {
      if (agg[S.colInd[k]] < 0) agg[S.colInd[k]] = count;
    }
    ++count;
  }
  return count;
}

// Damped Jacobi's weight 4/3 / rho, rho >= the spectral radius of D^-1 A by Gershgorin's bound
// (the largest row sum of |a_ij| / |a_ii|).
double JacobiDamping(const AmgCsr& A, const std::vector<double>& d) {
  double rho = 0.0;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    double s = 0.0;
    for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k) s += std::fabs(A.values[k]);
    rho = std::max(rho, s / std::fabs(d[static_cast<std::size_t>(i)]));
  }
  return 4.0 / 3.0 / rho;
}

// P = (I - omega D^-1 A) T, T the normalized constant of each aggregate, omega = 4/3 / rho(D^-1 A)
// with rho bounded by Gershgorin's max_i sum_j |a_ij| / |a_ii|.
AmgCsr Prolongator(const AmgCsr& A, const std::vector<double>& d, const std::vector<std::int32_t>& agg,
                   std::int32_t coarse) {
  const std::int64_t n = A.rows;
  std::vector<std::int64_t> size(static_cast<std::size_t>(coarse), 0);
  for (std::int32_t a : agg) ++size[static_cast<std::size_t>(a)];
  AmgCsr T;
  T.rows = n;
  T.cols = coarse;
  T.colInd = agg;
  for (std::int64_t i = 0; i < n; ++i) {
    T.values.push_back(1.0 / std::sqrt(static_cast<double>(size[static_cast<std::size_t>(agg[i])])));
    T.rowPtr.push_back(i + 1);
  }
  const double omega = JacobiDamping(A, d);
  AmgCsr P = Multiply(A, T);  // A*T, then P = T - omega D^-1 (A T) row by row
  for (std::int64_t i = 0; i < n; ++i) {
    const double w = -omega / d[static_cast<std::size_t>(i)];
    for (std::int64_t k = P.rowPtr[i]; k < P.rowPtr[i + 1]; ++k) {
      P.values[k] *= w;
      if (P.colInd[k] == agg[static_cast<std::size_t>(i)]) P.values[k] += T.values[static_cast<std::size_t>(i)];
    }
  }
  return P;
}

std::vector<double> SmootherInverse(const AmgCsr& A, const std::vector<double>& d, AmgSmoother smoother) {
  const std::int64_t n = A.rows;
  std::vector<double> inv(static_cast<std::size_t>(n));
  // l1-Jacobi's, also under ILU(0), which smooths a singular coarsest level so
  if (smoother != AmgSmoother::Jacobi) {
    for (std::int64_t i = 0; i < n; ++i) {
      const double di = d[static_cast<std::size_t>(i)];
      double off = 0.0;
      for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k) {
        if (A.colInd[k] != i) off += std::fabs(A.values[k]);
      }
      inv[static_cast<std::size_t>(i)] = 1.0 / (di + std::copysign(off, di));
    }
    return inv;
  }
  const double omega = JacobiDamping(A, d);
  for (std::int64_t i = 0; i < n; ++i) inv[static_cast<std::size_t>(i)] = omega / d[static_cast<std::size_t>(i)];
  return inv;
}

// Dense LU with partial pivoting of A (row-major); false when a pivot is at or below n * eps *
// ||A||_inf (the matrix is singular to working precision).
bool DenseLu(const AmgCsr& A, std::vector<double>* lu, std::vector<std::int32_t>* pivots, double* smallest) {
  const std::int64_t n = A.rows;
  std::vector<double>& a = *lu;
  a.assign(static_cast<std::size_t>(n * n), 0.0);
  double norm = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::int64_t k = A.rowPtr[i]; k < A.rowPtr[i + 1]; ++k) {
      a[static_cast<std::size_t>(i * n + A.colInd[k])] = A.values[k];
      s += std::fabs(A.values[k]);
    }
    norm = std::max(norm, s);
  }
  const double tiny = static_cast<double>(n) * std::numeric_limits<double>::epsilon() * norm;
  pivots->assign(static_cast<std::size_t>(n), 0);
  *smallest = std::numeric_limits<double>::infinity();
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t p = k;
    for (std::int64_t i = k + 1; i < n; ++i) {
      if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k])) p = i;
    }
    (*pivots)[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(p);
    if (p != k) {
      for (std::int64_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
    }
    const double pivot = a[k * n + k];
    *smallest = std::min(*smallest, std::fabs(pivot));
    if (!(std::fabs(pivot) > tiny)) return false;
    for (std::int64_t i = k + 1; i < n; ++i) {
      // l_ik = a_ik / u_kk; row i -= l_ik * row k
      const double l = a[i * n + k] / pivot;
      a[i * n + k] = l;
      if (l == 0.0) continue;
      for (std::int64_t j = k + 1; j < n; ++j) a[i * n + j] -= l * a[k * n + j];
    }
  }
  return true;
}

}  // namespace

const char* AmgSmootherName(AmgSmoother s) {
  return s == AmgSmoother::Jacobi ? "jacobi" : s == AmgSmoother::Ilu0 ? "ilu0" : "l1-jacobi";
}

AmgSmoother ParseAmgSmoother(const std::string& text) {
  if (text == "l1-jacobi") return AmgSmoother::L1Jacobi;
  if (text == "jacobi") return AmgSmoother::Jacobi;
  if (text == "ilu0") return AmgSmoother::Ilu0;
  throw std::invalid_argument("AMG smoother: '" + text + "' is not one of l1-jacobi, jacobi, ilu0");
}

void CheckAmgOptions(const AmgOptions& o) {
  if (o.maxLevels < 1) {
    throw std::invalid_argument("AMG: max levels must be at least 1, not " + std::to_string(o.maxLevels));
  }
  if (o.coarsestSize < 1) {
    throw std::invalid_argument("AMG: the coarsest size must be at least 1, not " + std::to_string(o.coarsestSize));
  }
  if (!(o.strength >= 0.0 && o.strength < 1.0)) {
    throw std::invalid_argument("AMG: the strength threshold must be in [0, 1), not " + Num(o.strength));
  }
  if (o.iluSweeps < 0) {
    throw std::invalid_argument("AMG: the ILU(0) smoother's sweeps must be at least 0, not " +
                                std::to_string(o.iluSweeps));
  }
  if (o.sweeps < 1) throw std::invalid_argument("AMG: sweeps must be at least 1, not " + std::to_string(o.sweeps));
}

AmgHierarchy BuildAmg(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin, const AmgOptions& options) {
  CheckAmgOptions(options);
  if (colBegin < 0 || colBegin + A.rows > A.cols) {
    throw std::invalid_argument("AMG: the block's columns " + std::to_string(colBegin) + " + " +
                                std::to_string(A.rows) + " lie outside the " + std::to_string(A.cols) + " columns");
  }
  const Clock::time_point start = Clock::now();
  AmgHierarchy h;
  h.options = options;
  AmgReport& rep = h.report;
  h.levels.emplace_back();
  h.levels[0].A = Block(A, colBegin);
  for (std::size_t l = 0;; ++l) {
    AmgLevel& level = h.levels[l];
    Clock::time_point t = Clock::now();
    const std::vector<double> d = Diagonal(level.A, l, rowBegin);
    level.smootherInverse = SmootherInverse(level.A, d, options.smoother);
    const std::int64_t n = level.A.rows;
    if (n <= options.coarsestSize || static_cast<int>(l) + 1 >= options.maxLevels) {
      rep.strengthSeconds += Since(t);
      break;
    }
    // theta halves from level to level: the Galerkin operators spread a row's weight over more
    // neighbours, and the fine level's threshold would leave the coarse ones without strong ones.
    const AmgCsr S = Strength(level.A, d, std::ldexp(options.strength, -static_cast<int>(l)));
    rep.strengthSeconds += Since(t);
    t = Clock::now();
    const std::int32_t coarse = Aggregate(S, &level.aggregate);
    rep.aggregationSeconds += Since(t);
    if (coarse >= n) {  // nothing to gain: this level is the coarsest
      level.aggregate.clear();
      break;
    }
    t = Clock::now();
    level.P = Prolongator(level.A, d, level.aggregate, coarse);
    level.R = Transpose(level.P);
    rep.interpolationSeconds += Since(t);
    t = Clock::now();
    AmgLevel next;
    next.A = Multiply(level.R, Multiply(level.A, level.P));
    rep.galerkinSeconds += Since(t);
    h.levels.push_back(std::move(next));
  }
  // The coarsest level: LU, or smoothing when it is singular.
  Clock::time_point t = Clock::now();
  const AmgCsr& Ac = h.levels.back().A;
  double smallest = 0.0;
  const std::string where = "AMG: the coarsest matrix (level " + std::to_string(h.levels.size() - 1) + ", " +
                            std::to_string(Ac.rows) + " rows) ";
  const std::string instead =
      "; it is smoothed by " + std::to_string(kAmgCoarseSweeps) + " " +
      AmgSmootherName(options.smoother == AmgSmoother::Jacobi ? AmgSmoother::Jacobi : AmgSmoother::L1Jacobi) +
      " sweeps instead of solved";
  if (Ac.rows > kAmgDenseLimit) {
    rep.coarsestDirect = false;
    rep.note = where + "is too large for a dense LU (more than " + std::to_string(kAmgDenseLimit) + " rows)" + instead;
  } else if (!DenseLu(Ac, &h.coarseLu, &h.coarsePivots, &smallest)) {
    h.coarseLu.clear();
    h.coarsePivots.clear();
    rep.coarsestDirect = false;
    rep.note = where + "is singular to working precision (pivot " + Num(smallest) + ")" + instead;
  }
  rep.coarseSeconds = Since(t);
  if (options.smoother == AmgSmoother::Ilu0) {
    t = Clock::now();
    for (std::size_t l = 0; l + 1 < h.levels.size(); ++l) {
      try {
        h.levels[l].ilu = Ilu0(h.levels[l].A.View(), 0, l == 0 ? rowBegin : 0);
      } catch (const PreconditionerError& e) {
        if (l == 0) throw PreconditionerError(std::string("AMG smoother: ") + e.what(), e.row());
        throw PreconditionerError("AMG smoother, coarse level " + std::to_string(l) + ": " + e.what(), -1);
      }
    }
    rep.smootherSeconds = Since(t);
  }
  double rows = 0, entries = 0;
  for (const AmgLevel& level : h.levels) {
    rep.levels.push_back({level.A.rows, level.A.Nnz()});
    rows += static_cast<double>(level.A.rows);
    entries += static_cast<double>(level.A.Nnz());
  }
  rep.gridComplexity = h.levels[0].A.rows > 0 ? rows / static_cast<double>(h.levels[0].A.rows) : 1.0;
  rep.operatorComplexity = h.levels[0].A.Nnz() > 0 ? entries / static_cast<double>(h.levels[0].A.Nnz()) : 1.0;
  rep.totalSeconds = Since(start);
  return h;
}

// --- the cycle on the device ---

AmgPreconditioner::AmgPreconditioner(AmgHierarchy hierarchy) : h_(std::move(hierarchy)) {
  hostB_.resize(static_cast<std::size_t>(h_.levels.back().A.rows));
  ilu_.resize(h_.levels.size());
  for (std::size_t l = 0; l < h_.levels.size(); ++l) {
    if (h_.levels[l].ilu.n > 0) {
      ilu_[l] = std::make_unique<Ilu0Preconditioner>(std::move(h_.levels[l].ilu), h_.options.iluSweeps);
      h_.levels[l].ilu = Ilu0Factor();
    }
  }
}

std::uint64_t AmgPreconditioner::DeviceBytes() const {
  long double bytes = 0;
  const std::size_t L = h_.levels.size();
  for (std::size_t l = 0; l < L; ++l) {
    const AmgLevel& level = h_.levels[l];
    const long double n = static_cast<long double>(level.A.rows);
    bytes += DeviceCsr::BytesFor(level.A.rows, level.A.cols, level.A.Nnz());
    bytes += 8 * n;              // the inverse diagonal
    bytes += 8 * n;              // r
    if (l > 0) bytes += 16 * n;  // b, x
    if (l + 1 < L) {
      bytes += DeviceCsr::BytesFor(level.P.rows, level.P.cols, level.P.Nnz());
      bytes += DeviceCsr::BytesFor(level.R.rows, level.R.cols, level.R.Nnz());
    }
    if (ilu_[l]) bytes += static_cast<long double>(ilu_[l]->DeviceBytes()) + 8 * n;  // the factor, t
  }
  for (const DeviceLevel& d : dev_) {
    bytes += static_cast<long double>(d.productA.BufferBytes()) + d.productP.BufferBytes() + d.productR.BufferBytes();
  }
  return SaturatedBytes(bytes);
}

CallBudget AmgPreconditioner::LevelCalls(std::size_t l) const {
  CallBudget c;
  const std::size_t L = h_.levels.size();
  if (h_.levels[0].A.rows == 0 || l >= L) return c;
  const AmgLevel& level = h_.levels[l];
  const long double n = static_cast<long double>(level.A.rows);
  const long double spmvA =
      static_cast<long double>(SpMVBytes(level.A.rows, level.A.Nnz(), CsrIndex64(level.A.cols, level.A.Nnz())));
  const Ilu0Preconditioner* ilu = ilu_[l].get();
  // One application of the smoother: ILU(0)'s two solves (or their Jacobi sweeps), or one scaling
  // (24n: the diagonal, the input and the output).
  const long double smootherBytes = ilu ? static_cast<long double>(ilu->ApplyBytes()) : 24 * n;
  const std::uint64_t smootherLaunches = ilu ? static_cast<std::uint64_t>(ilu->ApplyLaunches()) : 1;
  const std::uint64_t smootherLevels =
      ilu && ilu->Sweeps() == 0 ? static_cast<std::uint64_t>(ilu->LowerLevels() + ilu->UpperLevels()) : 0;
  // k sweeps from zero: the first is the smoother alone; each other a copy (16n), the product, the
  // smoother and an axpy (16n). Jacobi-type smoothing scales r in place, as the first sweep does.
  long double bytes = 0;
  std::uint64_t applications = 0;
  const auto sweeps = [&](int k, bool fromZero) {
    const int others = fromZero ? k - 1 : k;
    if (fromZero) {
      bytes += smootherBytes;
      c.launches += smootherLaunches;
    }
    bytes += others * (32 * n + spmvA + smootherBytes);
    c.launches += static_cast<std::uint64_t>(others) * (smootherLaunches + 3);
    applications += static_cast<std::uint64_t>(k);
  };
  if (l + 1 == L) {
    if (h_.report.coarsestDirect) {
      // the host's LU solve: one download (waited for) and one upload
      c.downloads = c.uploads = c.roundTrips = 1;
      c.bytesDown = c.bytesUp = static_cast<std::uint64_t>(8 * level.A.rows);
      return c;
    }
    sweeps(kAmgCoarseSweeps, true);
  } else {
    sweeps(h_.options.sweeps, true);   // pre-smoothing
    sweeps(h_.options.sweeps, false);  // post-smoothing
    // r = b - A x (a copy and the product), b_c = R r, x += P x_c
    bytes += 16 * n + spmvA;
    bytes += SpMVBytes(level.R.rows, level.R.Nnz(), CsrIndex64(level.R.cols, level.R.Nnz()));
    bytes += SpMVBytes(level.P.rows, level.P.Nnz(), CsrIndex64(level.P.cols, level.P.Nnz()));
    c.launches += 4;
  }
  c.levels = applications * smootherLevels;
  c.bytesTouched = SaturatedBytes(bytes);
  return c;
}

CallBudget AmgPreconditioner::CycleCalls() const {
  CallBudget sum;
  for (std::size_t l = 0; l < h_.levels.size(); ++l) sum += LevelCalls(l);
  return sum;
}

std::uint64_t AmgPreconditioner::ApplyBytes() const { return CycleCalls().bytesTouched; }

int AmgPreconditioner::ApplyLaunches() const { return static_cast<int>(CycleCalls().launches); }

void AmgPreconditioner::Setup() {
  Release();
  const std::size_t L = h_.levels.size();
  if (h_.levels[0].A.rows == 0) return;
  dev_.resize(L);
  for (std::size_t l = 0; l < L; ++l) {
    const AmgLevel& level = h_.levels[l];
    DeviceLevel& d = dev_[l];
    const std::int64_t n = level.A.rows;
    d.A.Allocate(level.A.View());
    d.A.Upload(level.A.View());
    d.inverse = DeviceBuffer(n);
    Upload(static_cast<int>(n), level.smootherInverse.data(), d.inverse.at());
    d.r = DeviceBuffer(n);
    if (l > 0) {
      d.b = DeviceBuffer(n);
      d.x = DeviceBuffer(n);
    }
    d.productA =
        SparseCsr(n, n, level.A.Nnz(), d.A.RowPtr(), d.A.ColInd(), d.A.Values(), d.A.Index64(), d.r.at(), d.r.at());
    if (ilu_[l]) {
      d.t = DeviceBuffer(n);
      ilu_[l]->Setup();
    }
    if (l + 1 < L) {
      d.P.Allocate(level.P.View());
      d.P.Upload(level.P.View());
      d.R.Allocate(level.R.View());
      d.R.Upload(level.R.View());
    }
  }
  // The transfers between levels, described once the coarse vectors exist.
  for (std::size_t l = 0; l + 1 < L; ++l) {
    const AmgLevel& level = h_.levels[l];
    DeviceLevel& d = dev_[l];
    DeviceLevel& c = dev_[l + 1];
    d.productP = SparseCsr(level.P.rows, level.P.cols, level.P.Nnz(), d.P.RowPtr(), d.P.ColInd(), d.P.Values(),
                           d.P.Index64(), c.x.at(), d.r.at());
    d.productR = SparseCsr(level.R.rows, level.R.cols, level.R.Nnz(), d.R.RowPtr(), d.R.ColInd(), d.R.Values(),
                           d.R.Index64(), d.r.at(), c.b.at());
  }
}

void AmgPreconditioner::Release() noexcept {
  for (auto& ilu : ilu_) {
    if (ilu) ilu->Release();
  }
  dev_.clear();
}

void AmgPreconditioner::Apply(const double* v, double* z) {
  if (h_.levels[0].A.rows == 0) return;
  Cycle(0, v, z);
}

void AmgPreconditioner::Smooth(std::size_t l, const double* b, double* x, int sweeps, bool fromZero) {
  const int n = static_cast<int>(h_.levels[l].A.rows);
  DeviceLevel& d = dev_[l];
  int k = 0;
  if (ilu_[l]) {
    if (fromZero) {
      // x = (L U)^-1 b (one sweep from x = 0)
      ilu_[l]->Apply(b, x);
      k = 1;
    }
    for (; k < sweeps; ++k) {
      // r = b - A x
      Dcopy(n, b, 1, d.r.at(), 1);
      d.productA.SpMV(-1.0, x, 1.0, d.r.at());
      // t = (L U)^-1 r; x = x + t
      ilu_[l]->Apply(d.r.at(), d.t.at());
      Daxpy(n, 1.0, d.t.at(), 1, x, 1);
    }
    return;
  }
  if (fromZero) {
    // x = D^-1 b (one sweep from x = 0)
    Ddgmm('L', n, 1, b, n, d.inverse.at(), 1, x, n);
    k = 1;
  }
  for (; k < sweeps; ++k) {
    // r = b - A x
    Dcopy(n, b, 1, d.r.at(), 1);
    d.productA.SpMV(-1.0, x, 1.0, d.r.at());
    // r = D^-1 r; x = x + r
    Ddgmm('L', n, 1, d.r.at(), n, d.inverse.at(), 1, d.r.at(), n);
    Daxpy(n, 1.0, d.r.at(), 1, x, 1);
  }
}

void AmgPreconditioner::Cycle(std::size_t l, const double* b, double* x) {
  const int n = static_cast<int>(h_.levels[l].A.rows);
  DeviceLevel& d = dev_[l];
  if (l + 1 == h_.levels.size()) {
    if (!h_.report.coarsestDirect) {
      Smooth(l, b, x, kAmgCoarseSweeps, true);
      return;
    }
    // x = A_c^-1 b on the host: P A_c = L U, so x = U^-1 L^-1 P b
    Download(n, b, hostB_.data());
    double* y = hostB_.data();
    const double* a = h_.coarseLu.data();
    for (int k = 0; k < n; ++k) std::swap(y[k], y[h_.coarsePivots[static_cast<std::size_t>(k)]]);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < i; ++j) y[i] -= a[static_cast<std::size_t>(i) * n + j] * y[j];
    }
    for (int i = n - 1; i >= 0; --i) {
      for (int j = i + 1; j < n; ++j) y[i] -= a[static_cast<std::size_t>(i) * n + j] * y[j];
      y[i] = CheckedFinite(y[i] / a[static_cast<std::size_t>(i) * n + i], "AMG: the coarsest level's solve");
    }
    Upload(n, y, x);
    return;
  }
  DeviceLevel& c = dev_[l + 1];
  Smooth(l, b, x, h_.options.sweeps, true);
  // r = b - A x
  Dcopy(n, b, 1, d.r.at(), 1);
  d.productA.SpMV(-1.0, x, 1.0, d.r.at());
  // b_c = R r
  d.productR.SpMV(1.0, d.r.at(), 0.0, c.b.at());
  Cycle(l + 1, c.b.at(), c.x.at());
  // x = x + P x_c
  d.productP.SpMV(1.0, c.x.at(), 1.0, x);
  Smooth(l, b, x, h_.options.sweeps, false);
}

std::unique_ptr<Preconditioner> MakeAmgPreconditioner(const CsrView& A, std::int64_t colBegin, std::int64_t rowBegin,
                                                      const AmgOptions& options) {
  return std::make_unique<AmgPreconditioner>(BuildAmg(A, colBegin, rowBegin, options));
}

}  // namespace gpugmres
