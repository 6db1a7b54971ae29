// Matrix Market files: the header, the dense read of a row block, the writer.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "matrix_io.h"

namespace gpugmres::io {

class OutputFile;

MatrixInfo ReadMatrixMarketInfo(std::istream& in, const std::string& name);

DenseBlock ReadMatrixMarketDense(std::istream& in, const std::string& name, std::int64_t rowBegin,
                                 std::int64_t rowEnd, const ReadLimits& limits);

// An `array real general` rows x cols file of the column-major a, 17 significant digits a value.
void WriteMatrixMarket(OutputFile& out, const double* a, std::int64_t rows, std::int64_t cols);

}  // namespace gpugmres::io
