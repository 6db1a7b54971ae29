// The compiled half of the gpugmres package: one solve entry over gpugmres::Gmres, the device
// description, and testing hooks for the host device. The Python half (gpugmres/__init__.py)
// turns array-likes into the arrays taken here and builds the report object.
//
// The GIL is released for everything that touches the device layer: a solve, the device choice,
// the description and the hooks. The device layer's own lock (DeviceMutex) serialises them, and
// no code here takes that lock while holding the GIL, so the two locks cannot deadlock.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "device.h"
#include "device_error.h"
#include "fp_error.h"
#include "gmres.h"
#include "host_device.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace gpugmres {
namespace {

using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OutVector = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The first non-finite value of a column-major matrix, as a message, or "" when all are finite.
std::string FirstNonFinite(const MatrixView& A, const char* name) {
  for (std::int64_t j = 0; j < A.cols; ++j) {
    const double* column = A.data + j * A.ld;
    for (std::int64_t i = 0; i < A.rows; ++i) {
      if (!std::isfinite(column[i])) {
        return std::string(name) + " contains " + (std::isnan(column[i]) ? "NaN" : "an infinity") + " at (" +
               std::to_string(i) + ", " + std::to_string(j) + ")";
      }
    }
  }
  return "";
}

std::string FirstNonFinite(const double* v, std::int64_t n, const char* name) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) {
      return std::string(name) + " contains " + (std::isnan(v[i]) ? "NaN" : "an infinity") + " at index " +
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
  d["restart"] = r.restart;
  d["ortho"] = OrthogonalizationName(r.ortho);
  d["launches"] = r.budget.launches;
  d["round_trips"] = r.budget.roundTrips;
  d["uploads"] = r.budget.uploads;
  d["downloads"] = r.budget.downloads;
  d["bytes_up"] = r.budget.bytesUp;
  d["bytes_down"] = r.budget.bytesDown;
  return d;
}

// Solves A*x = b into x (which holds the start). A is column-major with a unit row stride; b and
// x are contiguous. Checks everything before choosing the device, so a rejected call has no side
// effect. Returns the report's figures as a dict.
nb::dict Solve(const Matrix& A, const Vector& b, OutVector x, std::optional<std::int64_t> restart, double rtol,
               std::int64_t maxiter, const std::string& ortho, const std::string& device, nb::object callback) {
  const std::int64_t n = static_cast<std::int64_t>(A.shape(0));
  if (n == 0 || static_cast<std::int64_t>(A.shape(1)) != n) {
    throw nb::value_error(("A must be a non-empty square matrix, not " + std::to_string(A.shape(0)) + " x " +
                           std::to_string(A.shape(1)))
                              .c_str());
  }
  if (static_cast<std::int64_t>(b.shape(0)) != n || static_cast<std::int64_t>(x.shape(0)) != n) {
    throw nb::value_error(("b and x0 must hold n = " + std::to_string(n) + " values; b has " +
                           std::to_string(b.shape(0)) + ", x0 has " + std::to_string(x.shape(0)))
                              .c_str());
  }
  // Column-major with any leading dimension >= n; a single column's stride is never used.
  const std::int64_t ld = n > 1 ? A.stride(1) : 1;
  if ((n > 1 && A.stride(0) != 1) || ld < n) {
    throw nb::value_error("A must be stored column-major (Fortran order) with a unit row stride");
  }
  if (maxiter < 1 || maxiter > std::numeric_limits<int>::max()) {
    throw nb::value_error(("maxiter: must lie in 1 .. " + std::to_string(std::numeric_limits<int>::max()) +
                           ", not " + std::to_string(maxiter))
                              .c_str());
  }
  if (!callback.is_none() && !PyCallable_Check(callback.ptr())) throw nb::type_error("callback must be callable");

  const DeviceChoice choice = ParseDeviceChoice(device);
  GmresSettings settings;
  settings.restart = restart;
  settings.tolerance = rtol;
  settings.maxCycles = static_cast<int>(maxiter);
  settings.ortho = ParseOrthogonalization(ortho);
  CheckSettings(settings, n);
  if (!callback.is_none()) {
    // A borrowed handle: the caller's argument keeps it alive, and copying the function (the
    // solver may) must not touch reference counts without the GIL.
    const nb::handle fn = callback;
    settings.monitor = [fn](const GmresProgress& p) {
      nb::gil_scoped_acquire gil;
      fn(p.estimate);
    };
  }

  const MatrixView view{A.data(), n, n, ld};
  GmresReport report;
  {
    nb::gil_scoped_release release;
    for (const std::string& bad : {FirstNonFinite(view, "A"), FirstNonFinite(b.data(), n, "b"),
                                   FirstNonFinite(x.data(), n, "x0")}) {
      if (!bad.empty()) throw nb::value_error(bad.c_str());
    }
    Select(choice, device);
    Gmres(view, b.data(), x.data(), settings, &report);
  }
  return ReportDict(report);
}

hostdev::Entry EntryFromName(const std::string& name) {
  for (int e = 0; e < static_cast<int>(hostdev::Entry::Count_); ++e) {
    if (name == hostdev::EntryName(static_cast<hostdev::Entry>(e))) return static_cast<hostdev::Entry>(e);
  }
  throw nb::value_error(("unknown host device entry point \"" + name + "\"").c_str());
}

}  // namespace
}  // namespace gpugmres

NB_MODULE(_core, m) {
  using namespace gpugmres;
  m.doc() = "Compiled core of gpugmres: restarted GMRES on a cuBLAS device or the host device.";

  nb::exception<DeviceError>(m, "DeviceError", PyExc_RuntimeError);
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const gpugmres::FloatingPointError& e) {
      PyErr_SetString(PyExc_FloatingPointError, e.what());
    }
  });

  m.def("solve", &Solve, "A"_a.noconvert(), "b"_a.noconvert(), "x"_a.noconvert(), "restart"_a.none(), "rtol"_a,
        "maxiter"_a, "ortho"_a, "device"_a, "callback"_a.none(),
        "Solves A x = b into x (float64, A column-major, b and x contiguous); returns the report as a dict.");

  m.def(
      "device_info",
      [] {
        nb::gil_scoped_release release;
        return DeviceDescription();
      },
      "The device in use and why, choosing automatically when nothing was chosen yet.");

  m.def(
      "_host_live_bytes",
      [] {
        nb::gil_scoped_release release;
        DeviceLock lock(DeviceMutex());
        return hostdev::LiveBytes();
      },
      "Bytes the host device holds now (testing hook).");
  m.def(
      "_host_fail_call",
      [](const std::string& entry, std::uint64_t nth, int code) {
        const hostdev::Entry e = EntryFromName(entry);
        nb::gil_scoped_release release;
        DeviceLock lock(DeviceMutex());
        hostdev::FailCall(e, nth, code);
      },
      "entry"_a, "nth"_a, "code"_a,
      "Makes the nth call of a host device entry point fail with the given status (testing hook).");
  m.def(
      "_host_clear_fault",
      [] {
        nb::gil_scoped_release release;
        DeviceLock lock(DeviceMutex());
        hostdev::ClearFault();
      },
      "Removes an injected host device fault (testing hook).");
}
