// Numbers in text files, read the same way in every locale.
#pragma once

#include <cstdint>
#include <string_view>

namespace gpugmres::io {

enum class NumberError {
  None,
  Syntax,     // not a number of the expected kind, or text after it
  NotFinite,  // nan or inf (reals)
  Overflow,   // beyond the double range (reals) or beyond int64 (integers)
};

// A real as C's strtod reads it: optional sign; decimal digits with an optional point and
// exponent, or 0x hexadecimal digits with an optional p exponent. A magnitude below the smallest
// subnormal reads as a zero of the same sign, as strtod gives it. The whole token must be the number.
NumberError ParseReal(std::string_view token, double& value);

// An integer: an optional sign and decimal digits, nothing else.
NumberError ParseInteger(std::string_view token, std::int64_t& value);

// What a NumberError means, for a message ("is not a number", ...).
const char* NumberErrorText(NumberError error);

}  // namespace gpugmres::io
