// Reading and writing matrices and vectors in Matrix Market and NumPy .npy files.
//
// Readers:
// - The format is chosen by the content, never by the name: a file beginning with the
//   "%%MatrixMarket" banner is Matrix Market, one beginning with the "\x93NUMPY" magic is .npy,
//   anything else is an IoError naming the file.
// - Matrix Market: `coordinate` or `array`; field `real`, `integer`, `complex` or `pattern`
//   (pattern only with coordinate; its entries are ones); symmetry `general`, `symmetric`,
//   `skew-symmetric` or `hermitian` (the missing triangle is filled in: the same value, its
//   negative, or its conjugate; a skew-symmetric file lists no diagonal; hermitian only with the
//   complex field). Keywords are case-insensitive. Coordinate entries given more than once are
//   summed; in a symmetric file an entry above the diagonal is mirrored like one below it, a
//   skew-symmetric file may list a diagonal entry only as zero, and a hermitian file's diagonal
//   entries must be real (imaginary part zero). A complex value is two reals on its line, the real
//   part first. Comment and blank lines may stand anywhere after the banner;
//   each entry is one line with nothing after it. Integers beyond 2^53 are rounded to the nearest
//   double. Reals are read as C's strtod reads them (`1e5`, `-.5`, `+3`, `1E-3`, hexadecimal `0x1p-3`; values below
//   the smallest subnormal become zero), NaN and infinities are refused (in either part of a
//   complex value).
// - .npy: format versions 1.0, 2.0 and 3.0; 1-D (read as n x 1) and 2-D arrays; float64, float32,
//   complex128, complex64 (widened to complex128), int8..int64 and uint8..uint64 in either byte
//   order; C or Fortran order. Integers beyond 2^53
//   are rounded to the nearest double. NaN and infinities are refused; nothing may follow the data.
// - Every problem is an IoError (io_error.h) naming the file and the place: "FILE:LINE: ..." for
//   Matrix Market, "FILE:header: ..." or "FILE:byte N: ..." for .npy. A read that fails returns
//   nothing; no partial result is ever handed back.
// - Memory: ReadInfo reads the header only and allocates nothing that depends on the sizes it
//   declares. Before allocating a dense block beyond 1 MiB (ReadDense, ReadVector) or a CSR (ReadCsr
//   of a coordinate file), a Matrix Market reader refuses, at the size line, more values or entries
//   than the rest of the file could hold (a value takes at least 2 bytes, "1\n", 4 complex; a
//   coordinate entry 6, "1 1 1\n", 8 complex, or 4 in a pattern file), so a short file cannot make it allocate for what
//   is not there; a stream that cannot tell its length (a pipe) is read until its data runs out.
//   Memory that cannot be had is a ReadMemoryError (io_error.h), a std::bad_alloc, not an IoError.
//   ReadDense allocates exactly the dense block it returns, and first checks it against
//   ReadLimits::maxBytes (by default the machine's physical memory): a block beyond it is an
//   IoError before anything is allocated. The sparse entries of a coordinate file are added into
//   that block as they are read, never stored on the side.
// - Row blocks: ReadDense(path, rowBegin, rowEnd) returns rows [rowBegin, rowEnd) only. A Matrix
//   Market file is still read and checked to its end (entry count, indices, values), keeping the
//   entries that fall in the block, mirrored entries of a symmetric file included. A .npy file is
//   read only where the block lies (a span per column in Fortran order, one span in C order);
//   values elsewhere are not looked at, though the file's length is checked against its header.
// - CSR: ReadCsr reads a coordinate file straight into compressed sparse rows, never a dense
//   block: the missing triangle of a symmetric or skew-symmetric file filled in, entries of one
//   place summed in file order starting from zero (the very bits ReadDense's block holds there),
//   columns sorted, explicit zeros kept (or dropped, CsrOptions). A row block takes its rows'
//   entries wherever the file lists them, mirrored ones included, and the whole file is checked.
//   An array file or .npy is read by ReadDense (its limit on the dense block applies) and
//   compressed without its zeros. The errors are ReadDense's, word for word and at the same line,
//   plus refusals of ReadCsr's own, at the size line ("header" for .npy) before anything is
//   allocated: more than 2^31-1 columns; and for a coordinate file, more entries declared than the
//   rest of the file could hold (a line takes at least 4 bytes, "1 1\n", or 6 with a value), and
//   the bytes the read needs (at most CsrReadBytes) beyond ReadLimits::maxBytes. For a block of
//   rows the CSR's bytes are checked once its first pass has counted the block's own entries
//   (before the CSR is allocated; the same size line): a process reading its share of a file is
//   held to the memory of its share, not of the whole file. The text is read
//   in blocks and parsed on two threads, twice (the entries of each row counted, then placed where
//   they belong), so besides the CSR only an array of counts and the text blocks are held.
//
// Writers: the format follows the name's extension (.npy or .mtx, any case). The file is written
// under a temporary name in the destination's directory and renamed over the destination when
// complete, so the destination holds either its old content or the whole new one; on any error
// the temporary is removed. Values are written so that they read back bit for bit.
//
// Scalars: ReadInfo says which kind a file holds (MatrixInfo::scalar). ReadDense, ReadCsr and
// ReadVector give doubles and refuse a complex file, at the banner line or the .npy header ("the
// values are complex ...; a real matrix is needed here"); ReadComplexDense, ReadComplexCsr and
// ReadComplexVector give complex values from any file, a real one promoted (zero imaginary parts),
// with the same checks, errors and limits (a value counted at 16 bytes). Promote (matrix_types.h)
// does the same for what was already read real.
//
// All functions are reentrant: no state outlives a call. ReadCsr runs a second thread of its own
// for the length of the call.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "io/io_error.h"
#include "io/matrix_types.h"

namespace gpugmres::io {

// Whether `path` can be read without waiting on a writer: a regular file (stat only, nothing is
// opened). An IoError naming it otherwise: "FILE: is a FIFO (named pipe), not a regular file; ...",
// a directory, socket or device likewise, or "FILE: cannot open: <reason>" when it is not there.
// Every reader of a path checks this first.
// The readers of a path below that read past the header also look at the file's identity, size and
// modification time before and after: a file rewritten, replaced or resized while it was read is an
// IoError "FILE: the file changed while it was read", never a mix of its versions.
void CheckRegularFile(const std::string& path);

// The header of the file at `path`.
MatrixInfo ReadInfo(const std::string& path);

// The header of the file at `path` once the file is seen to hold the data it declares: a Matrix
// Market size line that declares more than the rest of the file can hold (at least 2 bytes a
// value, 6 a coordinate entry, 4 a pattern one) is an IoError at that line, a .npy data section of
// another length than the shape's one at its first byte. Whatever sizes memory by a header reads
// it so: a header that lies is bad input, whatever memory the machine has.
MatrixInfo ReadCheckedInfo(const std::string& path);

// Rows [rowBegin, rowEnd) of the matrix at `path` (rowEnd -1: to the last row), dense.
// A range outside 0 <= rowBegin <= rowEnd <= rows is std::invalid_argument.
DenseBlock ReadDense(const std::string& path, std::int64_t rowBegin = 0, std::int64_t rowEnd = -1,
                     const ReadLimits& limits = {});

// Rows [rowBegin, rowEnd) (rowEnd -1: to the last row) of the matrix at `path` as CSR. A coordinate
// file: symmetric and skew-symmetric halves expanded (as ReadDense does), duplicates summed, columns
// sorted; pattern entries are ones. An array file or .npy: read as ReadDense would (same limits) and
// compressed, its zeros dropped (they are not stored entries). Same errors and messages as ReadDense
// (IoError "FILE:LINE: ..."), the whole file checked to its end even for a row block; a column count
// beyond 2^31-1 is an IoError. Memory: never anything of size rows*cols for a coordinate file; before
// allocating, the header's entry count is checked against ReadLimits::maxBytes (the bytes the CSR
// and the reading need; for a block of rows, the block's own entries once counted) and against the
// file's size (a header that declares more entries than the file could hold, at least ~4 bytes per
// coordinate line, is refused before anything is allocated).
CsrBlock ReadCsr(const std::string& path, std::int64_t rowBegin = 0, std::int64_t rowEnd = -1,
                 const ReadLimits& limits = {}, const CsrOptions& options = {});

// The entries of each row of [rowBegin, rowEnd) (rowEnd -1: to the last row) of the matrix at `path`
// as ReadCsr places them before summing duplicates or dropping zeros: for a coordinate file its
// entries in those rows (an entry off the diagonal of a symmetric or skew-symmetric file in both
// of its rows), counted in one pass over the file that keeps nothing but the counts; for an array
// or .npy file, the nonzero values of those rows, read as ReadCsr reads them. For splitting a
// sparse matrix among processes by its entries (row_blocks.h), before each reads its rows.
// Errors: ReadCsr's, for a coordinate file those of its header and of its rows (a row index out of
// range, fewer or more entries than declared, a line that is no entry, at the line ReadCsr names);
// the columns and values of well-formed lines are left to ReadCsr, which reads every line whole.
std::vector<std::int64_t> ReadRowCounts(const std::string& path, std::int64_t rowBegin = 0, std::int64_t rowEnd = -1);

// Bytes a ReadCsr of `rows` rows of this file needs at most (its result plus the reading's scratch),
// from the header alone, for the tools' memory checks. For a coordinate file: from the declared
// entry count (doubled for symmetric storage); for dense files: the dense block plus its CSR. A
// complex file's values count 16 bytes each (as ReadComplexCsr holds them).
std::uint64_t CsrReadBytes(const MatrixInfo& info, std::int64_t rows);
// The same for a coordinate file whose `rows` rows are known to hold `entries` entries before
// summing (the sum of ReadRowCounts over them); for other files, CsrReadBytes(info, rows).
std::uint64_t CsrReadBytes(const MatrixInfo& info, std::int64_t rows, std::int64_t entries);

// A vector: an n x 1 matrix of either format or a 1-D .npy array. Anything wider is an IoError.
std::vector<double> ReadVector(const std::string& path, const ReadLimits& limits = {});

// The same from a stream (a seekable one for .npy), read from its beginning; `name` stands for
// the file in messages.
MatrixInfo ReadInfo(std::istream& in, const std::string& name);
DenseBlock ReadDense(std::istream& in, const std::string& name, std::int64_t rowBegin = 0,
                     std::int64_t rowEnd = -1, const ReadLimits& limits = {});
std::vector<double> ReadVector(std::istream& in, const std::string& name, const ReadLimits& limits = {});
CsrBlock ReadCsr(std::istream& in, const std::string& name, std::int64_t rowBegin = 0, std::int64_t rowEnd = -1,
                 const ReadLimits& limits = {}, const CsrOptions& options = {});

// The complex forms of ReadDense, ReadCsr and ReadVector: complex values from a complex file, and
// from a real one promoted, bit for bit its real read in the real parts.
ComplexDenseBlock ReadComplexDense(const std::string& path, std::int64_t rowBegin = 0, std::int64_t rowEnd = -1,
                                   const ReadLimits& limits = {});
ComplexCsrBlock ReadComplexCsr(const std::string& path, std::int64_t rowBegin = 0, std::int64_t rowEnd = -1,
                               const ReadLimits& limits = {}, const CsrOptions& options = {});
std::vector<Complex> ReadComplexVector(const std::string& path, const ReadLimits& limits = {});
ComplexDenseBlock ReadComplexDense(std::istream& in, const std::string& name, std::int64_t rowBegin = 0,
                                   std::int64_t rowEnd = -1, const ReadLimits& limits = {});
ComplexCsrBlock ReadComplexCsr(std::istream& in, const std::string& name, std::int64_t rowBegin = 0,
                               std::int64_t rowEnd = -1, const ReadLimits& limits = {}, const CsrOptions& options = {});
std::vector<Complex> ReadComplexVector(std::istream& in, const std::string& name, const ReadLimits& limits = {});

// The readers take any shape; a caller that needs a square matrix checks it here: an IoError
// "FILE: the matrix is R x C; a square matrix is needed" otherwise.
void CheckSquare(const MatrixInfo& info);

// Writes x[0..n) to `path`: a 1-D float64 .npy array, or a Matrix Market `array real general`
// n x 1 matrix with 17 significant digits. An IoError when the extension is neither, when a
// value is NaN or infinite (the readers would refuse it), when `path` names the same file as one
// of `inputs` (same device and inode), or when the file cannot be written.
// n < 0, or x null with n > 0, is std::invalid_argument.
void WriteVector(const std::string& path, const double* x, std::int64_t n,
                 const std::vector<std::string>& inputs = {});

// The same for a rows x cols column-major matrix (leading dimension rows): a 2-D Fortran-order
// .npy array or a Matrix Market `array real general` file.
void WriteMatrix(const std::string& path, const double* a, std::int64_t rows, std::int64_t cols,
                 const std::vector<std::string>& inputs = {});

// The same for complex values: a complex128 ('<c16') .npy array, or a Matrix Market `array complex
// general` file with each part in 17 significant digits. A NaN or infinite part is an IoError.
void WriteComplexVector(const std::string& path, const Complex* x, std::int64_t n, const std::vector<std::string>& inputs = {});
void WriteComplexMatrix(const std::string& path, const Complex* a, std::int64_t rows, std::int64_t cols,
                 const std::vector<std::string>& inputs = {});

}  // namespace gpugmres::io
