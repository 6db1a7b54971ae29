// The CSR reader behind ReadCsr (matrix_io.h), with the knobs of its coordinate reading that the
// tests turn to reach every path on small files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "io/matrix_io.h"

namespace gpugmres::io {

struct CsrReadTuning {
  std::size_t blockBytes = std::size_t{1} << 19;     // text read at a time (grown for a longer line)
  std::size_t threadMinBytes = std::size_t{1} << 20;  // a block at least this long is split between threads
  int threads = 2;                                    // 1 or 2
};

// ReadCsr of the stream (any format), with the given tuning.
CsrBlock ReadCsrTuned(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                      const ReadLimits& limits, const CsrOptions& options, const CsrReadTuning& tuning);

// ReadRowCounts of the stream, with the given tuning.
std::vector<std::int64_t> ReadRowCountsTuned(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                             std::int64_t rowEnd, const CsrReadTuning& tuning);

}  // namespace gpugmres::io
