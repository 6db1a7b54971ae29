// Matrix Market files: the header, the dense read of a row block, the writer; and the pieces the
// CSR reader (csr_read.h) shares with the dense one: the header, the entry line, the sequential
// pass over the entries that defines every error and its line.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "io/matrix_types.h"

namespace gpugmres::io {

class LineReader;
class OutputFile;

MatrixInfo ReadMatrixMarketInfo(std::istream& in, const std::string& name);
// The same, refused at the size line when the rest of the stream cannot hold what it declares.
MatrixInfo ReadMatrixMarketCheckedInfo(std::istream& in, const std::string& name);

// T double: a complex file is refused (RefuseComplex, at line 1). T Complex: any file, a real one
// promoted.
template <class T>
DenseBlockOf<T> ReadMatrixMarketDense(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                      std::int64_t rowEnd, const ReadLimits& limits);

// An `array real general` rows x cols file of the column-major a, 17 significant digits a value;
// `array complex general` for complex values, the real and the imaginary part on one line.
void WriteMatrixMarket(OutputFile& out, const double* a, std::int64_t rows, std::int64_t cols);
void WriteMatrixMarket(OutputFile& out, const Complex* a, std::int64_t rows, std::int64_t cols);

enum class MmField { Real, Integer, Pattern, Complex };
enum class MmSymmetry { General, Symmetric, Skew, Hermitian };

struct MmHeader {
  MatrixInfo info;
  MmField field = MmField::Real;
  MmSymmetry symmetry = MmSymmetry::General;
};

// The banner and the size line, from the first line of `lines` on; an IoError at the line at fault.
MmHeader ReadMmHeader(LineReader& lines, const std::string& name);

// One coordinate entry.
struct MmEntry {
  std::int64_t i = 0;  // zero-based row
  std::int64_t j = 0;  // zero-based column
  double v = 0.0;      // 1 for a pattern file; the real part for a complex one
  double im = 0.0;     // the imaginary part for a complex file
};

// The entry on a data line (text already checked by the line reader, not blank, no comment): two
// indices in range and, unless the field is pattern, a value of the field (a real and an imaginary
// part for complex); nothing after them; a skew-symmetric file's diagonal entry must be zero, a
// hermitian file's real. An IoError at `line` otherwise.
MmEntry ParseMmEntry(std::string_view text, const MmHeader& h, std::int64_t line);

// Reads the entries of a coordinate file after its header, in file order, handing each to
// `entry` with the line it is on, and then checks that no data line follows them: the pass that
// defines what a coordinate file may hold and which error, at which line, a bad one gives.
void ReadMmEntries(LineReader& lines, const MmHeader& h,
                   const std::function<void(const MmEntry&, std::int64_t line)>& entry);

// "(i, j)" one-based, for the zero-based place (i, j).
std::string MmPosition(std::int64_t i, std::int64_t j);

// The problem text when the entries summed at the zero-based place (i, j) leave the double range.
std::string MmSumOverflows(std::int64_t i, std::int64_t j);

}  // namespace gpugmres::io
