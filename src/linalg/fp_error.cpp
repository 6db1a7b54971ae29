/*
 * Each check tests its operands or its result for NaN, infinity or a zero divisor and throws a
 * FloatingPointError, whose message joins the kind's name, " in " and the caller's `where`;
 * otherwise it returns the plain value.
 */
#include "linalg/fp_error.h"

#include <cmath>
#include <limits>

namespace gpugmres {

const char* FpErrorKindName(FpErrorKind kind) {
  switch (kind) {
    case FpErrorKind::InvalidOperation: return "invalid floating point operation";
    case FpErrorKind::DivisionByZero: return "floating point division by zero";
    case FpErrorKind::Overflow: return "floating point overflow";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "floating point error";
}

FloatingPointError::FloatingPointError(FpErrorKind kind, const std::string& where)
    : std::runtime_error(std::string(FpErrorKindName(kind)) + " in " + where), kind_(kind) {}

double CheckedDiv(double num, double den, const char* where) {
  if (std::isnan(num) || std::isnan(den)) throw FloatingPointError(FpErrorKind::InvalidOperation, where);
  if (den == 0.0) {
    // 0/0 counts as invalid, any other x/0 (infinity or -0.0 included) as division by zero.
    throw FloatingPointError(num == 0.0 ? FpErrorKind::InvalidOperation : FpErrorKind::DivisionByZero, where);
  }
  if (std::isinf(num) && std::isinf(den)) throw FloatingPointError(FpErrorKind::InvalidOperation, where);
  const double q = num / den;
  // An infinite quotient of a finite numerator left the range (1e300/1e-10); an infinite
  // numerator's own infinity passes through.
  if (std::isinf(q) && !std::isinf(num)) throw FloatingPointError(FpErrorKind::Overflow, where);
  return q;
}

double CheckedFinite(double value, const char* where) {
  if (std::isnan(value)) throw FloatingPointError(FpErrorKind::InvalidOperation, where);
  if (std::isinf(value)) throw FloatingPointError(FpErrorKind::Overflow, where);
  return value;
}

bool CheckedLess(double value, double limit, const char* where) {
  // Any comparison with NaN is false, so without this check a NaN would read silently as "not
  // below".
  if (std::isnan(value) || std::isnan(limit)) throw FloatingPointError(FpErrorKind::InvalidOperation, where);
  return value < limit;
}

}  // namespace gpugmres
