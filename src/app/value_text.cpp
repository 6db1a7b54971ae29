#include "app/value_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace gpugmres {

namespace {

constexpr int kExpansionDigits = 18;  // the decimal expansion the rounding starts from
constexpr int kDigits = 15;           // significant digits written

// The magnitude as 0.d1d2...dk x 10^E with d1 != 0, k <= 15, dk != 0.
struct Rounded {
  std::string digits;
  int E = 0;
};

Rounded RoundTo15(double magnitude) {
  // "d.ddddddddddddddddde-XX": 18 significant digits, correctly rounded, locale-independent.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific,
                                 kExpansionDigits - 1);
  const std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t ePos = text.find('e');

  std::string expansion;
  expansion.reserve(kExpansionDigits);
  for (std::size_t i = 0; i < ePos; ++i) {
    if (text[i] != '.') expansion.push_back(text[i]);
  }
  int exponent10 = 0;  // value = d1.d2d3... x 10^exponent10
  std::string_view expText = text.substr(ePos + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent10);

  Rounded r;
  r.digits = expansion.substr(0, kDigits);
  r.E = exponent10 + 1;
  if (expansion[kDigits] >= '5') {
    // Round up, carrying to the left; a carry out of d1 makes 10...0, one more decimal place.
    int i = kDigits - 1;
    while (i >= 0 && r.digits[static_cast<std::size_t>(i)] == '9') {
      r.digits[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    if (i >= 0) {
      ++r.digits[static_cast<std::size_t>(i)];
    } else {
      r.digits.insert(r.digits.begin(), '1');
      r.digits.pop_back();
      ++r.E;
    }
  }
  while (r.digits.size() > 1 && r.digits.back() == '0') r.digits.pop_back();
  return r;
}

}  // namespace

std::string ValueText(double v, char decimalSeparator) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (v == 0.0) return "0";

  const Rounded r = RoundTo15(std::fabs(v));
  const int k = static_cast<int>(r.digits.size());
  const int E = r.E;

  std::string out;
  if (std::signbit(v)) out.push_back('-');
  if (E >= -3 && E <= kDigits) {
    if (E >= 1) {
      // Integer part d1...dE, padded with zeros beyond dk; then the fraction, if any.
      out.append(r.digits, 0, static_cast<std::size_t>(std::min(k, E)));
      if (k < E) out.append(static_cast<std::size_t>(E - k), '0');
      if (k > E) {
        out.push_back(decimalSeparator);
        out.append(r.digits, static_cast<std::size_t>(E), std::string::npos);
      }
    } else {
      out.push_back('0');
      out.push_back(decimalSeparator);
      out.append(static_cast<std::size_t>(-E), '0');
      out.append(r.digits);
    }
  } else {
    out.push_back(r.digits[0]);
    if (k > 1) {
      out.push_back(decimalSeparator);
      out.append(r.digits, 1, std::string::npos);
    }
    out.push_back('E');
    const int exponent = E - 1;
    if (exponent < 0) out.push_back('-');
    out.append(std::to_string(std::abs(exponent)));
  }
  return out;
}

}  // namespace gpugmres
