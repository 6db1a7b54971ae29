#include "app/listing.h"

#include <utility>

#include "app/value_text.h"

namespace gpugmres {

std::vector<std::string> StartLines(const TVec& B, char decimalSeparator) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(B.Count) + 1);
  lines.emplace_back(kStartHeading);
  for (std::int32_t i = 0; i < B.Count; ++i) lines.push_back(ValueText(B.Get(i), decimalSeparator));
  return lines;
}

std::vector<std::string> SolveAndVerify(const TMtx& A, TVec& B, TVec& X, char decimalSeparator,
                                        GmresReport* report) {
  Gmres(A, B, X, report);  // X := the solution; unchanged if it throws
  TVec product = A.Prod(X);

  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(product.Count) + 2);
  lines.emplace_back(" ");
  lines.emplace_back(kProductHeading);
  for (std::int32_t i = 0; i < product.Count; ++i) {
    lines.push_back("B[" + std::to_string(i) + "] := " + ValueText(product.Get(i), decimalSeparator));
  }
  // The product becomes B only once everything that can fail has succeeded.
  B = std::move(product);
  return lines;
}

}  // namespace gpugmres
