// The host device's testing hooks for the Python tests, as the submodule gpugmres._core._testing:
// the live device memory and an injected failure of a chosen call. Compiled into the module only
// when CMake's GG_PYTHON_TEST_HOOKS is on (scripts/test's build of the module); the shipped
// module has none of this.
//
// Like the solves, each hook releases the GIL before it takes the device layer's lock.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "device/device.h"
#include "device/host/host_device_faults.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace gpugmres {
namespace {

hostdev::Entry EntryFromName(const std::string& name) {
  for (int e = 0; e < static_cast<int>(hostdev::Entry::Count_); ++e) {
    if (name == hostdev::EntryName(static_cast<hostdev::Entry>(e))) return static_cast<hostdev::Entry>(e);
  }
  throw nb::value_error(("unknown host device entry point \"" + name + "\"").c_str());
}

}  // namespace

void AddTestHooks(nb::module_& m) {
  m.def(
      "live_bytes",
      [] {
        nb::gil_scoped_release release;
        DeviceLock lock(DeviceMutex());
        return hostdev::LiveBytes();
      },
      "Bytes the host device holds now.");
  m.def(
      "fail_call",
      [](const std::string& entry, std::uint64_t nth, int code) {
        const hostdev::Entry e = EntryFromName(entry);
        nb::gil_scoped_release release;
        DeviceLock lock(DeviceMutex());
        hostdev::FailCall(e, nth, code);
      },
      "entry"_a, "nth"_a, "code"_a, "Makes the nth call of a host device entry point fail with the given status.");
  m.def(
      "clear_fault",
      [] {
        nb::gil_scoped_release release;
        DeviceLock lock(DeviceMutex());
        hostdev::ClearFault();
      },
      "Removes an injected host device fault.");
}

}  // namespace gpugmres
