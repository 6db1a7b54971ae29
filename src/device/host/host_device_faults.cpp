// The host device's testing hooks (host_device_faults.h): the capacity of its memory and the
// injected failure of a chosen call, which every entry point checks as it is entered. Built into a
// library of their own (host_device_faults), linked by the tests, the fuzzers and the Python
// module's test build only.
#include "device/host/host_device_faults.h"

#include <stdexcept>

#include "device/host/host_device_internal.h"

namespace gpugmres::hostdev {

void SetCapacity(std::size_t bytes) { S().capacity = bytes; }

void PinHostMemory(std::size_t available, std::size_t total) {
  S().pinnedAvailable = available;
  S().pinnedTotal = total;
}

void FailCall(Entry e, std::uint64_t nth, int code) {
  if (static_cast<std::size_t>(e) >= kEntryCount) throw std::invalid_argument("FailCall: no such entry");
  if (nth == 0) throw std::invalid_argument("FailCall: calls count from 1");
  if (code == 0) throw std::invalid_argument("FailCall: a failure needs a non-zero code");
  State& s = S();
  s.faultArmed = true;
  s.faultEntry = e;
  s.faultRemaining = nth;
  s.faultCode = code;
}

void ClearFault() { S().faultArmed = false; }

}  // namespace gpugmres::hostdev
