#include "app/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <ostream>
#include <string>

namespace gpugmres {
namespace {

struct TextCase {
  double value;
  char separator;
  const char* expected;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << std::setprecision(17) << c.value << " with '" << c.separator << "' gives " << c.expected;
}

class ValueTextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueTextTable, WritesTheExpectedText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(ValueText(c.value, c.separator), c.expected) << "value " << std::hexfloat << c.value;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Examples, ValueTextTable,
    ::testing::Values(
        // The listing's own examples.
        TextCase{3.47, '.', "3.47"}, TextCase{3.0, '.', "3"}, TextCase{250.0, '.', "250"},
        TextCase{-0.25, '.', "-0.25"}, TextCase{0.0005, '.', "0.0005"}, TextCase{0.0001, '.', "0.0001"},
        TextCase{0.00009, '.', "9E-5"}, TextCase{1e15 - 1, '.', "999999999999999"}, TextCase{1e15, '.', "1E15"},
        TextCase{1.5e20, '.', "1.5E20"}, TextCase{std::nextafter(10.0, 0.0), '.', "10"},
        TextCase{3.47, ',', "3,47"}, TextCase{-1.5e-7, ',', "-1,5E-7"},
        // Zeros, infinities, NaN.
        TextCase{0.0, '.', "0"}, TextCase{-0.0, '.', "0"}, TextCase{kInf, '.', "INF"}, TextCase{-kInf, '.', "-INF"},
        TextCase{std::numeric_limits<double>::quiet_NaN(), '.', "NAN"},
        TextCase{-std::numeric_limits<double>::quiet_NaN(), '.', "NAN"},
        // Fifteen digits kept, the rest rounded.
        TextCase{1.0 / 3.0, '.', "0.333333333333333"}, TextCase{2.0 / 3.0, '.', "0.666666666666667"},
        TextCase{0.1, '.', "0.1"}, TextCase{123456789012345678.0, '.', "1.23456789012346E17"},
        TextCase{1e14, '.', "100000000000000"}, TextCase{-2.5e15, '.', "-2.5E15"},
        // The notation follows the magnitude after rounding: a carry crosses the boundaries.
        TextCase{std::nextafter(0.0001, 0.0), '.', "0.0001"}, TextCase{std::nextafter(1e15, 0.0), '.', "1E15"},
        TextCase{0.000099999999999999, '.', "9.9999999999999E-5"},
        // The ends of the double range.
        TextCase{std::numeric_limits<double>::max(), '.', "1.79769313486232E308"},
        TextCase{std::numeric_limits<double>::denorm_min(), '.', "4.94065645841247E-324"},
        TextCase{-std::numeric_limits<double>::min(), '.', "-2.2250738585072E-308"}));

// Values on which rounding the 18-digit expansion at its 16th digit and rounding the exact
// value correctly to 15 digits (printf's %.15g) give different texts. The rule is ours.
struct DifferenceCase {
  double value;
  const char* ours;
  const char* correctlyRounded;
};

void PrintTo(const DifferenceCase& c, std::ostream* os) {
  *os << std::setprecision(17) << c.value << " gives " << c.ours << ", not " << c.correctlyRounded;
}

class ValueTextRoundingRule : public ::testing::TestWithParam<DifferenceCase> {};

TEST_P(ValueTextRoundingRule, RoundsTheEighteenDigitExpansionNotTheExactValue) {
  const DifferenceCase& c = GetParam();
  char printed[64];
  std::snprintf(printed, sizeof printed, "%.15g", c.value);
  ASSERT_STREQ(printed, c.correctlyRounded) << "the case no longer shows a difference";
  EXPECT_EQ(ValueText(c.value, '.'), c.ours);
}

INSTANTIATE_TEST_SUITE_P(
    DiffersFromCorrectRounding, ValueTextRoundingRule,
    ::testing::Values(
        // Exact value 1131.74999999999499777..., 18 digits 1131.74999999999500: rounds up, carrying.
        DifferenceCase{1131.749999999995, "1131.75", "1131.74999999999"},
        // Exact value 0.0297250000000000499933..., 18 digits 0.0297250000000000500.
        DifferenceCase{0.02972500000000005, "0.0297250000000001", "0.029725"},
        // An exact tie: a 16th digit of 5 rounds up; correct rounding goes to the even digit.
        DifferenceCase{100000000000002.5, "100000000000003", "100000000000002"}));

}  // namespace
}  // namespace gpugmres
