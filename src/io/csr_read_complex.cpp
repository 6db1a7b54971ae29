// Matrix Market coordinate files read straight into CSR with complex values (csr_reading.h), in a
// unit of their own.
#include "io/csr_reading.h"

namespace gpugmres::io {

template CsrBlockOf<Complex> ReadCoordinate<Complex>(std::istream&, const MmHeader&, std::int64_t, std::int64_t,
                                                     std::int64_t, const ReadLimits&, const CsrOptions&,
                                                     const CsrReadTuning&);

}  // namespace gpugmres::io
