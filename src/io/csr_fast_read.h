// Inside the CSR reader: its fast passes over a coordinate file's text (csr_fast_read.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <vector>

#include "io/csr_assembly.h"

namespace gpugmres::io::csr_detail {

// Both passes over the text [textBegin, textEnd) (textEnd -1: unknown, to the end of the stream).
// False when the exact pass must decide: a line at fault, entries other than declared, a sum
// that overflows, a stream that fails.
bool FastRead(std::istream& in, std::int64_t textBegin, std::int64_t textEnd, const Target& t,
              const CsrOptions& options, const CsrReadTuning& tuning, CsrBlock& csr,
              const std::function<void(std::int64_t)>& counted);

// The counts of the rows of the block from the first pass alone, or nothing when the exact pass
// must decide (as in FastRead).
std::optional<std::vector<std::int64_t>> FastCount(std::istream& in, std::int64_t textBegin, std::int64_t textEnd,
                                                   const Target& t, const CsrReadTuning& tuning);

}  // namespace gpugmres::io::csr_detail
