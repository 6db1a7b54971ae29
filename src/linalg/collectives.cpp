#include "linalg/collectives.h"

#include <cmath>
#include <stdexcept>

#include "linalg/fp_error.h"

namespace gpugmres {

void Collectives::Own(double value, const char* where) {
  if (part_ == nullptr || pending_ || std::isfinite(value)) return;
  try {
    CheckedFinite(value, where);
  } catch (const FloatingPointError& e) {
    Fail(e);
  }
}

int Collectives::Code() const {
  if (!pending_) return 0;
  try {
    std::rethrow_exception(pending_);
  } catch (const std::invalid_argument&) {
    return kFailureInput;
  } catch (...) {
    return kFailureDevice;
  }
}

void Collectives::After(CollectiveStatus status) {
  if (!status.failed()) return;
  if (pending_) std::rethrow_exception(pending_);
  throw PeerFailure(status.failedRank, status.code);
}

}  // namespace gpugmres
