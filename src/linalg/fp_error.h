// Host arithmetic that can divide by zero, overflow or give NaN goes through these checks,
// which raise a typed floating-point error instead of letting a bad value travel on.
#pragma once

#include <stdexcept>
#include <string>

namespace gpugmres {

enum class FpErrorKind { InvalidOperation, DivisionByZero, Overflow };

class FloatingPointError : public std::runtime_error {
 public:
  FloatingPointError(FpErrorKind kind, const std::string& where);
  FpErrorKind kind() const { return kind_; }

 private:
  FpErrorKind kind_;
};

const char* FpErrorKindName(FpErrorKind kind);  // "invalid floating point operation", ...

// num/den, or a FloatingPointError naming `where`: invalid operation for 0/0 or a NaN operand,
// division by zero for x/0 with x != 0, overflow for a finite quotient beyond the double range.
double CheckedDiv(double num, double den, const char* where);

// value itself, or FloatingPointError naming `where`: overflow for an infinity (a finite input
// whose arithmetic left the double range), invalid operation for NaN.
double CheckedFinite(double value, const char* where);

// value < limit, or FloatingPointError(InvalidOperation) when value is NaN.
bool CheckedLess(double value, double limit, const char* where);

}  // namespace gpugmres
