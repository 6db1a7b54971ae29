// NumPy .npy files: the header, the dense read of a row block, the writer.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "io/matrix_types.h"

namespace gpugmres::io {

class OutputFile;

MatrixInfo ReadNpyInfo(std::istream& in, const std::string& name);
// The same, refused at the data's first byte when the data section is not as long as the shape says.
MatrixInfo ReadNpyCheckedInfo(std::istream& in, const std::string& name);

// T double: a complex dtype is refused (RefuseComplex, at the header). T Complex: any dtype, a real
// one promoted, complex64 widened to complex128.
template <class T>
DenseBlockOf<T> ReadNpyDense(std::istream& in, const std::string& name, std::int64_t rowBegin, std::int64_t rowEnd,
                             const ReadLimits& limits);

// A little-endian float64 array of the column-major rows x cols a: 1-D (n,) when oneDimensional
// (cols must then be 1), otherwise 2-D in Fortran order. Format version 1.0. Complex values: a
// complex128 ('<c16') array.
void WriteNpy(OutputFile& out, const double* a, std::int64_t rows, std::int64_t cols, bool oneDimensional);
void WriteNpy(OutputFile& out, const Complex* a, std::int64_t rows, std::int64_t cols, bool oneDimensional);

}  // namespace gpugmres::io
