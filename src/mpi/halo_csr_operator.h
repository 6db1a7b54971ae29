// A sparse matrix distributed by rows over MPI ranks as an operator that exchanges only its halo:
// each product brings from the neighbours just the entries of x that the own rows touch outside
// the own block, instead of gathering the whole vector.
//
// The own rows are split into the diagonal block (own columns, renumbered 0 .. rows-1) and the
// off-block part (the halo's columns, renumbered 0 .. ghosts-1 in receive order, halo_plan.h),
// each uploaded as a CSR of its own. A product y := alpha*A*x + beta*y, x the own rows:
//   pack the entries the neighbours need from x on the device (one gather of x at the send
//   list's own rows into a send buffer) and download exactly them,
//   start the exchange (MPI_Ineighbor_alltoallv on a graph communicator of the neighbours),
//   y := alpha*A_diag*x + beta*y while it runs,
//   wait, upload the ghosts, y := y + alpha*A_off*x_ghost.
// Every rank takes part in one exchange per product whether its own work failed or not
// (operator.h); a rank that failed sends zeros, and the solver's next sum tells everyone.
//
// S is the scalar of the values: double, or Complex, whose halo travels as MPI_C_DOUBLE_COMPLEX.
//
// Not thread-safe; one thread of a process calls it, like the partition.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <vector>

#include "linalg/csr_view.h"
#include "linalg/device_buffer.h"
#include "linalg/device_csr.h"
#include "mpi/halo_plan.h"
#include "mpi/mpi_partition.h"
#include "linalg/operators/operator.h"
#include "device/sparse.h"

namespace gpugmres {

template <class S>
class HaloCsrOperatorOf final : public OperatorOf<S> {
 public:
  // Collective over the partition's communicator: every rank calls it with its own rows (A.rows =
  // part.RowCount(), A.cols = n, global column indices); the host arrays are copied, split.
  // The blocks are those of the ranks' RowBegin and RowCount, any contiguous blocks in rank
  // order. Bad rows on one rank (CheckCsr's message, or a shape that is not its block) throw
  // std::invalid_argument on that rank and PeerFailure(rank, 2) on the others.
  HaloCsrOperatorOf(const CsrViewOf<S>& A, MpiPartition& part);
  // Frees the graph communicator; must run before MPI_Finalize.
  ~HaloCsrOperatorOf() override;
  HaloCsrOperatorOf(const HaloCsrOperatorOf&) = delete;
  HaloCsrOperatorOf& operator=(const HaloCsrOperatorOf&) = delete;

  std::int64_t Rows() const override { return rows_; }
  std::int64_t Cols() const override { return cols_; }
  const char* Kind() const override { return "csr"; }
  std::uint64_t DeviceBytes() const override;
  std::uint64_t ApplyBytes() const override;

  void Allocate() override;
  void Upload() override;
  void Release() noexcept override;
  void Apply(S alpha, const S* x, S beta, S* y) override;
  bool TakesOwnRows() const override { return true; }
  void Exchange() noexcept override;
  // A row sums its diagonal-block and off-block entries (two products, one sum of them all).
  RoundingWeights Rounding() const override;
  ScaledSquares RoundingSquares(const S* x, const S* b) const override;

  // The plan: global columns received from each neighbour, global rows sent to each.
  const HaloLists& Receives() const { return receives_; }
  const HaloLists& Sends() const { return sends_; }
  // Distinct ranks this one sends to or receives from.
  int Neighbours() const { return neighbours_; }
  std::int64_t Ghosts() const { return receives_.Size(); }
  std::int64_t DiagonalNonzeros() const { return diag_.nnz; }
  std::int64_t OffBlockNonzeros() const { return off_.nnz; }

 private:
  // A host CSR of 32- or 64-bit indices and its view.
  struct HostCsr {
    std::int64_t rows = 0, cols = 0, nnz = 0;
    std::vector<std::int32_t> rowPtr32, colInd32;
    std::vector<std::int64_t> rowPtr64, colInd64;
    std::vector<S> values;
    CsrViewOf<S> View() const;
  };
  // The send buffer from the device vector x of the own rows; throws DeviceError or
  // FloatingPointError (an entry to send that is not finite) with zeros in the buffer.
  void Pack(const S* x);
  // Posts the exchange of sendBuffer_ into receiveBuffer_, and waits for it.
  void Start();
  void Wait() noexcept;

  MpiPartition& part_;
  std::int64_t rows_ = 0, cols_ = 0, begin_ = 0;
  HostCsr diag_, off_;
  HaloLists receives_, sends_;
  int neighbours_ = 0;
  // The send list as own row numbers (sends_.indices - begin), 32-bit while the rows fit.
  bool sendIndex64_ = false;
  std::vector<std::int32_t> sendRows32_;  // the rows to send, each once, as own rows
  std::vector<std::int64_t> sendRows64_;
  std::vector<std::int64_t> sendSlot_;  // per entry of the send list: its row's place among them
  std::vector<S> packed_;               // the values of those rows, as downloaded
  std::vector<int> sendCounts_, sendDispls_, receiveCounts_, receiveDispls_;
  std::vector<S> sendBuffer_, receiveBuffer_;
  MPI_Comm graph_ = MPI_COMM_NULL;
  MPI_Request request_ = MPI_REQUEST_NULL;
  double started_ = 0.0;

  DeviceCsrOf<S> deviceDiag_, deviceOff_;
  DeviceBufferOf<S> ghosts_;
  // The send list's rows (indices in whole doubles) and the values gathered at them, on the device.
  DeviceBuffer sendRows_;
  DeviceBufferOf<S> sendValues_;
  SparseCsrOf<S> spDiag_, spOff_;  // described at the first product
  SparseGatherOf<S> pack_;         // likewise
  bool described_ = false;
};

using HaloCsrOperator = HaloCsrOperatorOf<double>;
using ComplexHaloCsrOperator = HaloCsrOperatorOf<Complex>;
extern template class HaloCsrOperatorOf<double>;
extern template class HaloCsrOperatorOf<Complex>;

}  // namespace gpugmres
