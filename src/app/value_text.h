// The text in which the program writes every number it lists.
#pragma once

#include <string>

namespace gpugmres {

// The general format with 15 significant digits: the magnitude is rounded to 15 digits from its
// 18-digit decimal expansion (a 16th digit of 5 or more rounds up), trailing zeros are dropped,
// and the notation is fixed for 0.0001 <= |v| < 1E15 after rounding, else "d.dddE-x" / "dE15"
// (no "+", no leading zeros in the exponent). Zeros are "0", infinities "INF" / "-INF", NaN "NAN".
// The digits do not depend on the C locale; decimalSeparator is the only locale-dependent part.
std::string ValueText(double v, char decimalSeparator);

// The first character of the user's locale setting for the decimal symbol ("." when the locale
// gives none or gives one that is not a single ASCII character). Read once, at the first call;
// every program of the project takes its separator from here.
char DecimalSeparator();

}  // namespace gpugmres
