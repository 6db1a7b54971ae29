// Pieces the Matrix Market, .npy and CSR readers share: the format, the row range and the block
// allocation (reader_common.cpp, which also defines matrix_types.h's FormatName and
// PhysicalMemoryBytes).
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "io/matrix_types.h"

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

// Saturating unsigned arithmetic for byte counts.
inline std::uint64_t Add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t Mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}
inline std::uint64_t NonNegative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

}  // namespace gpugmres::io
