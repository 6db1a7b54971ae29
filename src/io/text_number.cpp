#include "io/text_number.h"

#include <charconv>
#include <cstddef>
#include <system_error>

namespace gpugmres::io {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// strtod's spellings of infinity and NaN: inf, infinity, nan, nan(chars).
bool IsNonFiniteWord(std::string_view t) {
  if (EqualsNoCase(t, "inf") || EqualsNoCase(t, "infinity") || EqualsNoCase(t, "nan")) return true;
  if (t.size() >= 5 && EqualsNoCase(t.substr(0, 4), "nan(") && t.back() == ')') {
    for (char c : t.substr(4, t.size() - 5)) {
      if (!(IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'z') || c == '_')) return false;
    }
    return true;
  }
  return false;
}

// Whether an out-of-range mantissa/exponent (already known to parse) is too small rather than
// too large: the power of the base at its leading nonzero digit, plus its exponent, is negative.
bool IsUnderflow(std::string_view t, bool hex) {
  const char expMark = hex ? 'p' : 'e';
  std::int64_t lead = 0;  // power of the leading nonzero digit, in digits
  bool seenNonZero = false, afterPoint = false;
  std::int64_t intDigits = 0, zerosAfterPoint = 0;
  std::size_t i = 0;
  for (; i < t.size() && Lower(t[i]) != expMark; ++i) {
    const char c = t[i];
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    if (!seenNonZero && c == '0') {
      if (afterPoint) ++zerosAfterPoint;
      continue;
    }
    if (!seenNonZero) seenNonZero = true;
    if (!afterPoint) ++intDigits;
  }
  if (!seenNonZero) return true;  // a zero mantissa never overflows
  lead = intDigits > 0 ? intDigits - 1 : -(zerosAfterPoint + 1);
  if (hex) lead *= 4;
  std::int64_t exponent = 0;
  if (i < t.size()) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (t[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent < 0;
}

}  // namespace

NumberError ParseReal(std::string_view token, double& value) {
  std::string_view t = token;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return NumberError::Syntax;
  if (IsNonFiniteWord(t)) return NumberError::NotFinite;
  bool hex = false;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    hex = true;
    t.remove_prefix(2);
    if (t.empty() || !(IsHexDigit(t[0]) || t[0] == '.')) return NumberError::Syntax;
  } else if (!(IsDigit(t[0]) || t[0] == '.')) {
    return NumberError::Syntax;
  }
  double parsed = 0.0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::invalid_argument || ptr != t.data() + t.size()) return NumberError::Syntax;
  if (ec == std::errc::result_out_of_range) {
    if (!IsUnderflow(t, hex)) return NumberError::Overflow;
    parsed = 0.0;
  }
  value = negative ? -parsed : parsed;
  return NumberError::None;
}

NumberError ParseInteger(std::string_view token, std::int64_t& value) {
  std::string_view t = token;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  const std::size_t digitsAt = !t.empty() && t[0] == '-' ? 1 : 0;
  if (t.size() <= digitsAt) return NumberError::Syntax;
  for (std::size_t i = digitsAt; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return NumberError::Syntax;
  }
  std::int64_t parsed = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
  if (ec == std::errc::result_out_of_range) return NumberError::Overflow;
  if (ec != std::errc() || ptr != t.data() + t.size()) return NumberError::Syntax;
  value = parsed;
  return NumberError::None;
}

const char* NumberErrorText(NumberError error) {
  switch (error) {
    case NumberError::None: return "is a number";
    case NumberError::Syntax: return "is not a number";
    case NumberError::NotFinite: return "is NaN or infinite; only finite values are accepted";
    case NumberError::Overflow: return "is out of range";
  }
  return "is not a number";
}

}  // namespace gpugmres::io
