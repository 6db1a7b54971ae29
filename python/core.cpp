// The compiled half of the gpugmres package: three solve entries over gpugmres::Gmres, one per
// operator (a dense matrix, a CSR matrix, a matrix-free operator called back in Python), each in
// float64 and in complex128 (templates on the scalar; the Python half chooses by SciPy's rule), each
// with an optional right preconditioner: Jacobi, ILU(0) or AMG built from A's entries (AMG with
// its options by key, amg={...}), or one called back in Python (SciPy's M); and the device
// description. The host device's testing hooks are in test_hooks.cpp, compiled in only by the
// test build (GG_PYTHON_TEST_HOOKS), never shipped.
// The Python half (gpugmres/__init__.py) turns array-likes and sparse matrices into the arrays
// taken here, resolves SciPy's keywords into SolveOptions, wraps the operators' matvec, and builds
// the report object.
//
// The GIL is released for everything that touches the device layer: a solve, the device choice,
// the description (and the test build's hooks). The device layer's own lock (DeviceMutex) serialises them, and
// no code here takes that lock while holding the GIL, so the two locks cannot deadlock. Inside a
// solve (device lock held, GIL released) the callbacks, a matrix-free operator's product and a
// preconditioner's solve re-acquire the GIL for their Python call only; a thread waiting for the
// device lock never holds the GIL, so it cannot block them.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "linalg/operators/callback_operator.h"
#include "linalg/operators/csr_operator.h"
#include "linalg/operators/dense_operator.h"
#include "device/device.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "linalg/preconditioners/amg.h"
#include "linalg/preconditioners/registry.h"
#include "linalg/settings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace gpugmres {
namespace {

// The arrays of a solve in the scalar S it computes in: double (float64) or Complex (complex128).
template <class S>
using MatrixOf = nb::ndarray<const S, nb::ndim<2>, nb::device::cpu>;
template <class S>
using VectorOf = nb::ndarray<const S, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class S>
using OutVectorOf = nb::ndarray<S, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// CSR index arrays: int32 or int64, checked by IndexArray.
using AnyVector = nb::ndarray<nb::ro, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

bool IsFinite(double v) { return std::isfinite(v); }
bool IsFinite(const Complex& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }
bool IsNan(double v) { return std::isnan(v); }
bool IsNan(const Complex& v) { return std::isnan(v.real()) || std::isnan(v.imag()); }

// "b contains NaN at index 3" for the first value that is not finite (a complex value whose real
// or imaginary part is not), or "".
template <class S>
std::string FirstNonFinite(const S* v, std::int64_t n, const char* name) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (!IsFinite(v[i])) {
      return std::string(name) + " contains " + (IsNan(v[i]) ? "NaN" : "an infinity") + " at index " +
             std::to_string(i);
    }
  }
  return "";
}

// Selects the device, turning "another device is already in use" into a ValueError that says
// the choice is made once per process.
void Select(DeviceChoice choice, const std::string& text) {
  try {
    SelectDevice(choice);
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::logic_error&) {
    throw nb::value_error(("device=\"" + text + "\": the " + DeviceKindName(CurrentDevice()) +
                           " device is already in use in this process, and the device can be chosen only "
                           "once per process")
                              .c_str());
  }
}

nb::dict ReportDict(const GmresReport& r) {
  nb::dict d;
  d["steps"] = r.steps;
  d["cycles"] = r.cycles;
  d["converged"] = r.converged;
  d["stop"] = GmresStopName(r.stop);
  d["reason"] = r.reason;
  d["products"] = r.products;
  d["refused"] = r.refused;
  nb::list estimates;
  for (double e : r.estimates) estimates.append(e);
  d["estimates"] = estimates;
  d["initial_residual"] = r.initialResidual;
  nb::list cycles;
  for (double c : r.cycleResiduals) cycles.append(c);
  d["cycle_residuals"] = cycles;
  d["true_residual"] = r.trueResidual;
  d["residual_bound"] = r.residualBound;
  d["restart"] = r.restart;
  d["ortho"] = OrthogonalizationName(r.ortho);
  d["operator"] = r.operatorKind;
  d["preconditioner"] = r.preconditioner;
  d["preconditioner_applies"] = r.preconditionerApplies;
  d["launches"] = r.budget.launches;
  d["round_trips"] = r.budget.roundTrips;
  d["uploads"] = r.budget.uploads;
  d["downloads"] = r.budget.downloads;
  d["bytes_up"] = r.budget.bytesUp;
  d["bytes_down"] = r.budget.bytesDown;
  return d;
}

void CheckSquare(std::int64_t rows, std::int64_t cols) {
  if (rows == 0 || cols != rows) {
    throw nb::value_error(
        ("A must be a non-empty square matrix, not " + std::to_string(rows) + " x " + std::to_string(cols)).c_str());
  }
}

// The options of a solve, as the Python half resolves SciPy's keywords: restart already capped
// at n, maxiter turned into a cycle or a step limit. Plain values only: the Python functions of a
// solve come as arguments of the call (Callbacks), so that no object of Python's is kept where
// the garbage collector cannot see it.
struct SolveOptions {
  std::int64_t restart = 20;
  double rtol = 1e-5;
  double atol = 0.0;
  std::int64_t maxCycles = 1;
  std::int64_t maxSteps = 0;  // 0: no limit
  bool startMb = false;       // x0 = M^-1 b
  // The solver's settings offered by name (settings.def), by key, as text read by their parsers.
  std::map<std::string, std::string> settings;
  std::string device = "auto";
  std::string precond = "none";  // a name of the preconditioners' table (registry.h), built from A's entries
  // AMG's options by key (AmgKeys), as text: what the Python half made of the values of amg={...}
  std::map<std::string, std::string> amg;
};

// The whole text as a number of type T, or std::invalid_argument saying it is not one.
template <typename T>
T ReadNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) {
    throw std::invalid_argument("\"" + text + "\" is not " +
                                (std::is_floating_point_v<T> ? "a number" : "an integer in range"));
  }
  return value;
}

// The AMG options a solve takes as amg={...}: gmres-solve's --amg-* under Python's names. Each
// key reads its value's text into AmgOptions; `kind` is the Python type the value is converted to
// before (int, float or str).
struct AmgKey {
  const char* key;
  const char* flag;  // gmres-solve's option
  const char* kind;
  const char* help;
  void (*read)(AmgOptions&, const std::string&);
  std::string (*text)(const AmgOptions&);  // the option's value, as its default is shown
};

constexpr AmgKey kAmgKeys[] = {
    {"levels", "--amg-levels", "int", "the most levels of the hierarchy (>= 1)",
     [](AmgOptions& o, const std::string& t) { o.maxLevels = ReadNumber<int>(t); },
     [](const AmgOptions& o) { return std::to_string(o.maxLevels); }},
    {"coarsest", "--amg-coarsest", "int",
     "a level of at most this many rows is not coarsened further and is solved by dense LU on the host (>= 1)",
     [](AmgOptions& o, const std::string& t) { o.coarsestSize = ReadNumber<std::int64_t>(t); },
     [](const AmgOptions& o) { return std::to_string(o.coarsestSize); }},
    {"strength", "--amg-strength", "float",
     "the strength threshold theta on the finest level, halved on each coarser one, in [0, 1)",
     [](AmgOptions& o, const std::string& t) { o.strength = ReadNumber<double>(t); },
     [](const AmgOptions& o) { return SettingText(o.strength); }},
    {"smoother", "--amg-smoother", "str",
     "the smoother: \"ilu0\" (each level's ILU(0)), \"l1-jacobi\" or \"jacobi\" (damped by Gershgorin's bound)",
     [](AmgOptions& o, const std::string& t) { o.smoother = ParseAmgSmoother(t); },
     [](const AmgOptions& o) { return std::string(AmgSmootherName(o.smoother)); }},
    {"sweeps", "--amg-sweeps", "int", "smoothing sweeps before and after each coarse correction (>= 1)",
     [](AmgOptions& o, const std::string& t) { o.sweeps = ReadNumber<int>(t); },
     [](const AmgOptions& o) { return std::to_string(o.sweeps); }},
    {"ilu_sweeps", "--amg-ilu-sweeps", "int",
     "with the ilu0 smoother: 0 solves its triangles exactly, k > 0 by k Jacobi sweeps each (>= 0)",
     [](AmgOptions& o, const std::string& t) { o.iluSweeps = ReadNumber<int>(t); },
     [](const AmgOptions& o) { return std::to_string(o.iluSweeps); }},
};

// "levels, coarsest, ... or ilu_sweeps"
std::string AmgKeyNames() {
  std::string text;
  const std::size_t count = std::size(kAmgKeys);
  for (std::size_t i = 0; i < count; ++i) {
    text += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + std::string(kAmgKeys[i].key);
  }
  return text;
}

// The options of amg={...} on AmgOptions' defaults. An unknown key is a ValueError listing the
// valid ones; a bad value a ValueError naming its key with CheckAmgOptions' rule. Each value is
// checked on the defaults alone first, so that the rule quoted is the one of its own key.
AmgOptions ReadAmgOptions(const std::map<std::string, std::string>& given) {
  AmgOptions amg;
  for (const auto& [key, text] : given) {
    const AmgKey* k = std::find_if(std::begin(kAmgKeys), std::end(kAmgKeys),
                                   [&key = key](const AmgKey& e) { return key == e.key; });
    if (k == std::end(kAmgKeys)) {
      throw nb::value_error(("amg: unknown option '" + key + "' (expected " + AmgKeyNames() + ")").c_str());
    }
    try {
      AmgOptions alone;
      k->read(alone, text);
      CheckAmgOptions(alone);
      k->read(amg, text);
    } catch (const std::invalid_argument& e) {
      throw nb::value_error(("amg['" + key + "']: " + e.what()).c_str());
    }
  }
  try {
    CheckAmgOptions(amg);
  } catch (const std::invalid_argument& e) {
    throw nb::value_error((std::string("amg: ") + e.what()).c_str());
  }
  return amg;
}

// The Python functions of a solve, borrowed from the call's arguments (which keep them alive):
// None or a callable each.
struct Callbacks {
  nb::handle step;    // callback(||M r|| / ||b||) after every Arnoldi step
  nb::handle cycle;   // callback(x) after every cycle's update
  nb::handle psolve;  // psolve(v) -> M^-1 v (SciPy's M.matvec, checked)
};

bool Given(nb::handle f) { return f.is_valid() && !f.is_none(); }

// f(in) for a function of Python's called from inside a solve (GIL released): the GIL is taken
// for the call only; f gets a fresh array of nIn values of S (float64 or complex128; a copy, never
// a view of the solver's memory) and must return 1-D contiguous values of S (the Python half
// converts and checks the caller's answer), nOut of them, copied to out. f's exceptions pass
// through.
template <class S>
void HostCall(nb::handle f, const char* name, std::int64_t nIn, const S* in, std::int64_t nOut, S* out) {
  nb::gil_scoped_acquire gil;
  auto copy = std::make_unique<S[]>(static_cast<std::size_t>(nIn));
  std::copy(in, in + nIn, copy.get());
  nb::capsule owner(copy.get(), [](void* q) noexcept { delete[] static_cast<S*>(q); });
  S* const values = copy.release();  // the capsule owns it now
  const nb::object fresh =
      nb::ndarray<nb::numpy, S, nb::ndim<1>>(values, {static_cast<std::size_t>(nIn)}, owner).cast();
  const nb::object answer = f(fresh);
  if (out == nullptr) return;
  const auto y = nb::cast<VectorOf<S>>(answer);
  if (static_cast<std::int64_t>(y.shape(0)) != nOut) {
    throw nb::value_error((std::string(name) + ": the answer has " + std::to_string(y.shape(0)) + " values, not " +
                           std::to_string(nOut))
                              .c_str());
  }
  std::copy(y.data(), y.data() + nOut, out);
}

// What every solve entry checks and sets up while it holds the GIL: the sizes of b and x, the
// settings, the device's name and the preconditioner. Nothing here touches the device.
template <class S>
struct Prepared {
  GmresSettings settings;
  DeviceChoice choice = DeviceChoice::Auto;
  PreconditionerOptions precondOptions;  // what the preconditioner built from A's entries is built with
  std::unique_ptr<PreconditionerOf<S>> M;
};

template <class S>
Prepared<S> Prepare(std::int64_t n, const VectorOf<S>& b, const OutVectorOf<S>& x, const SolveOptions& o,
                    const Callbacks& f) {
  if (static_cast<std::int64_t>(b.shape(0)) != n || static_cast<std::int64_t>(x.shape(0)) != n) {
    throw nb::value_error(("b and x0 must hold n = " + std::to_string(n) + " values; b has " +
                           std::to_string(b.shape(0)) + ", x0 has " + std::to_string(x.shape(0)))
                              .c_str());
  }
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  if (o.maxCycles < 1 || o.maxCycles > kIntMax || o.maxSteps < 0 || o.maxSteps > kIntMax) {
    throw nb::value_error(("maxiter: must lie in 1 .. " + std::to_string(kIntMax) + ", not " +
                           std::to_string(o.maxSteps > 0 ? o.maxSteps : o.maxCycles))
                              .c_str());
  }
  for (const nb::handle h : {f.step, f.cycle, f.psolve}) {
    if (Given(h) && !PyCallable_Check(h.ptr())) throw nb::type_error("callback must be callable");
  }
  if (o.precond != "auto" && FindPreconditioner(o.precond) == nullptr) {
    throw nb::value_error(("precond: unknown \"" + o.precond + "\" (expected None, " +
                           PreconditionerNames(true, true, "\"") + ")")
                              .c_str());
  }
  if (o.precond != "none" && Given(f.psolve)) {
    throw nb::value_error("precond and M: give one preconditioner, not both");
  }
  if (!o.amg.empty() && o.precond != "amg") {
    throw nb::value_error(("amg: AMG options need precond=\"amg\", not precond=" +
                           (o.precond == "none" ? std::string("None") : "\"" + o.precond + "\""))
                              .c_str());
  }

  Prepared<S> p;
  p.precondOptions.amg = ReadAmgOptions(o.amg);
  p.choice = ParseDeviceChoice(o.device);
  p.settings.restart = o.restart;
  p.settings.tolerance = o.rtol;
  p.settings.absoluteTolerance = o.atol;
  // SciPy's rule: converged at ||b - A x|| <= max(atol, rtol ||b||)
  p.settings.inclusive = true;
  p.settings.maxCycles = static_cast<int>(o.maxCycles);
  p.settings.maxSteps = static_cast<int>(o.maxSteps);
  p.settings.startFromMb = o.startMb;
  // A singular system returns the last well-defined x with info > 0, as SciPy does.
  p.settings.onSingularTriangle = SingularTriangle::ReturnBest;
  // the keywords that are solver settings by name are read and checked by their table (settings.def)
  for (const auto& [key, text] : o.settings) {
    const SettingEntry* e = FindSetting(key);
    if (e == nullptr) throw nb::value_error(("unknown setting \"" + key + "\"").c_str());
    e->parse(p.settings, text);
  }
  CheckSettings(p.settings, n);
  // The handles are borrowed: copying the functions (the solver may) must not touch reference
  // counts without the GIL.
  if (Given(f.step)) {
    // SciPy's "pr_norm": the preconditioned residual norm ||M r|| / ||b|| (||r|| / ||b|| without M)
    p.settings.preconditionedResidual = true;
    p.settings.monitor = [step = f.step](const GmresProgress& progress) {
      nb::gil_scoped_acquire gil;
      step(progress.preconditioned);
    };
  }
  if (Given(f.cycle)) {
    auto monitor = [cycle = f.cycle, n](const S* x, const GmresProgress&) {
      HostCall<S>(cycle, "callback", n, x, 0, nullptr);
    };
    if constexpr (std::is_same_v<S, Complex>) {
      p.settings.complexCycleMonitor = monitor;
    } else {
      p.settings.cycleMonitor = monitor;
    }
  }
  if (Given(f.psolve)) {
    p.M = std::make_unique<CallbackPreconditionerOf<S>>(n, [psolve = f.psolve, n](const S* v, S* z) {
      HostCall<S>(psolve, "M.matvec", n, v, n, z);
    });
  }
  return p;
}

// The operator of a solve and the preconditioner built from its entries (none: null).
template <class S>
struct Built {
  std::unique_ptr<OperatorOf<S>> A;
  std::unique_ptr<PreconditionerOf<S>> M;
  AutoPreconditionerOf<S>* autoM = nullptr;  // M, when auto may change it at a restart
};

// The preconditioner named `precond` (an entry of the table, or "auto": the registry's rule) built
// from A's entries held in `storage` (the dense view or the CSR view given) into built.M: host
// work only, null for none. Throws PreconditionerError (a ValueError) naming the row when it
// cannot be built from this matrix, and std::invalid_argument (a ValueError) naming an entry that
// has no complex form for a complex A.
template <class S>
void BuildPreconditioner(Built<S>& built, const std::string& precond, MatrixStorage storage,
                         const MatrixViewOf<S>* dense, const CsrViewOf<S>* csr, const PreconditionerOptions& options) {
  PreconditionerSourceOf<S> source;
  source.storage = storage;
  if (dense != nullptr) source.dense = *dense;
  if (csr != nullptr) source.csr = *csr;
  if (precond != "auto") {
    built.M = FindPreconditioner(precond)->Build(source, options).M;
    return;
  }
  // auto: the best of its order that can be built, with those after it ready for a restart
  AutoChoiceOf<S> choice = BuildAuto(source, options, std::numeric_limits<int>::max());
  if (choice.next.empty()) {
    built.M = std::move(choice.chosen.M);
    return;
  }
  const std::int64_t rows = storage == MatrixStorage::Dense ? source.dense.rows : source.csr.rows;
  auto M = std::make_unique<AutoPreconditionerOf<S>>(rows, std::move(choice));
  built.autoM = M.get();
  built.M = std::move(M);
}

// Runs the solve with the GIL released: `make` checks the matrix (throwing what its operator
// throws for a matrix that cannot be used; a dense matrix's values are checked later, as they are
// uploaded) and returns its operator and preconditioner, whose host work (the diagonal, the
// factorization) throws PreconditionerError (a ValueError naming the row) before any device work;
// then b and x are checked, the device is chosen and the solver runs. A rejected b or x, or a
// matrix or preconditioner rejected by `make`, has no side effect; a rejected dense A leaves x
// unchanged and nothing on the device.
template <class S, typename Make>
nb::dict Run(const VectorOf<S>& b, OutVectorOf<S> x, const Prepared<S>& p, const std::string& device, Make make) {
  const std::int64_t n = static_cast<std::int64_t>(b.shape(0));
  GmresReport report;
  {
    nb::gil_scoped_release release;
    const Built<S> built = make();
    GmresSettings settings = p.settings;
    if (built.autoM != nullptr) {
      // auto may change M where the true residual grew or stalled over the cycle before
      settings.cycleStart = [M = built.autoM](int cycle, double trueResidual) { M->CycleStart(cycle, trueResidual); };
    }
    for (const std::string& bad : {FirstNonFinite(b.data(), n, "b"), FirstNonFinite(x.data(), n, "x0")}) {
      if (!bad.empty()) throw nb::value_error(bad.c_str());
    }
    Select(p.choice, device);
    // Under an address-space limit too small for the host BLAS's buffers, a MemoryError now
    // instead of a BLAS that retries for ever.
    ReserveHostBlasBuffers();
    Gmres(*built.A, b.data(), x.data(), settings, &report, built.M ? built.M.get() : p.M.get());
  }
  return ReportDict(report);
}

// Solves A*x = b into x (which holds the start). A is read in place: column-major (Fortran
// order) or row-major (C order), either with any leading dimension >= n; b and x are contiguous.
// Checks everything but A's values before choosing the device; those are checked on their way to
// the device, and a NaN or infinity ends the solve with x unchanged and nothing left on the
// device. Returns the report's figures as a dict.
template <class S>
nb::dict SolveDense(const MatrixOf<S>& A, const VectorOf<S>& b, OutVectorOf<S> x, const SolveOptions& o,
                    nb::handle step, nb::handle cycle, nb::handle psolve) {
  const std::int64_t n = static_cast<std::int64_t>(A.shape(0));
  CheckSquare(n, static_cast<std::int64_t>(A.shape(1)));
  // A single row's or column's stride is never used.
  const std::int64_t rowStride = n > 1 ? A.stride(0) : 1, colStride = n > 1 ? A.stride(1) : n;
  MatrixViewOf<S> view{A.data(), n, n, colStride, false};
  if (rowStride == 1 && colStride >= n) {
    view = MatrixViewOf<S>{A.data(), n, n, std::max<std::int64_t>(colStride, 1), false};
  } else if (colStride == 1 && rowStride >= n) {
    // A row-major A is A^T in column-major storage (for complex A too: the transpose, never the
    // conjugate transpose): used as it is, never converted.
    view = MatrixViewOf<S>{A.data(), n, n, rowStride, true};
  } else {
    throw nb::value_error("A must be stored in rows or in columns, each contiguous (C or Fortran order)");
  }
  Prepared<S> p = Prepare<S>(n, b, x, o, {step, cycle, psolve});
  if (o.precond != "auto" && !FindPreconditioner(o.precond)->Supports(MatrixStorage::Dense)) {
    throw nb::value_error(("precond=\"" + o.precond +
                           "\" needs a sparse matrix: A is dense (pass a SciPy sparse matrix, or use precond=\"jacobi\")")
                              .c_str());
  }
  // A's values are checked as they are uploaded, in blocks that the check leaves in cache for the
  // transfer: one read of A instead of two. A NaN or infinity is a ValueError naming its place.
  return Run<S>(b, x, p, o.device, [&view, &precond = o.precond, &p] {
    Built<S> built{std::make_unique<DenseOperatorOf<S>>(view, /*checkValues=*/true), nullptr};
    BuildPreconditioner<S>(built, precond, MatrixStorage::Dense, &view, nullptr, p.precondOptions);
    return built;
  });
}

// An index array of CSR as 32- or 64-bit integers: exactly one of the two pointers is set.
void IndexArray(const AnyVector& a, const char* name, const std::int32_t*& p32, const std::int64_t*& p64) {
  if (a.dtype() == nb::dtype<std::int32_t>()) {
    p32 = static_cast<const std::int32_t*>(a.data());
  } else if (a.dtype() == nb::dtype<std::int64_t>()) {
    p64 = static_cast<const std::int64_t*>(a.data());
  } else {
    throw nb::type_error((std::string("CSR ") + name + " must be int32 or int64").c_str());
  }
}

// Solves A*x = b for A in compressed sparse row form (rows x cols, zero-based): the entries of
// row i are data[k] in column indices[k] for k in indptr[i] .. indptr[i+1]-1. The three arrays are
// read in place; indptr and indices are each int32 or int64. The matrix is checked (CheckCsr)
// before the device is chosen.
template <class S>
nb::dict SolveCsr(std::int64_t rows, std::int64_t cols, const AnyVector& indptr, const AnyVector& indices,
                  const VectorOf<S>& data, const VectorOf<S>& b, OutVectorOf<S> x, const SolveOptions& o,
                  nb::handle step, nb::handle cycle, nb::handle psolve) {
  CheckSquare(rows, cols);
  const std::int64_t nnz = static_cast<std::int64_t>(data.shape(0));
  if (static_cast<std::int64_t>(indptr.shape(0)) != rows + 1 || static_cast<std::int64_t>(indices.shape(0)) != nnz) {
    throw nb::value_error(("CSR: " + std::to_string(rows) + " rows need " + std::to_string(rows + 1) +
                           " row pointers and as many column indices as values; there are " +
                           std::to_string(indptr.shape(0)) + " row pointers, " + std::to_string(indices.shape(0)) +
                           " column indices and " + std::to_string(nnz) + " values")
                              .c_str());
  }
  CsrViewOf<S> view;
  view.rows = rows;
  view.cols = cols;
  view.nnz = nnz;
  view.values = data.data();
  IndexArray(indptr, "indptr", view.rowPtr32, view.rowPtr64);
  IndexArray(indices, "indices", view.colInd32, view.colInd64);
  Prepared<S> p = Prepare<S>(rows, b, x, o, {step, cycle, psolve});
  return Run<S>(b, x, p, o.device, [&view, &precond = o.precond, &p] {
    // The operator's constructor throws std::invalid_argument (a ValueError) with CheckCsr's
    // message, before the preconditioner reads the arrays.
    Built<S> built{std::make_unique<CsrOperatorOf<S>>(view), nullptr};
    BuildPreconditioner<S>(built, precond, MatrixStorage::Sparse, nullptr, &view, p.precondOptions);
    return built;
  });
}

// Solves A*x = b for a matrix known only through `matvec`, called with the GIL held as
// matvec(x) with a fresh float64 array of n values (a copy: never a view of the solver's memory),
// returning A*x as n float64 values (1-D, contiguous: the Python half converts and checks the
// caller's answer). Its exceptions pass through unchanged; a non-finite value in its answer is a
// ValueError naming the row.
template <class S>
nb::dict SolveCallback(std::int64_t n, nb::handle matvec, const VectorOf<S>& b, OutVectorOf<S> x,
                       const SolveOptions& o, nb::handle step, nb::handle cycle, nb::handle psolve) {
  CheckSquare(n, n);
  if (!PyCallable_Check(matvec.ptr())) throw nb::type_error("matvec must be callable");
  Prepared<S> p = Prepare<S>(n, b, x, o, {step, cycle, psolve});
  if (o.precond != "none") {
    throw nb::value_error(("precond=\"" + o.precond +
                           "\" is built from A's entries, and a matrix-free A has none (pass M= instead)")
                              .c_str());
  }
  // Borrowed like the callbacks: the caller's argument keeps it alive.
  typename CallbackOperatorOf<S>::Matvec product = [matvec, n](const S* in, S* out) {
    HostCall<S>(matvec, "matvec", n, in, n, out);
  };
  return Run<S>(b, x, p, o.device, [n, &product] {
    return Built<S>{std::make_unique<CallbackOperatorOf<S>>(n, n, product), nullptr};
  });
}

}  // namespace

#ifdef GG_PYTHON_TEST_HOOKS
void AddTestHooks(nb::module_& m);  // test_hooks.cpp
#endif

}  // namespace gpugmres

NB_MODULE(_core, m) {
  using namespace gpugmres;
  m.doc() = "Compiled core of gpugmres: restarted GMRES on a CUDA device or the host device.";

  const nb::object deviceError = nb::exception<DeviceError>(m, "DeviceError", PyExc_RuntimeError);
  // Memory the device cannot give is a DeviceError and a MemoryError, as Python code expects.
  const nb::object bases = nb::steal(PyTuple_Pack(2, deviceError.ptr(), PyExc_MemoryError));
  const nb::object memoryError =
      nb::steal(PyErr_NewException("gpugmres._core.DeviceMemoryError", bases.ptr(), nullptr));
  m.attr("DeviceMemoryError") = memoryError;
  nb::register_exception_translator(
      [](const std::exception_ptr& p, void* type) {
        try {
          std::rethrow_exception(p);
        } catch (const gpugmres::DeviceMemoryError& e) {
          PyErr_SetString(static_cast<PyObject*>(type), e.what());
        } catch (const gpugmres::DeviceError& e) {
          // The sparse library's own allocations (descriptors) failing
          if (e.sparseStatus() != CUSPARSE_STATUS_ALLOC_FAILED) throw;
          PyErr_SetString(static_cast<PyObject*>(type), e.what());
        }
      },
      memoryError.ptr());
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const gpugmres::FloatingPointError& e) {
      PyErr_SetString(PyExc_FloatingPointError, e.what());
    }
  });

  nb::class_<SolveOptions>(m, "SolveOptions",
                           "The options of one solve, SciPy's keywords resolved by the Python half.")
      .def(nb::init<>())
      .def_rw("restart", &SolveOptions::restart, "Basis vectors per cycle, 1 .. n.")
      .def_rw("rtol", &SolveOptions::rtol, "Relative tolerance (>= 0).")
      .def_rw("atol", &SolveOptions::atol, "Absolute tolerance (>= 0, inf included; > 0 when rtol is 0).")
      .def_rw("max_cycles", &SolveOptions::maxCycles, "The most restart cycles (>= 1).")
      .def_rw("max_steps", &SolveOptions::maxSteps, "The most Arnoldi steps in all (0: no limit).")
      .def_rw("start_mb", &SolveOptions::startMb, "Start from x0 = M^-1 b.")
      .def_rw("settings", &SolveOptions::settings, "The solver's settings by key (\"ortho\": \"dcgs2\", \"mgs\" or \"cgs2\"), as text.")
      .def_rw("device", &SolveOptions::device, "\"auto\", \"host\" or \"cuda\".")
      .def_rw("precond", &SolveOptions::precond,
              "A name of preconditioners() or \"auto\" (the registry's rule), built from A's entries.")
      .def_rw("amg", &SolveOptions::amg, "precond \"amg\"'s options by key (amg_options()), as text.");

  m.def(
      "preconditioners",
      [] {
        std::vector<std::tuple<std::string, std::string, bool, bool>> table;
        for (const PreconditionerEntry& e : Preconditioners()) table.emplace_back(e.name, e.help, e.dense, e.sparse);
        return table;
      },
      "The preconditioners built from A's entries, by name: (name, help, dense A, sparse A) each.");

  m.def(
      "amg_options",
      [] {
        const AmgOptions defaults;
        std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> table;
        for (const AmgKey& k : kAmgKeys) table.emplace_back(k.key, k.kind, k.text(defaults), k.flag, k.help);
        return table;
      },
      "The options of precond=\"amg\" (amg={...}), by key: (key, type of the value (\"int\", \"float\" or "
      "\"str\"), default as text, gmres-solve's option, help) each.");

  // Each solve twice: in float64 (solve, solve_csr, solve_callback) and in complex128 (the same
  // names with _complex), every array and every function's values in that scalar.
  m.def("solve", &SolveDense<double>, "A"_a.noconvert(), "b"_a.noconvert(), "x"_a.noconvert(), "options"_a,
        "step_callback"_a.none(), "cycle_callback"_a.none(), "psolve"_a.none(),
        "Solves A x = b into x (float64; A in C or Fortran order, read in place; b and x contiguous) with the "
        "callbacks and M^-1 given (each None or callable); returns the report as a dict.");
  m.def("solve_complex", &SolveDense<Complex>, "A"_a.noconvert(), "b"_a.noconvert(), "x"_a.noconvert(),
        "options"_a, "step_callback"_a.none(), "cycle_callback"_a.none(), "psolve"_a.none(),
        "solve for complex128 A, b and x.");
  m.def("solve_csr", &SolveCsr<double>, "rows"_a, "cols"_a, "indptr"_a.noconvert(), "indices"_a.noconvert(),
        "data"_a.noconvert(), "b"_a.noconvert(), "x"_a.noconvert(), "options"_a, "step_callback"_a.none(),
        "cycle_callback"_a.none(), "psolve"_a.none(),
        "Solves A x = b into x for A in CSR form (indptr and indices int32 or int64, data float64, all "
        "contiguous and read in place); returns the report as a dict.");
  m.def("solve_csr_complex", &SolveCsr<Complex>, "rows"_a, "cols"_a, "indptr"_a.noconvert(),
        "indices"_a.noconvert(), "data"_a.noconvert(), "b"_a.noconvert(), "x"_a.noconvert(), "options"_a,
        "step_callback"_a.none(), "cycle_callback"_a.none(), "psolve"_a.none(),
        "solve_csr for complex128 data, b and x.");
  m.def("solve_callback", &SolveCallback<double>, "n"_a, "matvec"_a, "b"_a.noconvert(), "x"_a.noconvert(),
        "options"_a, "step_callback"_a.none(), "cycle_callback"_a.none(), "psolve"_a.none(),
        "Solves A x = b into x for A given by matvec(x) -> A x (n float64 values, called with a fresh array); "
        "returns the report as a dict.");
  m.def("solve_callback_complex", &SolveCallback<Complex>, "n"_a, "matvec"_a, "b"_a.noconvert(),
        "x"_a.noconvert(), "options"_a, "step_callback"_a.none(), "cycle_callback"_a.none(), "psolve"_a.none(),
        "solve_callback for complex128 b and x (matvec and psolve called with complex128 arrays).");

  m.def(
      "device_info",
      [] {
        nb::gil_scoped_release release;
        return DeviceDescription();
      },
      "The device in use and why, choosing automatically when nothing was chosen yet.");

#ifdef GG_PYTHON_TEST_HOOKS
  nb::module_ testing = m.def_submodule("_testing", "The host device's testing hooks (the test build only).");
  AddTestHooks(testing);
#endif
}
