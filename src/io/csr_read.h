// Matrix Market coordinate files read straight into CSR: the reader behind ReadCsr and
// ReadRowCounts (matrix_io.h) for coordinate files, with the knobs of its reading that the tests
// turn to reach every path on small files. The facade reads the header, resolves the rows and
// checks the columns first; array files and .npy reach CSR through the dense reader there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <vector>

#include "io/matrix_market.h"
#include "io/matrix_types.h"

namespace gpugmres::io {

struct CsrReadTuning {
  std::size_t blockBytes = std::size_t{1} << 19;     // text read at a time (grown for a longer line)
  std::size_t threadMinBytes = std::size_t{1} << 20;  // a block at least this long is split between threads
  int threads = 2;                                    // 1 or 2
};

// Rows [rowBegin, rowEnd) (0 <= rowBegin <= rowEnd <= rows, checked by the caller) of the
// coordinate file whose header `h` takes the first `headerBytes` bytes of `in`, as ReadCsr reads
// them: its refusals at the size line, then the two passes over the text.
// T is double (for a real file) or Complex (any file, a real one promoted).
template <class T>
CsrBlockOf<T> ReadCoordinate(std::istream& in, const MmHeader& h, std::int64_t headerBytes, std::int64_t rowBegin,
                             std::int64_t rowEnd, const ReadLimits& limits, const CsrOptions& options,
                             const CsrReadTuning& tuning);

// The entries of each of those rows, as ReadRowCounts counts them.
std::vector<std::int64_t> CountCoordinate(std::istream& in, const MmHeader& h, std::int64_t headerBytes,
                                          std::int64_t rowBegin, std::int64_t rowEnd, const CsrReadTuning& tuning);

// The bytes a ReadCoordinate of `rows` rows of this file needs at most, from info.storedEntries
// (doubled for symmetric storage) and the size of its values (16 bytes complex), with the default
// tuning (CsrReadBytes).
std::uint64_t CoordinateCsrBytes(const MatrixInfo& info, std::int64_t rows);

}  // namespace gpugmres::io
