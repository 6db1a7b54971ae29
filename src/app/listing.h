// The lines the program lists: the right-hand side at start, and the solve-and-verify action
// with its product listing. The window and the console twin both write exactly these lines.
#pragma once

#include <string>
#include <vector>

#include "linalg/containers.h"
#include "linalg/gmres.h"

namespace gpugmres {

inline constexpr const char* kStartHeading = "Valor Vector B";
inline constexpr const char* kProductHeading = "Prod B:=A.Prod(X)";

// "Valor Vector B", then one line per element of B.
std::vector<std::string> StartLines(const TVec& B, char decimalSeparator);

// The solve-and-verify action: solves A*X = B with GMRES from the current X, multiplies A by the
// solution on the device, makes the product the new B and returns the lines to append: " ",
// "Prod B:=A.Prod(X)" and "B[i] := <value>" for each element.
// If the solve throws, B and X keep their values; if the product throws, B keeps its values
// and X holds the new solution. Either way the exception passes on and no line is returned.
std::vector<std::string> SolveAndVerify(const TMtx& A, TVec& B, TVec& X, char decimalSeparator,
                                        GmresReport* report = nullptr);

}  // namespace gpugmres
