// Complex files: each symmetry filled in as its dense reference says, the refusals of complex
// values, .npy complex128 and complex64, complex writing read back bit for bit, real files
// promoted, and complex values counted at 16 bytes by the memory checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "io_test_support.h"
#include "io/matrix_io.h"
#include "io/matrix_io_tuned.h"

namespace gpugmres::io::test {
namespace {

using C = Complex;

// Bitwise equality of complex arrays (tells -0.0 from 0.0 in either part).
::testing::AssertionResult SameBits(const std::vector<C>& a, const std::vector<C>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " and " << b.size();
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::bit_cast<std::uint64_t>(a[k].real()) != std::bit_cast<std::uint64_t>(b[k].real()) ||
        std::bit_cast<std::uint64_t>(a[k].imag()) != std::bit_cast<std::uint64_t>(b[k].imag())) {
      return ::testing::AssertionFailure() << "element " << k << " differs: " << a[k] << " and " << b[k];
    }
  }
  return ::testing::AssertionSuccess();
}

// Column-major values of an n x n matrix given row by row.
std::vector<C> ColumnMajorC(std::int64_t n, const std::vector<C>& rowWise) {
  std::vector<C> out(rowWise.size());
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < n; ++j) out[static_cast<std::size_t>(i + j * n)] = rowWise[static_cast<std::size_t>(i * n + j)];
  }
  return out;
}

// The CSR of a dense column-major block without its zeros, rows in order.
ComplexCsrBlock CsrOf(const std::vector<C>& dense, std::int64_t rows, std::int64_t cols) {
  ComplexCsrBlock c;
  c.rows = rows;
  c.cols = cols;
  c.rowPtr.push_back(0);
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) {
      const C v = dense[static_cast<std::size_t>(i + j * rows)];
      if (v == C(0.0)) continue;
      c.colInd.push_back(static_cast<std::int32_t>(j));
      c.values.push_back(v);
    }
    c.rowPtr.push_back(static_cast<std::int64_t>(c.values.size()));
  }
  return c;
}

struct SymmetryCase {
  const char* label;
  std::string content;
  const char* symmetry;
  std::vector<C> expected;  // 3 x 3, row by row
};
void PrintTo(const SymmetryCase& c, std::ostream* os) { *os << c.label; }

std::vector<SymmetryCase> SymmetryCases() {
  return {
      // (1, 2) given twice: summed
      {"coordinate_general",
       "%%MatrixMarket matrix coordinate complex general\n3 3 5\n1 1 1 2\n1 2 3 -4\n3 1 0.5 0\n1 2 1 1\n3 3 0 -7\n",
       "general", {{1, 2}, {4, -3}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5, 0}, {0, 0}, {0, -7}}},
      // mirrored as it is, no conjugate
      {"coordinate_symmetric", "%%MatrixMarket matrix coordinate complex symmetric\n3 3 3\n1 1 2 1\n2 1 1 3\n3 2 0 -1\n",
       "symmetric", {{2, 1}, {1, 3}, {0, 0}, {1, 3}, {0, 0}, {0, -1}, {0, 0}, {0, -1}, {0, 0}}},
      // negated; a zero diagonal entry may be listed
      {"coordinate_skew", "%%MatrixMarket matrix COORDINATE Complex Skew-Symmetric\n3 3 3\n2 1 1 3\n3 1 -2 0.25\n2 2 0 0\n",
       "skew-symmetric", {{0, 0}, {-1, -3}, {2, -0.25}, {1, 3}, {0, 0}, {0, 0}, {-2, 0.25}, {0, 0}, {0, 0}}},
      // conjugated; an entry above the diagonal is mirrored like one below, and summed with the
      // mirror of its partner below: (2, 1) = (1+2i) + conj(3-1i)
      {"coordinate_hermitian",
       "%%MatrixMarket matrix coordinate complex hermitian\n3 3 5\n1 1 4 0\n2 1 1 2\n1 2 3 -1\n3 2 0 5\n3 3 -1 -0\n",
       "hermitian", {{4, 0}, {4, -3}, {0, 0}, {4, 3}, {0, 0}, {0, -5}, {0, 0}, {0, 5}, {-1, 0}}},
      {"array_general", "%%MatrixMarket matrix array complex general\n3 3\n1 1\n2 2\n3 3\n4 4\n5 5\n6 6\n7 7\n8 8\n9 9\n",
       "general", {{1, 1}, {4, 4}, {7, 7}, {2, 2}, {5, 5}, {8, 8}, {3, 3}, {6, 6}, {9, 9}}},
      // the lower triangle with its diagonal, column by column
      {"array_symmetric", "%%MatrixMarket matrix array complex symmetric\n3 3\n1 0\n2 1\n3 0\n4 0\n5 -1\n6 0\n",
       "symmetric", {{1, 0}, {2, 1}, {3, 0}, {2, 1}, {4, 0}, {5, -1}, {3, 0}, {5, -1}, {6, 0}}},
      // the strictly lower triangle
      {"array_skew", "%%MatrixMarket matrix array complex skew-symmetric\n3 3\n1 2\n3 4\n5 6\n",
       "skew-symmetric", {{0, 0}, {-1, -2}, {-3, -4}, {1, 2}, {0, 0}, {-5, -6}, {3, 4}, {5, 6}, {0, 0}}},
      {"array_hermitian", "%%MatrixMarket matrix array complex hermitian\n3 3\n1 0\n2 1\n3 -2\n4 0\n5 0.5\n6 0\n",
       "hermitian", {{1, 0}, {2, -1}, {3, 2}, {2, 1}, {4, 0}, {5, -0.5}, {3, -2}, {5, 0.5}, {6, 0}}},
  };
}

class ComplexSymmetry : public ::testing::TestWithParam<SymmetryCase> {};

// The dense read is the reference, whole and by rows; the CSR read (whole, by rows, with its text
// cut into blocks of a few bytes on two threads) holds its nonzeros.
TEST_P(ComplexSymmetry, FillsTheMatrixAsItsReferenceSays) {
  const SymmetryCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "a.mtx";
  WriteBytes(path, c.content);
  const MatrixInfo info = ReadInfo(path);
  EXPECT_EQ(info.scalar, Scalar::Complex);
  EXPECT_EQ(info.symmetry, c.symmetry);
  const std::vector<C> expected = ColumnMajorC(3, c.expected);
  const ComplexDenseBlock a = ReadComplexDense(path);
  EXPECT_TRUE(SameBits(a.values, expected));
  const ComplexDenseBlock rows = ReadComplexDense(path, 1, 3);
  EXPECT_TRUE(SameBits(rows.values, {expected[1], expected[2], expected[4], expected[5], expected[7], expected[8]}));

  const ComplexCsrBlock reference = CsrOf(expected, 3, 3);
  const ComplexCsrBlock csr = ReadComplexCsr(path, 0, -1, {}, CsrOptions{true});
  EXPECT_EQ(csr.rowPtr, reference.rowPtr);
  EXPECT_EQ(csr.colInd, reference.colInd);
  EXPECT_TRUE(SameBits(csr.values, reference.values));
  CsrReadTuning tiny;
  tiny.blockBytes = 5;
  tiny.threadMinBytes = 0;
  std::istringstream in(c.content);
  const ComplexCsrBlock last = ReadComplexCsrTuned(in, path, 2, 3, {}, CsrOptions{true}, tiny);
  EXPECT_EQ(last.colInd, std::vector<std::int32_t>(reference.colInd.begin() + reference.rowPtr[2], reference.colInd.end()));
  EXPECT_TRUE(SameBits(last.values, std::vector<C>(reference.values.begin() + reference.rowPtr[2], reference.values.end())));
}

INSTANTIATE_TEST_SUITE_P(Files, ComplexSymmetry, ::testing::ValuesIn(SymmetryCases()),
                         [](const auto& p) { return std::string(p.param.label); });

// The entries of each row as the CSR reader places them, for splitting a complex file among
// processes: a mirrored entry counts in both its rows; an array file's nonzeros.
TEST(ComplexRowCounts, CountMirroredEntriesAndNonzeros) {
  TempDir dir;
  const std::vector<SymmetryCase> cases = SymmetryCases();
  const struct {
    const char* label;
    std::vector<std::int64_t> counts;
  } expected[] = {{"coordinate_hermitian", {3, 3, 2}}, {"array_skew", {2, 2, 2}}, {"array_general", {3, 3, 3}}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.label);
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const SymmetryCase& k) { return k.label == std::string(e.label); });
    ASSERT_NE(c, cases.end());
    const std::string path = dir / e.label;
    WriteBytes(path, c->content);
    EXPECT_EQ(ReadRowCounts(path), e.counts);
    EXPECT_EQ(ReadRowCounts(path, 1, 3), std::vector<std::int64_t>(e.counts.begin() + 1, e.counts.end()));
  }
}

struct Refusal {
  const char* label;
  std::string content;
  const char* where;
  const char* problem;  // the whole text
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

const std::string kCoordC = "%%MatrixMarket matrix coordinate complex general\n2 2 1\n";
const std::string kArrayC = "%%MatrixMarket matrix array complex general\n2 1\n";

// Two complex128 values in one file, the second's imaginary part NaN, the first's real part
// infinite in a complex64 one.
std::string NpyC16NanImag() {
  return NpyWithDict("{'descr': '<c16', 'fortran_order': False, 'shape': (2,), }",
                     Data("<f8", {1, 2, 3, std::numeric_limits<double>::quiet_NaN()}));
}
std::string NpyC8InfReal() {
  return NpyWithDict("{'descr': '>c8', 'fortran_order': False, 'shape': (2,), }",
                     Data(">f4", {std::numeric_limits<double>::infinity(), 2, 3, 4}));
}

std::vector<Refusal> Refusals() {
  return {
      {"hermitian_diagonal_not_real", "%%MatrixMarket matrix coordinate complex hermitian\n2 2 2\n1 1 1 0\n2 2 3 0.5\n",
       "4", "a hermitian matrix has a real diagonal; found imaginary part '0.5' at (2, 2)"},
      {"hermitian_array_diagonal_not_real", "%%MatrixMarket matrix array complex hermitian\n2 2\n1 0\n2 1\n3 -1e-300\n",
       "5", "a hermitian matrix has a real diagonal; found imaginary part '-1e-300' at (2, 2)"},
      {"skew_diagonal_imaginary", "%%MatrixMarket matrix coordinate complex skew-symmetric\n2 2 1\n1 1 0 1\n", "3",
       "a skew-symmetric matrix has a zero diagonal; found '0 1' at (1, 1)"},
      {"nan_real_part", kCoordC + "1 1 nan 0\n", "3", "real part 'nan' is NaN or infinite; only finite values are accepted"},
      {"inf_imaginary_part", kCoordC + "1 1 0 -Infinity\n", "3",
       "imaginary part '-Infinity' is NaN or infinite; only finite values are accepted"},
      {"array_nan_imaginary_part", kArrayC + "1 0\n2 NaN\n", "4",
       "imaginary part 'NaN' is NaN or infinite; only finite values are accepted"},
      {"imaginary_part_beyond_double", kCoordC + "1 1 0 1e999\n", "3", "imaginary part '1e999' is beyond the double range"},
      {"missing_imaginary_part", kCoordC + "1 1 2.5\n", "3",
       "a complex entry needs a row index, a column index, a real and an imaginary part"},
      {"array_missing_imaginary_part", kArrayC + "1 0\n2.5\n", "4",
       "a complex value needs a real and an imaginary part, found '2.5'"},
      {"extra_field", kCoordC + "1 1 1 2 3\n", "3", "unexpected text '3' after the entry"},
      {"array_extra_field", kArrayC + "1 2 3\n4 5\n", "3",
       "unexpected text '3' after the imaginary part; one complex value a line"},
      {"imaginary_sum_overflows", "%%MatrixMarket matrix coordinate complex general\n2 2 2\n1 1 0 1e308\n1 1 0 1e308\n",
       "4", "the sum of the entries at (1, 1) overflows"},
      {"hermitian_mirror_sum_overflows",
       "%%MatrixMarket matrix coordinate complex hermitian\n2 2 2\n2 1 0 -1e308\n1 2 0 1e308\n", "4",
       "the sum of the entries at (1, 2) overflows"},
      {"npy_c16_nan_imaginary_part", NpyC16NanImag(), "byte 152",
       "element [1] is NaN in its imaginary part; only finite values are accepted"},
      {"npy_c8_infinite_real_part", NpyC8InfReal(), "byte 128",
       "element [0] is infinite in its real part; only finite values are accepted"},
  };
}

class ComplexRefusal : public ::testing::TestWithParam<Refusal> {};

// Refused by file and place, alike by the dense, the CSR and the vector reader.
TEST_P(ComplexRefusal, NamesTheFileAndThePlace) {
  const Refusal& c = GetParam();
  TempDir dir;
  const std::string path = dir / "input";
  WriteBytes(path, c.content);
  const auto error = [&](auto read) {
    try {
      read();
    } catch (const IoError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string expected = path + ":" + c.where + ": " + c.problem;
  EXPECT_EQ(error([&] { ReadComplexDense(path); }), expected);
  EXPECT_EQ(error([&] { ReadComplexCsr(path); }), expected);
  if (ReadInfo(path).cols == 1) {
    EXPECT_EQ(error([&] { ReadComplexVector(path); }), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ComplexRefusal, ::testing::ValuesIn(Refusals()),
                         [](const auto& p) { return std::string(p.param.label); });

// A complex .npy file of the values (given in file order) in a complex dtype, its parts in the
// float dtype of half the size and the same byte order.
std::string NpyC(const std::string& descr, bool fortran, const std::string& shape, const std::vector<C>& values) {
  const std::string part = std::string(1, descr[0]) + "f" + std::to_string(std::stoi(descr.substr(2)) / 2);
  std::vector<double> parts;
  for (const C& v : values) {
    parts.push_back(v.real());
    parts.push_back(v.imag());
  }
  return NpyWithDict("{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                         ", 'shape': " + shape + ", }",
                     Data(part, parts));
}

TEST(ComplexNpy, ReadsBothWidthsInEitherByteOrderAndOrder) {
  const std::vector<C> fileOrder = {{1, -2}, {0.5, 0.25}, {-3, 0}, {0, 8}, {1e-3, -1e3}, {-0.0, 6}};
  struct Case {
    const char* descr;
    bool fortran;
    const char* field;
  };
  for (const Case& k : {Case{"<c16", false, "complex128"}, Case{">c16", true, "complex128"},
                        Case{"<c8", true, "complex64"}, Case{">c8", false, "complex64"}}) {
    SCOPED_TRACE(k.descr);
    TempDir dir;
    const std::string path = dir / "a.npy";
    WriteBytes(path, NpyC(k.descr, k.fortran, "(2, 3)", fileOrder));
    const MatrixInfo info = ReadInfo(path);
    EXPECT_EQ(info.scalar, Scalar::Complex);
    EXPECT_EQ(info.field, k.field);
    // complex64 parts are the floats nearest the values, widened exactly
    std::vector<C> expected(fileOrder);
    if (std::string(k.field) == "complex64") {
      for (C& v : expected) v = C(static_cast<float>(v.real()), static_cast<float>(v.imag()));
    }
    // column-major 2 x 3 from the file order
    std::vector<C> columnMajor(6);
    for (int e = 0; e < 6; ++e) columnMajor[static_cast<std::size_t>(k.fortran ? e : e / 3 + (e % 3) * 2)] = expected[e];
    EXPECT_TRUE(SameBits(ReadComplexDense(path).values, columnMajor));
    EXPECT_TRUE(SameBits(ReadComplexDense(path, 1, 2).values, {columnMajor[1], columnMajor[3], columnMajor[5]}));
    EXPECT_EQ(ReadComplexCsr(path).nnz(), 6);
  }
}

// x written complex in the format its name asks for reads back bit for bit; a value that is not
// finite in either part writes nothing.
TEST(ComplexWrite, ReadsBackBitForBitInEitherFormat) {
  const std::vector<C> x = {{0.1, -0.0},
                            {1.7976931348623157e308, -4.9406564584124654e-324},
                            {-1.0 / 3.0, 2.2250738585072014e-308},
                            {0.0, 123456789.0}};
  TempDir dir;
  for (const char* name : {"x.npy", "x.mtx", "X.MTX"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    WriteComplexVector(path, x.data(), 4);
    const MatrixInfo info = ReadInfo(path);
    EXPECT_EQ(info.scalar, Scalar::Complex);
    EXPECT_EQ(info.format == Format::Npy ? info.dtype : info.field + " " + info.symmetry,
              info.format == Format::Npy ? "<c16" : "complex general");
    EXPECT_TRUE(SameBits(ReadComplexVector(path), x));
    WriteComplexMatrix(path, x.data(), 2, 2);
    EXPECT_TRUE(SameBits(ReadComplexDense(path).values, x));
  }
  std::vector<C> bad = x;
  bad[2] = C(1.0, std::numeric_limits<double>::quiet_NaN());
  const std::string path = dir / "bad.npy";
  try {
    WriteComplexVector(path, bad.data(), 4);
    FAIL() << "wrote a NaN";
  } catch (const IoError& e) {
    EXPECT_EQ(e.problem(), "element [2] is NaN in its imaginary part; only finite values are written");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A real file read as complex is its real read promoted, bit for bit (-0.0 kept, sums alike).
TEST(ComplexPromotion, ARealFileReadsAsItsRealReadPromoted) {
  const std::vector<std::string> files = {
      "%%MatrixMarket matrix coordinate real symmetric\n3 3 4\n1 1 -0\n2 1 0.1\n2 1 0.2\n3 3 5e-324\n",
      "%%MatrixMarket matrix coordinate integer skew-symmetric\n3 3 2\n2 1 7\n3 1 -9007199254740993\n",
      "%%MatrixMarket matrix coordinate pattern general\n3 3 2\n1 3\n1 3\n",
      "%%MatrixMarket matrix array real general\n3 1\n-0\n1e300\n0x1p-1074\n",
      // the mirror of a real value keeps a +0 imaginary part
      "%%MatrixMarket matrix array real skew-symmetric\n3 3\n1\n-2\n0\n",
      Npy("<f4", true, "(3, 1)", {0.1, -2, 3}),
      Npy(">i2", false, "(3,)", {-7, 0, 32767}),
  };
  for (const std::string& content : files) {
    SCOPED_TRACE(content.substr(0, 50));
    TempDir dir;
    const std::string path = dir / "a";
    WriteBytes(path, content);
    EXPECT_EQ(ReadInfo(path).scalar, Scalar::Real);
    EXPECT_TRUE(SameBits(ReadComplexDense(path).values, Promote(ReadDense(path)).values));
    const ComplexCsrBlock complexCsr = ReadComplexCsr(path);
    const ComplexCsrBlock promoted = Promote(ReadCsr(path));
    EXPECT_EQ(complexCsr.rowPtr, promoted.rowPtr);
    EXPECT_EQ(complexCsr.colInd, promoted.colInd);
    EXPECT_TRUE(SameBits(complexCsr.values, promoted.values));
    EXPECT_EQ(complexCsr.duplicatesSummed, promoted.duplicatesSummed);
    EXPECT_EQ(complexCsr.explicitZeros, promoted.explicitZeros);
    if (ReadInfo(path).cols == 1) {
      EXPECT_TRUE(SameBits(ReadComplexVector(path), Promote(ReadVector(path))));
    }
  }
  // the system's scalar: complex when any part is
  EXPECT_EQ(CommonScalar(Scalar::Real, Scalar::Real), Scalar::Real);
  EXPECT_EQ(CommonScalar(Scalar::Real, Scalar::Complex), Scalar::Complex);
  EXPECT_EQ(CommonScalar(Scalar::Complex, Scalar::Real), Scalar::Complex);
  EXPECT_EQ(CommonScalar(Scalar::Complex, Scalar::Complex), Scalar::Complex);
}

// Complex values count 16 bytes in the dense block's limit, in the bytes a CSR read needs, and a
// complex line's fewest bytes in what a file can hold.
TEST(ComplexMemory, ValuesCountSixteenBytes) {
  TempDir dir;
  // 4 x 4 = 16 values: 128 bytes as doubles, 256 complex
  std::string real = "%%MatrixMarket matrix array real general\n4 4\n", complex = "%%MatrixMarket matrix array complex general\n4 4\n";
  for (int k = 0; k < 16; ++k) {
    real += "1\n";
    complex += "1 1\n";
  }
  WriteBytes(dir / "real.mtx", real);
  WriteBytes(dir / "complex.mtx", complex);
  const ReadLimits limit{200};
  EXPECT_EQ(ReadComplexDense(dir / "real.mtx", 0, -1, ReadLimits{256}).values.size(), 16u);
  EXPECT_EQ(ReadComplexDense(dir / "complex.mtx", 0, -1, ReadLimits{256}).values.size(), 16u);
  for (const char* name : {"real.mtx", "complex.mtx"}) {
    try {
      ReadComplexDense(dir / name, 0, -1, limit);
      FAIL() << "a block beyond the limit was read";
    } catch (const IoError& e) {
      EXPECT_EQ(e.problem(), "a dense block of 4 x 4 complex values needs 256 bytes, beyond the limit of 200 bytes");
    }
  }
  EXPECT_EQ(ReadDense(dir / "real.mtx", 0, -1, limit).values.size(), 16u);

  // The same header, real and complex: the complex read needs at least 8 more bytes a value.
  for (const bool coordinate : {true, false}) {
    MatrixInfo info = ReadInfo(dir / "real.mtx");
    info.coordinate = coordinate;
    info.storedEntries = 1000;
    MatrixInfo c = info;
    c.field = "complex";
    c.scalar = Scalar::Complex;
    const std::uint64_t values = coordinate ? 1000 : 16;
    EXPECT_GE(CsrReadBytes(c, 4), CsrReadBytes(info, 4) + 8 * 2 * values) << coordinate;
  }

  // 3 entries declared, 19 bytes after the size line: room for 3 real lines ("1 1 1\n"), not for
  // 3 complex ones ("1 1 1 1\n")
  WriteBytes(dir / "short.mtx", "%%MatrixMarket matrix coordinate complex general\n9 9 3\n1 1 1 1\n1 1 1 1\n1 1");
  try {
    ReadCheckedInfo(dir / "short.mtx");
    FAIL() << "a header that declares more than the file holds passed";
  } catch (const IoError& e) {
    EXPECT_EQ(e.where(), "2");
    EXPECT_EQ(e.problem(), "3 entries are declared, but the 19 bytes after line 2 hold at most 2");
  }
}

}  // namespace
}  // namespace gpugmres::io::test
