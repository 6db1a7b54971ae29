// Fuzzes ValueText with any 64-bit pattern and both decimal separators.
//
// Checked for every value:
// - zeros, infinities and NaN give "0", "INF" / "-INF" and "NAN";
// - any other text matches the grammar: [-] digits [sep digits] in fixed notation for
//   0.0001 <= |v| < 1E15 after rounding, [-] d [sep digits] E [-] digits otherwise, without a
//   "+", without leading zeros in the exponent and without trailing zeros in the fraction;
// - at most 15 significant digits;
// - strtod of the text (separator replaced by '.') is within 0.5005 units in the 15th
//   significant digit of the value plus one unit in the last place of a double;
// - the digits are those of the exact decimal expansion of the value rounded at the 15th digit
//   with a 16th-to-18th digit group of 500 or more (after rounding the expansion to 18 digits)
//   rounding up: the tail beyond the 15th digit rounds up exactly when it is at least 0.4995
//   units; an exact tie at 0.4995 may go either way;
// - -v gives the text of v with a leading "-"; the separator is the only difference between
//   the texts for '.' and ','.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "app/value_text.h"

namespace {

[[noreturn]] void Fail(double v, const std::string& text, const char* what) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  std::fprintf(stderr, "ValueText(%.17g = 0x%016llx) = \"%s\": %s\n", v, static_cast<unsigned long long>(bits),
               text.c_str(), what);
  std::abort();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text split into its parts; false when it breaks the grammar.
struct Parsed {
  bool negative = false;
  std::string digits;  // significant digits, leading and trailing zeros removed
  int E = 0;           // the value reads 0.digits x 10^E
  bool scientific = false;
};

bool Parse(const std::string& s, char sep, Parsed& p) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    p.negative = true;
    ++i;
  }
  const std::size_t intStart = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  const std::string intPart = s.substr(intStart, i - intStart);
  if (intPart.empty()) return false;
  std::string frac;
  if (i < s.size() && s[i] == sep) {
    ++i;
    const std::size_t fracStart = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    frac = s.substr(fracStart, i - fracStart);
    if (frac.empty() || frac.back() == '0') return false;  // no empty or zero-padded fraction
  }
  if (i < s.size() && s[i] == 'E') {
    ++i;
    p.scientific = true;
    if (intPart.size() != 1 || intPart[0] == '0') return false;  // d1 is one non-zero digit
    bool negExp = false;
    if (i < s.size() && s[i] == '-') {
      negExp = true;
      ++i;
    }
    const std::size_t expStart = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    const std::string expText = s.substr(expStart, i - expStart);
    if (expText.empty() || expText[0] == '0' || expText.size() > 4 || i != s.size()) return false;
    const int x = (negExp ? -1 : 1) * std::atoi(expText.c_str());
    if (x >= -4 && x <= 14) return false;  // that range is written in fixed notation
    p.E = x + 1;
    p.digits = intPart + frac;
  } else {
    if (i != s.size()) return false;
    if (intPart != "0") {
      if (intPart[0] == '0' || intPart.size() > 15) return false;
      p.E = static_cast<int>(intPart.size());
      p.digits = intPart + frac;
    } else {
      if (frac.empty()) return false;  // "0" is for zeros only
      const std::size_t zeros = frac.find_first_not_of('0');
      if (zeros > 3) return false;  // below 0.0001 the notation is scientific
      p.E = -static_cast<int>(zeros);
      p.digits = frac.substr(zeros);
    }
  }
  while (!p.digits.empty() && p.digits.back() == '0') p.digits.pop_back();
  return !p.digits.empty() && p.digits[0] != '0';
}

// The exact decimal expansion of a finite non-zero magnitude: all its significant digits and
// the exponent E with magnitude = 0.digits x 10^E. A double has at most 767 significant digits.
void ExactExpansion(double magnitude, std::string& digits, int& E) {
  static char buf[1024];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 780);
  const std::string text(buf, res.ptr);
  const std::size_t e = text.find('e');
  digits.clear();
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  E = std::atoi(text.c_str() + e + 1) + 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Compares the tail of an expansion (the digits after the 15th) with 0.4995 units of the 15th
// digit: -1 below, 0 equal, 1 above.
int CompareTail(const std::string& tail) {
  static const std::string kHalf = "4995";
  for (std::size_t i = 0; i < std::max(tail.size(), kHalf.size()); ++i) {
    const char a = i < tail.size() ? tail[i] : '0';
    const char b = i < kHalf.size() ? kHalf[i] : '0';
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// The 15-digit rounding of an expansion, trailing zeros removed; E takes the carry.
void Round15(const std::string& expansion, bool up, std::string& digits, int& E) {
  digits = expansion.substr(0, 15);
  digits.append(15 - digits.size(), '0');
  if (up) {
    int i = 14;
    while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') digits[static_cast<std::size_t>(i--)] = '0';
    if (i >= 0) {
      ++digits[static_cast<std::size_t>(i)];
    } else {
      digits.insert(digits.begin(), '1');
      digits.pop_back();
      ++E;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

void Check(double v, char sep) {
  const std::string text = gpugmres::ValueText(v, sep);
  if (std::isnan(v)) {
    if (text != "NAN") Fail(v, text, "NaN must be NAN");
    return;
  }
  if (std::isinf(v)) {
    if (text != (v < 0 ? "-INF" : "INF")) Fail(v, text, "an infinity must be INF or -INF");
    return;
  }
  if (v == 0.0) {
    if (text != "0") Fail(v, text, "a zero must be 0");
    return;
  }

  Parsed p;
  if (!Parse(text, sep, p)) Fail(v, text, "breaks the grammar");
  if (p.negative != std::signbit(v)) Fail(v, text, "wrong sign");
  if (p.digits.size() > 15) Fail(v, text, "more than 15 significant digits");

  // The digits against the exact expansion.
  std::string exact;
  int exactE = 0;
  ExactExpansion(std::fabs(v), exact, exactE);
  const int cmp = CompareTail(exact.size() > 15 ? exact.substr(15) : std::string());
  std::string down, up;
  int downE = exactE, upE = exactE;
  Round15(exact, false, down, downE);
  Round15(exact, true, up, upE);
  const bool isDown = p.digits == down && p.E == downE;
  const bool isUp = p.digits == up && p.E == upE;
  if (cmp < 0 && !isDown) Fail(v, text, "digits differ from the expansion rounded down at the 15th digit");
  if (cmp > 0 && !isUp) Fail(v, text, "digits differ from the expansion rounded up at the 15th digit");
  if (cmp == 0 && !isDown && !isUp) Fail(v, text, "digits are neither rounding of the expansion");

  // Reading back.
  std::string c = text;
  for (char& ch : c) {
    if (ch == sep) ch = '.';
  }
  errno = 0;
  const double r = std::strtod(c.c_str(), nullptr);
  long double back = r;
  if (std::isinf(r)) back = std::strtold(c.c_str(), nullptr);  // rounded past the largest double
  const double a = std::fabs(v);
  const long double ulp =
      a == std::numeric_limits<double>::max() ? a - std::nextafter(a, 0.0) : std::nextafter(a, INFINITY) - a;
  const long double tol = 0.5005L * std::pow(10.0L, exactE - 15) + ulp;
  if (std::fabs(back - static_cast<long double>(v)) > tol) Fail(v, text, "reads back too far from the value");

  // Symmetry in the sign.
  const std::string neg = gpugmres::ValueText(-v, sep);
  if (std::signbit(v) ? ("-" + neg != text) : (neg != "-" + text)) Fail(v, text, "-v is not the text with a sign");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, data, std::min(size, sizeof bits));
  double v;
  std::memcpy(&v, &bits, sizeof v);
  Check(v, '.');
  Check(v, ',');
  std::string dot = gpugmres::ValueText(v, '.');
  for (char& ch : dot) {
    if (ch == '.') ch = ',';
  }
  if (dot != gpugmres::ValueText(v, ',')) Fail(v, gpugmres::ValueText(v, ','), "the separator is not the only difference");
  return 0;
}
