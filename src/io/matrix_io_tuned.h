// ReadCsr and ReadRowCounts of a stream (any format) with the coordinate reader's knobs turned
// (csr_read.h): for the tests, the fuzzers and the read benchmark, which cut the text into blocks
// of a few bytes and run one thread or two to reach every path. Defined beside ReadCsr in
// matrix_io.cpp; not installed.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "io/csr_read.h"
#include "io/matrix_types.h"

namespace gpugmres::io {

CsrBlock ReadCsrTuned(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                      const ReadLimits& limits, const CsrOptions& options, const CsrReadTuning& tuning);

ComplexCsrBlock ReadComplexCsrTuned(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                    std::int64_t rowEnd, const ReadLimits& limits, const CsrOptions& options,
                                    const CsrReadTuning& tuning);

std::vector<std::int64_t> ReadRowCountsTuned(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                             std::int64_t rowEnd, const CsrReadTuning& tuning);

}  // namespace gpugmres::io
