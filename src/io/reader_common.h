// Pieces the Matrix Market, .npy and CSR readers share: the format, the row range and the block allocation.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "io/matrix_io.h"

namespace gpugmres::io {

// The format of the stream's content, the stream rewound to its beginning: Matrix Market when it
// begins with the banner in any case, .npy when with the magic; an IoError naming `name` otherwise.
Format DetectFormat(std::istream& in, const std::string& name);

// rowEnd with -1 resolved to info.rows; std::invalid_argument unless 0 <= rowBegin <= rowEnd <= rows.
std::int64_t ResolveRowEnd(const MatrixInfo& info, std::int64_t rowBegin, std::int64_t rowEnd);

// A zeroed rows x info.cols block, or an IoError at `where` (of info.name) when it would take more
// than the limit allows, a ReadMemoryError when it cannot be allocated. Nothing is allocated before
// the check.
std::vector<double> AllocateBlock(const MatrixInfo& info, std::int64_t rows, const ReadLimits& limits,
                                  const std::string& where);

}  // namespace gpugmres::io
