// Pieces the Matrix Market, .npy and CSR readers share: the format, the row range and the block
// allocation (reader_common.cpp, which also defines matrix_types.h's FormatName and
// PhysicalMemoryBytes).
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <istream>
#include <type_traits>
#include <string>
#include <vector>

#include "io/matrix_types.h"

namespace gpugmres::io {

// The format of the stream's content, the stream rewound to its beginning: Matrix Market when it
// begins with the banner in any case, .npy when with the magic; an IoError naming `name` otherwise.
Format DetectFormat(std::istream& in, const std::string& name);

// rowEnd with -1 resolved to info.rows; std::invalid_argument unless 0 <= rowBegin <= rowEnd <= rows.
std::int64_t ResolveRowEnd(const MatrixInfo& info, std::int64_t rowBegin, std::int64_t rowEnd);

// A zeroed rows x info.cols block of T (double or Complex), or an IoError at `where` (of info.name)
// when it would take more than the limit allows, a ReadMemoryError when it cannot be allocated.
// Nothing is allocated before the check.
template <class T>
std::vector<T> AllocateBlock(const MatrixInfo& info, std::int64_t rows, const ReadLimits& limits,
                             const std::string& where);

// A reader of real values given a complex file: an IoError at `where` saying so.
[[noreturn]] void RefuseComplex(const MatrixInfo& info, const std::string& where);

// Values of either scalar, as the readers treat them.
template <class T>
constexpr bool kIsComplex = std::is_same_v<T, Complex>;

inline bool IsFinite(double v) { return std::isfinite(v); }
inline bool IsFinite(const Complex& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

// The value at (j, i) of a matrix stored by one triangle, from the value at (i, j): itself
// (symmetric), its negative (skew-symmetric) or its conjugate (hermitian).
template <class T>
T MirrorValue(const T& v, bool skew, bool hermitian) {
  if (skew) return -v;
  if constexpr (kIsComplex<T>) {
    if (hermitian) return std::conj(v);
  }
  return v;
}

// A value of T from its real and imaginary parts (the imaginary one ignored for double).
template <class T>
T MakeValue(double re, double im) {
  if constexpr (kIsComplex<T>) {
    return T(re, im);
  } else {
    (void)im;
    return re;
  }
}

// Saturating unsigned arithmetic for byte counts.
inline std::uint64_t Add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t Mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}
inline std::uint64_t NonNegative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

}  // namespace gpugmres::io
