// Fuzzes the solver's API: TVec/TMtx sizes, Gmres and Prod, on the host device.
//
// An input is either a small system (order 0 to 12, any doubles in A, b and x: NaN, infinities,
// zeros, subnormals and huge values included, optionally one device call made to fail), or
// arbitrary SetSize arguments (capped at about a million elements, beyond which a legal size
// only exhausts the fuzzer's memory) followed by a solve and a product on whatever shapes came
// out. Every call must end in one of:
// - a result: the report's true relative residual agrees with ||b - A*x|| / ||b|| computed here
//   in long double, the values of x are finite, x beyond the order is untouched, and the return
//   value says whether the tolerance was met;
// - a typed error: std::invalid_argument exactly when the sizes disagree, FloatingPointError,
//   or DeviceError only when a fault was injected and reached; x is then unchanged.
// A, b are never changed, and no device memory outlives a call.
//
// A third kind of input is a small sparse system solved through the CSR operator with one of the
// registry's preconditioners for sparse storage (none, Jacobi, ILU(0) with exact or swept
// triangles, AMG with a coarsest size of a few rows so that its cycle runs on the device). The
// solve is made unfaulted first; one input in four then arms a fault at one of the calls it made
// (half of them in the sparse library's entries), so that every armed fault is reached (checked),
// and makes the solve again, faulted, then unfaulted, which must give the first solve's result and
// x bit for bit. The same property holds: a failure (a typed error: invalid_argument only for a
// matrix with a non-finite value or a preconditioner that cannot be built from it,
// FloatingPointError, DeviceError only after an injected fault was reached) leaves x unchanged and
// nothing on the device; a result is a finite x whose true residual, computed here in long
// double, agrees with the report's, and a "converged" is certified: the report's residual plus its
// rounding bound meets the tolerance.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/containers.h"
#include "device/cuda_api.h"
#include "device/device.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/preconditioners/amg.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/registry.h"
#include "device/host/host_device_faults.h"
#include "families/families.h"

using namespace gpugmres;

namespace {

constexpr std::int64_t kCap = 1 << 20;  // elements a legal SetSize may ask for here
constexpr int kMaxSolveOrder = 24;       // larger matching shapes are not solved (time, not memory)

// The system of the call under check, printed with a failure.
const TMtx* g_A = nullptr;
const TVec* g_b = nullptr;
const TVec* g_x0 = nullptr;

void Print(const char* name, const std::vector<double>& v) {
  std::fprintf(stderr, "%s =", name);
  for (double d : v) std::fprintf(stderr, " %a", d);
  std::fprintf(stderr, "\n");
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "gmres_fuzzer: %s\n", what.c_str());
  if (g_A != nullptr) {
    std::fprintf(stderr, "A: %d rows, %d elements (column-major); b: %d; x: %d\n", g_A->Rows, g_A->Count,
                 g_b->Count, g_x0->Count);
    if (g_A->Count <= 400) Print("A", g_A->Values);
    if (g_b->Count <= 400) Print("b", g_b->Values);
    if (g_x0->Count <= 400) Print("x (start)", g_x0->Values);
  }
  std::abort();
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

double PickValue(FuzzedDataProvider& in, int style) {
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.0,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::max(),
                                    -std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::min(),
                                    std::numeric_limits<double>::denorm_min(),
                                    -std::numeric_limits<double>::denorm_min(),
                                    1e-300,
                                    1e300,
                                    1e154,
                                    1e-154,
                                    std::numeric_limits<double>::epsilon()};
  const int kind = style == 0 ? 0 : in.ConsumeIntegralInRange(0, 7);
  switch (kind) {
    case 5: return kSpecial[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
    case 6: {
      const auto bits = in.ConsumeIntegral<std::uint64_t>();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    case 7: return in.ConsumeFloatingPoint<double>();
    default: return in.ConsumeIntegralInRange(-99, 99) / 100.0;
  }
}

// Per entry: the solves that armed a fault in it and those that reached it (GG_FUZZ_FAULT_STATS).
std::uint64_t g_armed[static_cast<int>(hostdev::Entry::Count_)];
std::uint64_t g_reached[static_cast<int>(hostdev::Entry::Count_)];

struct Fault {
  bool armed = false;
  hostdev::Entry entry = hostdev::Entry::cudaMalloc;
  std::uint64_t nth = 0;
};

int FaultCode(hostdev::Entry e) {
  if (e == hostdev::Entry::cublasSetVector || e == hostdev::Entry::cublasGetVector) return CUBLAS_STATUS_MAPPING_ERROR;
  switch (hostdev::LibraryOf(e)) {
    case hostdev::Library::runtime: return cudaErrorMemoryAllocation;
    case hostdev::Library::sparse: return CUSPARSE_STATUS_EXECUTION_FAILED;
    default: return CUBLAS_STATUS_EXECUTION_FAILED;
  }
}

Fault Arm(hostdev::Entry e, std::uint64_t nth) {
  hostdev::ResetCounters();
  hostdev::FailCall(e, nth, FaultCode(e));
  return Fault{true, e, nth};
}

// One input in four arms a fault in any entry point that entry_points.def marks SWEPT (the sparse
// ones and the diagonal scaling are never reached by a dense solve: the solve must then succeed
// as if unfaulted).
Fault ArmFault(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 3) != 0) return Fault{};
  const auto e = hostdev::kSweptEntries[in.ConsumeIntegralInRange<std::size_t>(0, std::size(hostdev::kSweptEntries) - 1)];
  return Arm(e, in.ConsumeIntegralInRange<std::uint64_t>(1, 200));
}

// One input in four arms a fault where it is reached: in a SWEPT entry that the same solve made
// unfaulted called (`calls`, per entry), at one of those calls; half of them in the sparse
// library's entries.
Fault ArmReached(FuzzedDataProvider& in, const std::vector<std::uint64_t>& calls) {
  if (in.ConsumeIntegralInRange(0, 3) != 0) return Fault{};
  std::vector<hostdev::Entry> called;
  for (hostdev::Entry e : hostdev::kSweptEntries) {
    if (calls[static_cast<std::size_t>(e)] > 0) called.push_back(e);
  }
  if (in.ConsumeBool() && std::any_of(called.begin(), called.end(), [](hostdev::Entry e) {
        return hostdev::LibraryOf(e) == hostdev::Library::sparse;
      })) {
    std::erase_if(called, [](hostdev::Entry e) { return hostdev::LibraryOf(e) != hostdev::Library::sparse; });
  }
  if (called.empty()) return Fault{};
  const hostdev::Entry e = called[in.ConsumeIntegralInRange<std::size_t>(0, called.size() - 1)];
  ++g_armed[static_cast<std::size_t>(e)];
  return Arm(e, in.ConsumeIntegralInRange<std::uint64_t>(1, calls[static_cast<std::size_t>(e)]));
}

bool FaultReached(const Fault& f) { return f.armed && hostdev::Calls(f.entry) >= f.nth; }

// With GG_FUZZ_FAULT_STATS set, the fuzzer ends by printing, for each swept entry of the sparse
// library, how many CSR solves armed a fault in it and how many reached it (fuzz/run's log).
void ReportFaults() {
  std::string line;
  for (hostdev::Entry e : hostdev::kSweptEntries) {
    if (hostdev::LibraryOf(e) != hostdev::Library::sparse) continue;
    const int i = static_cast<int>(e);
    line += " " + std::string(hostdev::EntryName(e)) + " " + std::to_string(g_reached[i]) + "/" + std::to_string(g_armed[i]);
  }
  std::fprintf(stderr, "sparse faults reached/armed:%s\n", line.c_str());
}

void CheckDeviceEmpty(const char* after) {
  if (hostdev::LiveBytes() != 0 || hostdev::LiveBlocks() != 0) {
    Fail(std::string("device memory left after ") + after + ": " + std::to_string(hostdev::LiveBytes()) +
         " bytes in " + std::to_string(hostdev::LiveBlocks()) + " blocks");
  }
}

// Runs Gmres and checks the outcome against the sizes and values handed in.
void Solve(const TMtx& A, const TVec& b, TVec& x, const Fault& fault) {
  const int n = b.Count;
  const bool sizesAgree = A.Rows == n && std::int64_t{A.Count} == std::int64_t{n} * n && x.Count >= n;
  const TMtx A0 = A;
  const TVec b0 = b;
  const TVec x0 = x;
  g_A = &A0;
  g_b = &b0;
  g_x0 = &x0;
  struct Forget {
    ~Forget() { g_A = nullptr; }
  } forget;
  GmresReport report;
  report.trueResidual = -1.0;  // a value no computation gives: shows whether the report was filled
  int result = -1;
  try {
    result = Gmres(A, b, x, &report);
  } catch (const std::invalid_argument& e) {
    if (sizesAgree) Fail(std::string("invalid_argument for sizes that agree: ") + e.what());
  } catch (const FloatingPointError&) {
    if (!sizesAgree) Fail("sizes that disagree were not rejected first");
  } catch (const DeviceError& e) {
    if (!FaultReached(fault)) Fail(std::string("device error without an injected fault: ") + e.what());
  }
  if (!SameBits(A.Values, A0.Values) || A.Count != A0.Count || A.Rows != A0.Rows) Fail("A changed");
  if (!SameBits(b.Values, b0.Values) || b.Count != b0.Count) Fail("b changed");
  CheckDeviceEmpty("Gmres");
  if (x.Count != x0.Count || x.Values.size() != x0.Values.size()) Fail("x was resized");

  if (result == -1) {  // an error: x as it was
    if (!SameBits(x.Values, x0.Values)) Fail("x changed by a failed solve");
    return;
  }
  if (!sizesAgree) Fail("sizes that disagree were accepted");
  if (fault.armed && FaultReached(fault)) Fail("a failed device call ended in a result");
  if (result != 0 && result != 1) Fail("result " + std::to_string(result));
  if ((result == 0) != report.converged) Fail("result and report disagree on convergence");
  for (std::size_t i = static_cast<std::size_t>(n); i < x.Values.size(); ++i) {
    if (std::memcmp(&x.Values[i], &x0.Values[i], sizeof(double)) != 0) Fail("x beyond the order was written");
  }
  if (n == 0) return;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(x.Values[i])) Fail("a result with a non-finite value at " + std::to_string(i));
  }

  // ||b - A*x|| and ||b|| in long double, with the bound of the rounding errors that the device's
  // double computation of the same residual can make.
  const ResidualSums sums = LongDoubleResidual(n, A.Values.data(), n, b.Values.data(), x.Values.data());
  if (sums.bb == 0) {
    for (int i = 0; i < n; ++i) {
      if (x.Values[i] != 0.0) Fail("b = 0 did not give x = 0");
    }
    if (result != 0) Fail("b = 0 not reported as converged");
    return;
  }
  // A non-finite value in A or b makes every residual NaN: that is an error, never a result.
  for (double v : A.Values) {
    if (!std::isfinite(v)) Fail("a result for a matrix with a non-finite value");
  }
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(b.Values[i])) Fail("a result for a right-hand side with a non-finite value");
  }
  if (!sums.finite) return;  // the residual overflows in double: nothing to compare with
  const long double mine = sums.Relative();
  // rounding relative to the terms, plus the absolute rounding of subnormal results
  const long double tol = 4.0L * (n + 2) * std::numeric_limits<double>::epsilon() * std::sqrt(sums.terms / sums.bb) +
                          1e-12L * mine +
                          4.0L * (n + 2) * std::numeric_limits<double>::denorm_min() / std::sqrt(sums.bb);
  if (!(std::fabs(report.trueResidual - mine) <= tol)) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "report says true residual %.17g, the host computes %.17Lg (tolerance %.3Lg)",
                  report.trueResidual, mine, tol);
    Fail(msg);
  }
  // "Converged" means converged: a 0 is a true residual below the tolerance, a 1 one at or above
  // it, up to the rounding of the device's own residual.
  if (result == 0 ? !(mine < Tol + tol) : !(mine >= Tol - tol)) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "returned %d with a true residual of %.17Lg (tolerance %.3g, rounding %.3Lg)",
                  result, mine, Tol, tol);
    Fail(msg);
  }
}

// Arbitrary product on whatever shape: invalid_argument when A has not x.Count rows and at least
// as many columns, else the product within rounding of a host loop.
void Product(const TMtx& A, const TVec& x) {
  const int n = x.Count;
  const std::int64_t cols = A.Rows > 0 ? A.Count / A.Rows : 0;
  const bool sizesAgree = A.Rows == n && (n == 0 || cols >= n);
  TVec y;
  try {
    y = A.Prod(x);
  } catch (const std::invalid_argument& e) {
    if (sizesAgree) Fail(std::string("Prod: invalid_argument for sizes that agree: ") + e.what());
    CheckDeviceEmpty("Prod");
    return;
  }
  CheckDeviceEmpty("Prod");
  if (!sizesAgree) Fail("Prod accepted sizes that disagree");
  if (y.Count != n || y.Values.size() != static_cast<std::size_t>(n)) Fail("Prod: product of the wrong size");
  for (int i = 0; i < n; ++i) {
    long double s = 0, mag = 0;
    for (int j = 0; j < n; ++j) {
      const long double t = static_cast<long double>(A.Values[i + std::size_t(j) * n]) * x.Values[j];
      s += t;
      mag += std::fabs(t);
    }
    if (!(mag <= std::numeric_limits<double>::max())) continue;  // overflow or NaN: no value to compare
    const long double tol = 2.0L * (n + 1) * std::numeric_limits<double>::epsilon() * mag + 1e-300L;
    if (!(std::fabs(y.Values[i] - s) <= tol)) Fail("Prod: element " + std::to_string(i) + " off");
  }
}

void SmallSystem(FuzzedDataProvider& in) {
  const int n = in.ConsumeIntegralInRange(0, 12);
  const int style = in.ConsumeIntegralInRange(0, 3);  // 0: demo-like values only
  const double diagonal = in.ConsumeBool() ? 30.0 : 0.0;
  TMtx A;
  TVec b, x;
  A.SetSize(n, n);
  b.SetSize(n);
  x.SetSize(n + in.ConsumeIntegralInRange(0, 2));
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) A.Put(i, j, PickValue(in, style) + (i == j ? diagonal : 0.0));
  }
  for (int i = 0; i < n; ++i) b.Put(i, 3.0 + PickValue(in, style));
  for (int i = 0; i < x.Count; ++i) x.Put(i, in.ConsumeBool() ? 0.0 : PickValue(in, style));
  const Fault fault = ArmFault(in);
  Solve(A, b, x, fault);
  hostdev::ClearFault();
  if (in.ConsumeBool()) Product(A, x);
  // The same system right after, unfaulted, must not be troubled by the fault just seen.
  if (fault.armed) {
    TVec x2 = x;
    Solve(A, b, x2, Fault{});
  }
}

// A sparse system in CSR (row i's entries in columns of any order, an entry repeated now and
// then) solved through CsrOperator with the registry's preconditioner `entry`.
void CsrSolve(FuzzedDataProvider& in) {
  const int n = in.ConsumeIntegralInRange(0, 12);
  const int style = in.ConsumeIntegralInRange(0, 3);
  const double diagonal = in.ConsumeBool() ? 30.0 : 0.0;
  const bool wide = in.ConsumeBool();  // 64-bit host indices
  std::vector<std::int64_t> rowPtr{0}, colInd;
  std::vector<double> values;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const int pick = in.ConsumeIntegralInRange(0, 7);
      if (i != j && pick < 5) continue;  // about a third of the off-diagonal entries
      if (i == j && pick == 0 && style != 0) continue;  // now and then a missing diagonal
      colInd.push_back(n - 1 - j);         // columns in decreasing order within the row
      values.push_back(PickValue(in, style) + (i == j ? diagonal : 0.0));
      if (pick == 7) {                     // a repeat, summed with the first
        colInd.push_back(n - 1 - j);
        values.push_back(PickValue(in, style));
      }
    }
    rowPtr.push_back(static_cast<std::int64_t>(colInd.size()));
  }
  std::vector<std::int32_t> rowPtr32(rowPtr.begin(), rowPtr.end()), colInd32(colInd.begin(), colInd.end());
  CsrView view;
  view.rows = view.cols = n;
  view.nnz = static_cast<std::int64_t>(colInd.size());
  if (wide) {
    view.rowPtr64 = rowPtr.data();
    view.colInd64 = colInd.data();
  } else {
    view.rowPtr32 = rowPtr32.data();
    view.colInd32 = colInd32.data();
  }
  view.values = values.data();
  std::vector<const PreconditionerEntry*> sparse;
  for (const PreconditionerEntry& e : Preconditioners()) {
    if (e.Supports(MatrixStorage::Sparse)) sparse.push_back(&e);
  }
  const PreconditionerEntry& entry = *sparse[in.ConsumeIntegralInRange<std::size_t>(0, sparse.size() - 1)];
  PreconditionerOptions options;
  options.iluSweeps = in.ConsumeIntegralInRange(0, 2);
  options.guarded = in.ConsumeBool();
  // AMG through the registry stops coarsening at 400 rows: these orders would be its coarsest
  // level alone, solved on the host. Built here with a coarsest size of a few rows, the cycle runs
  // on the device (smoothing, restriction, prolongation) on every level above it.
  AmgOptions amg;
  amg.coarsestSize = in.ConsumeIntegralInRange<std::int64_t>(1, 4);
  amg.smoother = static_cast<AmgSmoother>(in.ConsumeIntegralInRange(0, 2));
  amg.iluSweeps = options.iluSweeps;
  amg.sweeps = in.ConsumeIntegralInRange(1, 2);
  const bool ownAmg = std::string(entry.name) == "amg";
  std::vector<double> b(static_cast<std::size_t>(n)), x(static_cast<std::size_t>(n));
  for (double& v : b) v = 3.0 + PickValue(in, style);
  for (double& v : x) v = in.ConsumeBool() ? 0.0 : PickValue(in, style);
  bool finite = true;
  for (double v : values) finite = finite && std::isfinite(v);

  // One solve from x as given, with the checks below; returns Gmres's result (-1 for an error).
  const std::vector<double> xStart = x;
  const auto attempt = [&](const Fault& fault) -> int {
    x = xStart;
    const std::vector<double> b0 = b, values0 = values;
    GmresReport report;
    int result = -1;
    const char* what = "";
    try {
      CsrOperator op(view);
      PreconditionerSource source;
      source.storage = MatrixStorage::Sparse;
      source.csr = view;
      std::unique_ptr<Preconditioner> M =
          ownAmg ? std::make_unique<AmgPreconditioner>(BuildAmg(view, 0, 0, amg)) : entry.build(source, options).M;
      GmresSettings settings;
      settings.maxCycles = 20;
      result = Gmres(op, b.data(), x.data(), settings, &report, M.get());
    } catch (const PreconditionerError& e) {
      what = "preconditioner";
    } catch (const std::invalid_argument& e) {
      if (finite) Fail(std::string(entry.name) + ": invalid_argument for a finite matrix: " + e.what());
      what = "invalid";
    } catch (const FloatingPointError&) {
      what = "fp";
    } catch (const DeviceError& e) {
      if (!FaultReached(fault)) Fail(std::string(entry.name) + ": device error without an injected fault: " + e.what());
      what = "device";
    }
    hostdev::ClearFault();
    CheckDeviceEmpty(entry.name);
    if (!SameBits(b, b0) || !SameBits(values, values0)) Fail(std::string(entry.name) + ": A or b changed");
    if (result == -1) {
      if (!SameBits(x, xStart)) Fail(std::string(entry.name) + ": x changed by a failed solve (" + what + ")");
      return result;
    }
    if (!finite) Fail(std::string(entry.name) + ": a result for a matrix with a non-finite value");
    if (FaultReached(fault)) Fail(std::string(entry.name) + ": a failed device call ended in a result");
    if (result != 0 && result != 1) Fail("result " + std::to_string(result));
    if ((result == 0) != report.converged) Fail("result and report disagree on convergence");
    if (n == 0) return result;
    for (double v : x) {
      if (!std::isfinite(v)) Fail(std::string(entry.name) + ": a result with a non-finite value");
    }
    // ||b - A*x||, ||b|| and the squares of |A|*|x| + |b| in long double
    long double rr = 0, bb = 0, terms = 0;
    for (int i = 0; i < n; ++i) {
      long double r = b[i], mag = std::fabs(static_cast<long double>(b[i]));
      for (std::int64_t k = rowPtr[i]; k < rowPtr[i + 1]; ++k) {
        const long double t = static_cast<long double>(values[k]) * x[colInd[k]];
        r -= t;
        mag += std::fabs(t);
      }
      rr += r * r;
      bb += static_cast<long double>(b[i]) * b[i];
      terms += mag * mag;
    }
    if (bb == 0) {
      for (double v : x) {
        if (v != 0.0) Fail("b = 0 did not give x = 0");
      }
      if (result != 0) Fail("b = 0 not reported as converged");
      return result;
    }
    if (!(terms <= std::numeric_limits<double>::max() * 0.5L * std::numeric_limits<double>::max())) return result;
    const long double mine = std::sqrt(rr / bb);
    const long double tol = 4.0L * (n + 4) * std::numeric_limits<double>::epsilon() * std::sqrt(terms / bb) +
                            1e-12L * mine + 4.0L * (n + 4) * std::numeric_limits<double>::denorm_min() / std::sqrt(bb);
    if (!(std::fabs(report.trueResidual - mine) <= tol)) {
      char msg[256];
      std::snprintf(msg, sizeof msg, "%s: report says true residual %.17g, the host computes %.17Lg (tolerance %.3Lg)",
                    entry.name, report.trueResidual, mine, tol);
      Fail(msg);
    }
    if (result == 0) {
      // certified: the residual with its rounding bound meets the tolerance
      if (!(mine < Tol + tol)) Fail(std::string(entry.name) + ": converged with a true residual above the tolerance");
      if (std::isfinite(report.residualBound) && !(report.trueResidual + report.residualBound <= Tol)) {
        Fail(std::string(entry.name) + ": converged without the rounding bound meeting the tolerance");
      }
    } else if (!(mine >= Tol - tol) && report.stop == GmresStop::Converged) {
      Fail(std::string(entry.name) + ": not converged, yet the report's stop says converged");
    }
    return result;
  };

  // The solve unfaulted first: the calls it made are where a fault is reached. With a fault armed
  // at one of them, the solve is made again (the fault must be reached, and the failure must leave
  // everything as it was), then once more unfaulted: it must not be troubled by the fault, and
  // gives the first solve's result and x, bit for bit.
  hostdev::ResetCounters();
  const int first = attempt(Fault{});
  const std::vector<double> firstX = x;
  std::vector<std::uint64_t> calls(static_cast<std::size_t>(hostdev::Entry::Count_));
  for (std::size_t e = 0; e < calls.size(); ++e) calls[e] = hostdev::Calls(static_cast<hostdev::Entry>(e));
  const Fault fault = ArmReached(in, calls);
  if (!fault.armed) return;
  attempt(fault);
  if (!FaultReached(fault)) {
    Fail(std::string(entry.name) + ": a fault armed at call " + std::to_string(fault.nth) + " of " +
         hostdev::EntryName(fault.entry) + " was not reached");
  }
  ++g_reached[static_cast<std::size_t>(fault.entry)];
  if (attempt(Fault{}) != first || !SameBits(x, firstX)) {
    Fail(std::string(entry.name) + ": the solve after a failed one differs from the solve before it");
  }
}

std::int32_t PickSize(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegral<std::int32_t>();
    case 1: return in.ConsumeIntegralInRange<std::int32_t>(-3, 3000);
    default: return in.ConsumeIntegralInRange<std::int32_t>(-2, 14);
  }
}

void CheckVecResize(TVec& v, std::int32_t n) {
  const TVec before = v;
  if (n >= 0 && n > kCap) return;
  try {
    v.SetSize(n);
  } catch (const std::invalid_argument&) {
    if (n >= 0) Fail("TVec::SetSize rejected " + std::to_string(n));
    if (v.Count != before.Count || !SameBits(v.Values, before.Values)) Fail("a rejected TVec::SetSize changed it");
    return;
  }
  if (n < 0) Fail("TVec::SetSize accepted " + std::to_string(n));
  if (v.Count != n || v.Values.size() != static_cast<std::size_t>(n)) Fail("TVec::SetSize: wrong size");
  for (std::int32_t i = 0; i < n; ++i) {
    const double want = i < before.Count ? before.Values[i] : 0.0;
    if (std::memcmp(&v.Values[i], &want, sizeof want) != 0) Fail("TVec::SetSize: value " + std::to_string(i));
  }
}

void CheckMtxResize(TMtx& m, std::int32_t rows, std::int32_t cols) {
  const TMtx before = m;
  const std::int64_t count = std::int64_t{rows} * cols;
  const bool legal = rows >= 0 && cols >= 0 && count <= std::numeric_limits<std::int32_t>::max();
  if (legal && count > kCap) return;
  try {
    m.SetSize(rows, cols);
  } catch (const std::invalid_argument&) {
    if (legal) Fail("TMtx::SetSize rejected " + std::to_string(rows) + " x " + std::to_string(cols));
    if (m.Count != before.Count || m.Rows != before.Rows || !SameBits(m.Values, before.Values)) {
      Fail("a rejected TMtx::SetSize changed it");
    }
    return;
  }
  if (!legal) Fail("TMtx::SetSize accepted " + std::to_string(rows) + " x " + std::to_string(cols));
  if (m.Rows != rows || m.Count != count || m.Values.size() != static_cast<std::size_t>(count)) {
    Fail("TMtx::SetSize: wrong size");
  }
  for (std::int64_t i = 0; i < count; ++i) {
    const double want = i < before.Count ? before.Values[static_cast<std::size_t>(i)] : 0.0;
    if (std::memcmp(&m.Values[static_cast<std::size_t>(i)], &want, sizeof want) != 0) Fail("TMtx::SetSize: value");
  }
}

void ArbitrarySizes(FuzzedDataProvider& in) {
  TMtx A;
  TVec b, x;
  for (int round = in.ConsumeIntegralInRange(1, 3); round > 0; --round) {
    CheckMtxResize(A, PickSize(in), PickSize(in));
    CheckVecResize(b, PickSize(in));
    CheckVecResize(x, PickSize(in));
    // A few values, so that what the resizes keep is visible.
    for (int k = in.ConsumeIntegralInRange(0, 4); k > 0; --k) {
      if (A.Count > 0) A.Values[in.ConsumeIntegralInRange<std::size_t>(0, A.Values.size() - 1)] = PickValue(in, 1);
      if (b.Count > 0) b.Values[in.ConsumeIntegralInRange<std::size_t>(0, b.Values.size() - 1)] = PickValue(in, 1);
      if (x.Count > 0) x.Values[in.ConsumeIntegralInRange<std::size_t>(0, x.Values.size() - 1)] = PickValue(in, 1);
    }
  }
  const bool sizesAgree = A.Rows == b.Count && std::int64_t{A.Count} == std::int64_t{b.Count} * b.Count && x.Count >= b.Count;
  if (!sizesAgree || b.Count <= kMaxSolveOrder) Solve(A, b, x, Fault{});
  const std::int64_t cols = A.Rows > 0 ? A.Count / A.Rows : 0;
  if (A.Rows != x.Count || x.Count <= kMaxSolveOrder * 8 || cols < x.Count) Product(A, x);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SelectDevice(DeviceChoice::Host);
  // The machine's free memory changes from moment to moment: pinned, a run depends on its input
  // alone (8 GiB available of 16 GiB, roomy for every system made here).
  hostdev::PinHostMemory(std::size_t{8} << 30, std::size_t{16} << 30);
  if (std::getenv("GG_FUZZ_FAULT_STATS") != nullptr) std::atexit(ReportFaults);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int kind = in.ConsumeIntegralInRange(0, 3);
  if (kind == 0) {
    ArbitrarySizes(in);
  } else if (kind == 1) {
    CsrSolve(in);
  } else {
    SmallSystem(in);
  }
  hostdev::ClearFault();
  return 0;
}
