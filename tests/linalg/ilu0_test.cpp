// The host factorizations of the preconditioners: ILU(0) reproduces A on A's pattern (and is
// the exact LU on a full pattern), refuses missing diagonals and zero or tiny pivots naming the
// row; the diagonal for Jacobi; block restriction to a process's own columns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "linalg/preconditioners/ilu0.h"
#include "systems.h"

namespace gpugmres {
namespace {

struct Csr {
  std::int64_t rows = 0, cols = 0;
  std::vector<std::int64_t> rowPtr{0};
  std::vector<std::int32_t> colInd;
  std::vector<double> values;
  CsrView View() const {
    return CsrView{rows, cols, static_cast<std::int64_t>(values.size()), nullptr, rowPtr.data(), colInd.data(),
                   nullptr, values.data()};
  }
};

// A row-major dense matrix's nonzeros as CSR (rows given as lists of {column, value}).
Csr FromRows(std::int64_t cols, const std::vector<std::vector<std::pair<int, double>>>& rows) {
  Csr c;
  c.rows = static_cast<std::int64_t>(rows.size());
  c.cols = cols;
  for (const auto& r : rows) {
    for (const auto& [j, v] : r) {
      c.colInd.push_back(j);
      c.values.push_back(v);
    }
    c.rowPtr.push_back(static_cast<std::int64_t>(c.values.size()));
  }
  return c;
}

// (L*U)[i][j] from the factor, L unit lower.
double LU(const Ilu0Factor& f, std::int64_t i, std::int64_t j) {
  auto at = [&](std::int64_t r, std::int64_t c) {
    for (std::int64_t k = f.rowPtr[r]; k < f.rowPtr[r + 1]; ++k)
      if (f.colInd[k] == c) return f.values[k];
    return 0.0;
  };
  double s = 0.0;
  for (std::int64_t k = 0; k <= std::min(i, j); ++k) s += (k == i ? 1.0 : at(i, k)) * (k <= j ? at(k, j) : 0.0);
  return s;
}

TEST(Ilu0, ReproducesAOnItsPattern) {
  const SparseSystem cd = ConvectionDiffusionCsr(5, 2, 0.6);
  const DenseSystem demo = testing::DemoLike(8, 2);  // full pattern: ILU(0) is the LU without pivoting
  Csr full;
  full.rows = full.cols = 8;
  for (int i = 0; i < 8; ++i) {
    for (int j = 7; j >= 0; --j) {  // columns in descending order: the factor sorts them
      full.colInd.push_back(j);
      full.values.push_back(demo.A.Values[static_cast<std::size_t>(i + j * 8)]);
    }
    full.rowPtr.push_back(static_cast<std::int64_t>(full.values.size()));
  }
  for (const CsrView& A : {cd.View(), full.View()}) {
    const Ilu0Factor f = Ilu0(A, 0, 0);
    ASSERT_EQ(f.Nnz(), A.nnz);
    for (std::int64_t i = 0; i < A.rows; ++i) {
      for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
        EXPECT_NEAR(LU(f, i, A.Col(k)), A.values[k], 1e-12 * (1 + std::fabs(A.values[k]))) << i << "," << A.Col(k);
      }
    }
  }
}

// Repeats are summed into one entry and a block keeps only its own columns, shifted.
TEST(Ilu0, BlockOfRowsKeepsItsOwnColumns) {
  // rows 2..3 of a 4 x 4 system: columns 2 and 3 are the block's
  const Csr rows = FromRows(4, {{{0, 5.0}, {2, 4.0}, {2, 1.0}, {3, 1.0}}, {{1, 7.0}, {2, 2.0}, {3, 4.0}}});
  const Ilu0Factor f = Ilu0(rows.View(), 2, 2);
  EXPECT_EQ(f.rowPtr, (std::vector<std::int64_t>{0, 2, 4}));
  EXPECT_EQ(f.colInd, (std::vector<std::int32_t>{0, 1, 0, 1}));
  // [[5, 1], [2, 4]] = [[1, 0], [0.4, 1]] * [[5, 1], [0, 3.6]]
  EXPECT_EQ(f.values[0], 5.0);
  EXPECT_EQ(f.values[1], 1.0);
  EXPECT_DOUBLE_EQ(f.values[2], 0.4);
  EXPECT_DOUBLE_EQ(f.values[3], 3.6);
  EXPECT_EQ(BlockDiagonal(rows.View(), 2, 2), (std::vector<double>{5.0, 4.0}));
}

TEST(Ilu0, RefusesWhatCannotBeFactoredNamingTheRow) {
  struct Case {
    const char* name;
    Csr A;
    std::int64_t rowBegin;
    std::int64_t row;  // in the system's numbering
    const char* words;
  };
  const std::vector<Case> cases = {
      {"missing diagonal", FromRows(2, {{{0, 1.0}, {1, 2.0}}, {{0, 3.0}}}), 0, 1, "no diagonal entry in row 1"},
      {"explicit zero diagonal", FromRows(2, {{{0, 0.0}, {1, 2.0}}, {{0, 3.0}, {1, 1.0}}}), 0, 0, "zero pivot in row 0"},
      {"zero pivot from elimination", FromRows(2, {{{0, 1.0}, {1, 1.0}}, {{0, 1.0}, {1, 1.0}}}), 0, 1, "zero pivot"},
      {"tiny pivot", FromRows(2, {{{0, 1.0}, {1, 1.0}}, {{0, 1.0}, {1, 1.0 + 1e-14}}}), 0, 1, "tiny pivot"},
      {"numbered by rowBegin", FromRows(2, {{{0, 1.0}, {1, 2.0}}, {{0, 3.0}}}), 40, 41, "row 41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Ilu0(c.A.View(), 0, c.rowBegin);
      ADD_FAILURE() << "factored";
    } catch (const PreconditionerError& e) {
      EXPECT_EQ(e.row(), c.row);
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Jacobi"), std::string::npos) << e.what();
    }
  }
  // Jacobi: a missing or zero diagonal, dense or sparse
  const Csr noDiag = FromRows(2, {{{0, 1.0}}, {{0, 3.0}, {1, 0.0}}});
  EXPECT_THROW(BlockDiagonal(noDiag.View(), 0, 0), PreconditionerError);
  const std::vector<double> dense = {1, 3, 2, 0};  // column-major [[1, 2], [3, 0]]
  try {
    BlockDiagonal(MatrixView{dense.data(), 2, 2, 2}, 0, 7);
    ADD_FAILURE() << "accepted";
  } catch (const PreconditionerError& e) {
    EXPECT_EQ(e.row(), 8);
  }
}

}  // namespace
}  // namespace gpugmres
