// The dense matrix as an operator: A (or this process's block of rows of it) uploaded once as it
// is stored, column-major or row-major, and applied with Dgemv ('n' or 't'), or Zgemv for complex
// entries ('N' or 'T': a row-major matrix is the plain transpose of the stored one, not its
// conjugate transpose).
#pragma once

#include <cstdint>
#include <string>

#include "linalg/device_buffer.h"
#include "linalg/operators/operator.h"

namespace gpugmres {

// A dense rows x cols matrix in host memory: column-major, element (i, j) at data[i + j*ld] with
// ld >= rows; or, when transposed, row-major (NumPy's C order), element (i, j) at data[j + i*ld]
// with ld >= cols: the same memory read as A^T in column-major storage, so that it is used as it
// is, never converted.
template <class S>
struct MatrixViewOf {
  const S* data = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t ld = 0;
  bool transposed = false;

  S At(std::int64_t i, std::int64_t j) const { return transposed ? data[j + i * ld] : data[i + j * ld]; }
  // The stored column-major matrix: A itself, or A^T when transposed.
  std::int64_t StoredRows() const { return transposed ? cols : rows; }
  std::int64_t StoredCols() const { return transposed ? rows : cols; }
};
using MatrixView = MatrixViewOf<double>;
using ComplexMatrixView = MatrixViewOf<Complex>;

// The first entry of A that is not finite, as "NaN at (i, j)" or "an infinity at (i, j)" with
// i and j A's row and column, or "" when all are finite. Reads A once, in storage order. A complex
// entry is NaN when either part is, otherwise an infinity when either part is.
std::string FirstNonFiniteEntry(const MatrixView& A);
std::string FirstNonFiniteEntry(const ComplexMatrixView& A);

template <class S>
class DenseOperatorOf final : public OperatorOf<S> {
 public:
  // Describes A; nothing is copied here (the solver checks the sizes at its entry). With
  // checkValues, Upload also checks that every value is finite, block by block just before it
  // sends the block (so that the check and the transfer share one read of A from memory, the
  // transfer finding the block still in cache), and throws std::invalid_argument ("A contains NaN
  // at (i, j)") with nothing of the operator left on the device.
  explicit DenseOperatorOf(const MatrixViewOf<S>& A, bool checkValues = false) : A_(A), checkValues_(checkValues) {}

  // The device bytes of a rows x cols block: sizeof(S)*rows*cols (8 or 16 per entry).
  static std::uint64_t DeviceBytesFor(std::int64_t rows, std::int64_t cols);

  std::int64_t Rows() const override { return A_.rows; }
  std::int64_t Cols() const override { return A_.cols; }
  const char* Kind() const override { return "dense"; }
  std::uint64_t DeviceBytes() const override { return DeviceBytesFor(A_.rows, A_.cols); }
  // The product reads the matrix, x and y and writes y: sizeof(S)*(rows*cols + cols + 2*rows).
  std::uint64_t ApplyBytes() const override;

  void Allocate() override;
  void Upload() override;
  void Release() noexcept override { DevA.reset(); }
  void Apply(S alpha, const S* x, S beta, S* y) override;
  // Every row sums cols products: w = RowRoundingWeight<S>(cols), and the row sums are
  // w^2 * ||A||_F^2.
  RoundingWeights Rounding() const override;
  ScaledSquares RoundingSquares(const S* x, const S* b) const override;

 private:
  MatrixViewOf<S> A_;
  bool checkValues_;
  DeviceBufferOf<S> DevA;
};

using DenseOperator = DenseOperatorOf<double>;
using ComplexDenseOperator = DenseOperatorOf<Complex>;

}  // namespace gpugmres
