#include "mpi/outcome.h"

#include <stdexcept>
#include <string>

namespace gpugmres {

int AgreeOnOutcome(MpiPartition& partition, std::exception_ptr error, std::ostream& out) {
  int code = 0;  // this rank's own failure
  int peerCode = 0;
  std::string message;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const PeerFailure& e) {
      peerCode = e.code() != 0 ? e.code() : kFailureDevice;
      message = e.what();
    } catch (const std::invalid_argument& e) {
      code = kFailureInput;
      message = e.what();
    } catch (const std::exception& e) {
      code = kFailureDevice;
      message = e.what();
    } catch (...) {
      code = kFailureDevice;
      message = "unknown exception";
    }
  }
  const CollectiveStatus st = partition.Sum(nullptr, 0, code);
  if (st.failed()) {
    if (st.failedRank == partition.Rank()) out << "rank " << st.failedRank << ": " << message << '\n' << std::flush;
    return st.code;
  }
  // A PeerFailure with no rank owning an error means the failing rank did not pass its error on
  // (a program that swallowed it): say what is known rather than end silently.
  if (peerCode != 0) out << "rank " << partition.Rank() << ": " << message << '\n' << std::flush;
  return peerCode;
}

}  // namespace gpugmres
