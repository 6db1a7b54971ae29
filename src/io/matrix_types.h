// The types every reader and writer of matrix files shares, and that their callers hold: the
// format, the scalar kind, what a header declares, the limits of a read, a dense block of rows and
// a CSR block of rows (real or complex). The readers themselves are in matrix_io.h.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gpugmres::io {

enum class Format { MatrixMarket, Npy };

const char* FormatName(Format format);  // "Matrix Market", ".npy"

using Complex = std::complex<double>;

// The kind of the values a file holds: real (Matrix Market real, integer, pattern; .npy floats and
// integers) or complex (Matrix Market complex; .npy complex128 and complex64, read as complex128).
enum class Scalar { Real, Complex };

const char* ScalarName(Scalar scalar);  // "real", "complex"

// The scalar of a system whose parts have these kinds: complex when any part is complex, the
// real parts then promoted (zero imaginary parts).
inline Scalar CommonScalar(Scalar a, Scalar b) { return a == Scalar::Complex || b == Scalar::Complex ? Scalar::Complex : Scalar::Real; }

// What a file's header declares.
struct MatrixInfo {
  std::string name;               // the file, as errors name it
  Format format = Format::MatrixMarket;
  std::int64_t rows = 0;          // a 1-D .npy array of n elements is n x 1
  std::int64_t cols = 0;
  // Entries stored in the file: the declared count for coordinate; rows*cols for a general
  // array file and .npy; the stored triangle, n(n+1)/2 or n(n-1)/2, for a symmetric or
  // skew-symmetric array file.
  std::int64_t storedEntries = 0;
  bool coordinate = false;        // Matrix Market coordinate (sparse) layout
  std::string field;              // "real", "integer", "pattern", "complex"; .npy: "float64", "int16", "complex128", ...
  std::string symmetry;           // "general", "symmetric", "skew-symmetric", "hermitian"; .npy: "general"
  Scalar scalar = Scalar::Real;   // complex for a complex field or dtype
  bool fortranOrder = false;      // values stored column by column (array files; .npy as declared)
  int dims = 2;                   // .npy: 1 or 2
  std::string dtype;              // .npy: the descr as written, e.g. "<f8"
  std::int64_t dataOffset = 0;    // .npy: where the data begins
  std::int64_t sizeLine = 0;      // Matrix Market: the line holding the sizes

  bool square() const { return rows == cols; }
  bool complex() const { return scalar == Scalar::Complex; }
};

struct ReadLimits {
  // The most bytes the dense block of one ReadDense may take, or the CSR of one ReadCsr of a
  // coordinate file with its reading's scratch (CsrReadBytes); 0: the machine's physical memory.
  std::int64_t maxBytes = 0;
};

// The physical memory of this machine in bytes, the default ReadLimits::maxBytes.
std::int64_t PhysicalMemoryBytes();

// Rows [rowBegin, rowBegin + rows) of a matrix, all its columns; T is double or Complex.
template <class T>
struct DenseBlockOf {
  using Value = T;
  std::int64_t rowBegin = 0;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<T> values;          // column-major, leading dimension rows
  std::int64_t entriesRead = 0;   // entries read from the file (all of them for Matrix Market)

  const T& at(std::int64_t i, std::int64_t j) const { return values[static_cast<std::size_t>(i + j * rows)]; }
};
using DenseBlock = DenseBlockOf<double>;
using ComplexDenseBlock = DenseBlockOf<Complex>;

// Rows [rowBegin, rowBegin + rows) of a matrix in compressed sparse row form, zero-based.
template <class T>
struct CsrBlockOf {
  using Value = T;
  std::int64_t rowBegin = 0;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<std::int64_t> rowPtr;   // rows + 1 offsets, rowPtr[0] = 0, non-decreasing
  std::vector<std::int32_t> colInd;   // per row sorted ascending, no repeats
  std::vector<T> values;
  std::int64_t entriesRead = 0;       // entries read from the file (all of them, as ReadDense counts)
  std::int64_t duplicatesSummed = 0;  // entries of this block added into an earlier entry of the same place
  std::int64_t explicitZeros = 0;     // stored entries of this block whose value is zero (after summing)
  bool zerosDropped = false;          // whether those were dropped (CsrOptions::dropZeros) or kept
  std::int64_t nnz() const { return static_cast<std::int64_t>(values.size()); }
};
using CsrBlock = CsrBlockOf<double>;
using ComplexCsrBlock = CsrBlockOf<Complex>;

// A real block, vector or CSR as complex: the same values with zero imaginary parts.
ComplexDenseBlock Promote(const DenseBlock& real);
ComplexCsrBlock Promote(const CsrBlock& real);
std::vector<Complex> Promote(const std::vector<double>& real);

struct CsrOptions {
  bool dropZeros = false;  // keep explicit zeros by default, as SciPy's mmread does
};

}  // namespace gpugmres::io
