/*
 * Builds and runs a CSR operator whose rows are spread over MPI ranks and which exchanges only the
 * halo of x on each product. The constructor checks every rank's rows collectively, splits them
 * into a diagonal-block CSR and an off-block CSR, agrees with the neighbours on who sends which
 * rows, and creates a graph communicator for the exchange. Allocate and Upload put that state on
 * the device before Apply runs. Apply gathers the values to send on the device, posts a
 * nonblocking neighbour exchange, runs the diagonal product while it travels, then waits and adds
 * the off-block product on the received ghosts. Rounding and RoundingSquares walk both host CSRs
 * together, row by row.
 */
#include "mpi/halo_csr_operator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "linalg/fp_error.h"
#include "linalg/partition.h"

namespace gpugmres {
namespace {

std::string Num(std::int64_t v) { return std::to_string(v); }

// The halo's values travel as themselves: MPI_DOUBLE, or MPI_C_DOUBLE_COMPLEX for pairs of doubles.
MPI_Datatype MpiTypeOf(double) { return MPI_DOUBLE; }
MPI_Datatype MpiTypeOf(Complex) { return MPI_C_DOUBLE_COMPLEX; }

// A value to exchange must be finite (both parts of a complex one).
void CheckedToSend(double v) { CheckedFinite(v, "GMRES: vector to exchange (own rows)"); }
void CheckedToSend(Complex v) {
  CheckedToSend(v.real());
  CheckedToSend(v.imag());
}

}  // namespace

// Picks the 64-bit arrays only when rowPtr64 holds something. A wide HostCsr always has at least
// the leading 0 there, so an empty rowPtr64 means the 32-bit arrays are in use.
template <class S>
CsrViewOf<S> HaloCsrOperatorOf<S>::HostCsr::View() const {
  CsrViewOf<S> v;
  v.rows = rows;
  v.cols = cols;
  v.nnz = nnz;
  if (rowPtr64.empty()) {
    v.rowPtr32 = rowPtr32.data();
    v.colInd32 = colInd32.data();
  } else {
    v.rowPtr64 = rowPtr64.data();
    v.colInd64 = colInd64.data();
  }
  v.values = values.data();
  return v;
}

template <class S>
HaloCsrOperatorOf<S>::HaloCsrOperatorOf(const CsrViewOf<S>& A, MpiPartition& part)
    : part_(part), rows_(A.rows), cols_(A.cols), begin_(part.RowBegin()) {
  // Every rank learns every block, as (begin, count) pairs. For example, three ranks holding rows
  // 0..3, none and 4..9 give all = {0,4, 4,0, 4,6}.
  const MPI_Comm comm = part.Comm();
  const int ranks = part.Ranks(), rank = part.Rank();
  // Every rank's block, as the ranks hold them (not necessarily the balanced ones).
  long long mine[2] = {static_cast<long long>(part.RowBegin()), static_cast<long long>(part.RowCount())};
  std::vector<long long> all(2 * static_cast<std::size_t>(ranks));
  MPI_Allgather(mine, 2, MPI_LONG_LONG, all.data(), 2, MPI_LONG_LONG, comm);
  std::vector<RowBlock> blocks(static_cast<std::size_t>(ranks));
  for (std::size_t r = 0; r < blocks.size(); ++r) blocks[r] = RowBlock{all[2 * r], all[2 * r + 1]};

  // Each check runs only if the previous one passed. ReceiveLists throws std::invalid_argument for
  // a column with no owner, and that is caught like the others.
  std::string bad;
  try {
    CheckRowBlocks(blocks, part.Order());
    if (A.rows != part.RowCount() || A.cols != part.Order()) {
      bad = "CSR: rank " + std::to_string(rank) + "'s rows must be " + Num(part.RowCount()) + " x " +
            Num(part.Order()) + " (its block of rows, all columns), not " + Num(A.rows) + " x " + Num(A.cols);
    }
    if (bad.empty()) bad = CheckCsr(A);
    if (bad.empty()) receives_ = ReceiveLists(blocks, rank, A);
  } catch (const std::invalid_argument& e) {
    bad = e.what();
  }
  // Bad rows on one rank: all agree before the exchanges of the plan, so that none waits.
  const int failing = bad.empty() ? INT_MAX : rank;
  int lowest = INT_MAX;
  MPI_Allreduce(&failing, &lowest, 1, MPI_INT, MPI_MIN, comm);
  if (!bad.empty()) throw std::invalid_argument(bad);
  if (lowest != INT_MAX) throw PeerFailure(lowest, kFailureInput);

  // The own rows split: diagonal block (columns - begin) and off-block part (ghost indices).
  const std::int64_t ghosts = receives_.Size();
  const std::int64_t end = begin_ + rows_;
  std::int64_t nnzDiag = 0;
  for (std::int64_t k = 0; k < A.nnz; ++k) nnzDiag += (A.Col(k) >= begin_ && A.Col(k) < end) ? 1 : 0;
  diag_.rows = off_.rows = rows_;
  diag_.cols = rows_;
  off_.cols = ghosts;
  diag_.nnz = nnzDiag;
  off_.nnz = A.nnz - nnzDiag;
  for (HostCsr* h : {&diag_, &off_}) {
    // The width is decided for each part on its own, so the diagonal block may use 32-bit indices
    // while the off-block part uses 64-bit ones.
    const bool wide = CsrIndex64(h->cols, h->nnz);
    if (wide) {
      h->rowPtr64.reserve(static_cast<std::size_t>(rows_ + 1));
      h->rowPtr64.push_back(0);
      h->colInd64.reserve(static_cast<std::size_t>(h->nnz));
    } else {
      h->rowPtr32.reserve(static_cast<std::size_t>(rows_ + 1));
      h->rowPtr32.push_back(0);
      h->colInd32.reserve(static_cast<std::size_t>(h->nnz));
    }
    h->values.reserve(static_cast<std::size_t>(h->nnz));
  }
  // Like View, this uses an empty rowPtr64 to mean that the 32-bit arrays are in use.
  auto add = [](HostCsr& h, std::int64_t col, S value) {
    if (h.rowPtr64.empty()) {
      h.colInd32.push_back(static_cast<std::int32_t>(col));
    } else {
      h.colInd64.push_back(col);
    }
    h.values.push_back(value);
  };
  // Pushes the running count of values, so rowPtr[i+1] is the number of entries through row i.
  // Both parts close every row, even a row with no entries.
  auto endRow = [](HostCsr& h) {
    if (h.rowPtr64.empty()) {
      h.rowPtr32.push_back(static_cast<std::int32_t>(h.values.size()));
    } else {
      h.rowPtr64.push_back(static_cast<std::int64_t>(h.values.size()));
    }
  };
  for (std::int64_t i = 0; i < rows_; ++i) {
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      const std::int64_t c = A.Col(k);
      if (c >= begin_ && c < end) {
        add(diag_, c - begin_, A.values[k]);
      } else {
        // The ghost index is the column's place in the ascending receive list, and c is always
        // there because ReceiveLists gathered every column outside the block. For example, indices
        // {2,7,9} and c = 7 give ghost index 1.
        const auto at = std::lower_bound(receives_.indices.begin(), receives_.indices.end(), c);
        add(off_, at - receives_.indices.begin(), A.values[k]);
      }
    }
    endRow(diag_);
    endRow(off_);
  }

  // The send lists: each rank tells each owner which of its rows it needs.
  std::vector<int> want(static_cast<std::size_t>(ranks), 0), wantAt(static_cast<std::size_t>(ranks), 0);
  for (std::size_t i = 0; i < receives_.ranks.size(); ++i) {
    want[static_cast<std::size_t>(receives_.ranks[i])] = static_cast<int>(receives_.Count(i));
    wantAt[static_cast<std::size_t>(receives_.ranks[i])] = static_cast<int>(receives_.offsets[i]);
  }
  std::vector<int> give(static_cast<std::size_t>(ranks), 0), giveAt(static_cast<std::size_t>(ranks), 0);
  // Transposes the counts: give[r] becomes how many of this rank's own rows rank r needs.
  MPI_Alltoall(want.data(), 1, MPI_INT, give.data(), 1, MPI_INT, comm);
  std::int64_t asked = 0;
  // Prefix sums of give. For example, give {0,3,2} yields giveAt {0,0,3} and asked = 5.
  for (std::size_t r = 0; r < give.size(); ++r) {
    giveAt[r] = static_cast<int>(asked);
    asked += give[r];
  }
  std::vector<long long> needed(receives_.indices.begin(), receives_.indices.end());
  std::vector<long long> toSend(static_cast<std::size_t>(asked));
  // Each rank sends the global columns it needs to their owners. toSend receives the requested
  // global rows, grouped by the requesting rank in rank order.
  MPI_Alltoallv(needed.data(), want.data(), wantAt.data(), MPI_LONG_LONG, toSend.data(), give.data(), giveAt.data(),
                MPI_LONG_LONG, comm);
  for (std::size_t r = 0; r < give.size(); ++r) {
    // Ranks that ask for nothing are skipped. Their spans are empty, so the stored end offsets
    // stay contiguous after the leading 0.
    if (give[r] == 0) continue;
    sends_.ranks.push_back(static_cast<int>(r));
    sends_.offsets.push_back(giveAt[r] + give[r]);
  }
  sends_.indices.assign(toSend.begin(), toSend.end());

  std::vector<int> both(receives_.ranks);
  both.insert(both.end(), sends_.ranks.begin(), sends_.ranks.end());
  std::sort(both.begin(), both.end());
  neighbours_ = static_cast<int>(std::unique(both.begin(), both.end()) - both.begin());

  // The exchange's layout, in the order of the graph's sources and destinations.
  for (std::size_t i = 0; i < sends_.ranks.size(); ++i) {
    sendCounts_.push_back(static_cast<int>(sends_.Count(i)));
    sendDispls_.push_back(static_cast<int>(sends_.offsets[i]));
  }
  for (std::size_t i = 0; i < receives_.ranks.size(); ++i) {
    receiveCounts_.push_back(static_cast<int>(receives_.Count(i)));
    receiveDispls_.push_back(static_cast<int>(receives_.offsets[i]));
  }
  // Sized once here; Pack, Exchange and Apply reuse these buffers on every product.
  sendBuffer_.assign(sends_.indices.size(), S(0.0));
  receiveBuffer_.assign(receives_.indices.size(), S(0.0));

  // The rows to send, each once (a row sent to two neighbours is gathered once), as own rows: the
  // gather's indices into x. sendSlot_ places each value of the send list.
  std::vector<std::int64_t> unique(sends_.indices.begin(), sends_.indices.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  sendSlot_.reserve(sends_.indices.size());
  for (std::int64_t g : sends_.indices) {
    sendSlot_.push_back(std::lower_bound(unique.begin(), unique.end(), g) - unique.begin());
  }
  // 64-bit gather indices are used only when the own row count exceeds INT32_MAX - 1.
  sendIndex64_ = rows_ > std::numeric_limits<std::int32_t>::max() - 1;
  for (std::int64_t g : unique) {
    if (sendIndex64_) {
      sendRows64_.push_back(g - begin_);
    } else {
      sendRows32_.push_back(static_cast<std::int32_t>(g - begin_));
    }
  }
  packed_.assign(unique.size(), S(0.0));

  // The receive ranks are the in-edges and the send ranks the out-edges. Reorder 0 keeps the rank
  // numbering, so the ranks held in the lists remain valid in graph_.
  MPI_Dist_graph_create_adjacent(comm, static_cast<int>(receives_.ranks.size()), receives_.ranks.data(),
                                 MPI_UNWEIGHTED, static_cast<int>(sends_.ranks.size()), sends_.ranks.data(),
                                 MPI_UNWEIGHTED, MPI_INFO_NULL, 0, &graph_);
}

template <class S>
HaloCsrOperatorOf<S>::~HaloCsrOperatorOf() {
  Release();
  // MPI_Comm_free may not be called after MPI_Finalize, so the graph is freed only while MPI is
  // still running.
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized && graph_ != MPI_COMM_NULL) MPI_Comm_free(&graph_);
}

template <class S>
std::uint64_t HaloCsrOperatorOf<S>::DeviceBytes() const {
  constexpr long double value = sizeof(S);
  long double bytes =
      static_cast<long double>(DeviceCsrOf<S>::BytesFor(rows_, rows_, diag_.nnz)) + spDiag_.BufferBytes();
  // The rows to send (whole doubles, as allocated) and the values gathered at them.
  const long double sends = static_cast<long double>(packed_.size());
  // The row indices are counted in whole doubles, as Allocate rounds them. For example, five
  // 32-bit indices take ceil(20/8) = 3 doubles, which is 24 bytes, matching (5+1)/2 = 3 in
  // Allocate.
  bytes += 8.0L * std::ceil((sendIndex64_ ? 8.0L : 4.0L) * sends / 8.0L) + value * sends;
  if (Ghosts() > 0) {
    bytes += static_cast<long double>(DeviceCsrOf<S>::BytesFor(rows_, Ghosts(), off_.nnz)) + value * Ghosts() +
             spOff_.BufferBytes();
  }
  return SaturatedBytes(bytes);
}

template <class S>
std::uint64_t HaloCsrOperatorOf<S>::ApplyBytes() const {
  constexpr std::uint64_t value = sizeof(S);
  long double bytes = static_cast<long double>(SpMVBytes(rows_, diag_.nnz, CsrIndex64(rows_, diag_.nnz), value));
  if (Ghosts() > 0) {
    bytes += static_cast<long double>(SpMVBytes(rows_, off_.nnz, CsrIndex64(Ghosts(), off_.nnz), value));
  }
  bytes += static_cast<long double>(GatherBytes(static_cast<std::int64_t>(packed_.size()), sendIndex64_, value));
  return SaturatedBytes(bytes);
}

template <class S>
void HaloCsrOperatorOf<S>::Allocate() {
  deviceDiag_.Allocate(diag_.View());
  if (Ghosts() > 0) {
    deviceOff_.Allocate(off_.View());
    ghosts_ = DeviceBufferOf<S>(Ghosts());
  }
  const std::int64_t sends = static_cast<std::int64_t>(packed_.size());
  if (sends > 0) {
    // Two 32-bit indices share one double, so the count is rounded up.
    sendRows_ = DeviceBuffer(sendIndex64_ ? sends : (sends + 1) / 2);  // indices in whole doubles
    sendValues_ = DeviceBufferOf<S>(sends);
  }
}

template <class S>
void HaloCsrOperatorOf<S>::Upload() {
  deviceDiag_.Upload(diag_.View());
  if (Ghosts() > 0) deviceOff_.Upload(off_.View());
  if (!packed_.empty()) {
    // The send rows go up as raw elements of 4 or 8 bytes, matching sendIndex64_.
    const void* rows = sendIndex64_ ? static_cast<const void*>(sendRows64_.data()) : sendRows32_.data();
    CheckStatus("cublasSetVector", SetVectorBytes(static_cast<int>(packed_.size()), sendIndex64_ ? 8 : 4,
                                                  rows, sendRows_.at()));
  }
}

template <class S>
void HaloCsrOperatorOf<S>::Release() noexcept {
  // The sparse descriptions refer to the device arrays, so they are dropped before those arrays
  // are released. Clearing described_ makes the next Apply describe the products again.
  spDiag_ = SparseCsrOf<S>();
  spOff_ = SparseCsrOf<S>();
  pack_ = SparseGatherOf<S>();
  described_ = false;
  deviceDiag_.Release();
  deviceOff_.Release();
  ghosts_.reset();
  sendRows_.reset();
  sendValues_.reset();
}

template <class S>
void HaloCsrOperatorOf<S>::Pack(const S* x) {
  // With nothing to send there is no gather and no download; Start still takes part in the
  // exchange.
  if (sendBuffer_.empty()) return;
  // The gather is described at the first Pack, after Allocate and Upload have filled sendRows_.
  if (!pack_.Described()) {
    pack_ = SparseGatherOf<S>(rows_, static_cast<std::int64_t>(packed_.size()), sendRows_.at(), sendValues_.at(),
                         sendIndex64_, x);
  }
  // packed[k] = x_own[sendRows[k]] for the rows to send, each once; then exactly those values come
  // to the host and are placed in the send list
  pack_.Run(x);
  Download(static_cast<int>(packed_.size()), sendValues_.at(), packed_.data());
  // A value that is not finite is this rank's failure; its neighbours get zeros instead.
  for (const S& v : packed_) CheckedToSend(v);
  // Fans the unique values out to every entry of the send list, duplicates included.
  for (std::size_t k = 0; k < sendBuffer_.size(); ++k) sendBuffer_[k] = packed_[static_cast<std::size_t>(sendSlot_[k])];
}

template <class S>
void HaloCsrOperatorOf<S>::Start() {
  const double t0 = MPI_Wtime();
  MPI_Ineighbor_alltoallv(sendBuffer_.data(), sendCounts_.data(), sendDispls_.data(), MpiTypeOf(S()),
                          receiveBuffer_.data(), receiveCounts_.data(), receiveDispls_.data(), MpiTypeOf(S()), graph_,
                          &request_);
  // The time spent posting the exchange is kept so that Wait can add it to the exchange's total
  // time.
  started_ = MPI_Wtime() - t0;
}

template <class S>
void HaloCsrOperatorOf<S>::Wait() noexcept {
  const double t0 = MPI_Wtime();
  MPI_Wait(&request_, MPI_STATUS_IGNORE);
  const double t = started_ + (MPI_Wtime() - t0);
  part_.commSeconds += t;
  part_.exchangeSeconds += t;
  ++part_.exchanges;
  // Counts every entry of the send list, so a row sent to two neighbours counts twice.
  part_.bytesSent += sendBuffer_.size() * sizeof(S);
  part_.bytesReceived += receiveBuffer_.size() * sizeof(S);
}

template <class S>
void HaloCsrOperatorOf<S>::Exchange() noexcept {
  // Sends zeros but still takes part in one exchange. This keeps this rank's exchanges matched
  // with the neighbours' products when it has no product of its own to run.
  std::fill(sendBuffer_.begin(), sendBuffer_.end(), S(0.0));
  Start();
  Wait();
}

template <class S>
void HaloCsrOperatorOf<S>::Apply(S alpha, const S* x, S beta, S* y) {
  // Whatever fails, this rank takes its part in the exchange before it throws.
  std::exception_ptr failure;
  try {
    // If Pack fails, the failure is kept and zeros are sent, so the neighbours still receive their
    // exchange.
    Pack(x);
  } catch (...) {
    failure = std::current_exception();
    std::fill(sendBuffer_.begin(), sendBuffer_.end(), S(0.0));
  }
  Start();
  try {
    // After a failure the remaining steps are skipped, so the failure rethrown is always the first
    // one. Ranks with no rows skip the products.
    if (!failure && rows_ > 0) {
      // The products are described at the first Apply with the pointers it is given.
      if (!described_) {
        spDiag_ = SparseCsrOf<S>(rows_, rows_, diag_.nnz, deviceDiag_.RowPtr(), deviceDiag_.ColInd(), deviceDiag_.Values(),
                            deviceDiag_.Index64(), x, y);
        if (Ghosts() > 0) {
          spOff_ = SparseCsrOf<S>(rows_, Ghosts(), off_.nnz, deviceOff_.RowPtr(), deviceOff_.ColInd(), deviceOff_.Values(),
                             deviceOff_.Index64(), ghosts_.at(), y);
        }
        described_ = true;
      }
      // y = alpha*A_diag*x_own + beta*y, while the halo travels
      spDiag_.SpMV(alpha, x, beta, y);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Every path reaches Wait, so the posted request always completes before Apply returns or
  // throws.
  Wait();
  try {
    if (!failure && rows_ > 0 && Ghosts() > 0) {
      gpugmres::Upload(static_cast<int>(Ghosts()), receiveBuffer_.data(), ghosts_.at());
      // y = y + alpha*A_off*x_ghost
      spOff_.SpMV(alpha, ghosts_.at(), S(1.0), y);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

template <class S>
RoundingWeights HaloCsrOperatorOf<S>::Rounding() const {
  const CsrViewOf<S> d = diag_.View(), o = off_.View();
  ScaledSquares sum;
  double largest = 0.0;
  // For each row, the magnitudes of both parts are added as squares, and the result is scaled by a
  // weight that depends on the row's total entry count. The largest weight is kept as well.
  for (std::int64_t i = 0; i < rows_; ++i) {
    ScaledSquares squares;
    for (const CsrViewOf<S>* v : {&d, &o}) {
      for (std::int64_t k = v->RowPtr(i); k < v->RowPtr(i + 1); ++k) squares.Add(std::abs(v->values[k]));
    }
    const std::int64_t entries = d.RowPtr(i + 1) - d.RowPtr(i) + o.RowPtr(i + 1) - o.RowPtr(i);
    const double w = RowRoundingWeight<S>(static_cast<double>(entries));
    sum.Combine(squares.Scaled(w));
    largest = std::max(largest, w);
  }
  return {sum, largest, true};
}

template <class S>
ScaledSquares HaloCsrOperatorOf<S>::RoundingSquares(const S* x, const S* b) const {
  const CsrViewOf<S> d = diag_.View(), o = off_.View();
  // |a|*|x| of either scalar, in long double
  const auto product = [](S a, S v) {
    return static_cast<long double>(std::abs(a)) * static_cast<long double>(std::abs(v));
  };
  ScaledSquares sum;
  // Each row's term is |b_i| plus the sum of |a|·|x| over its entries, accumulated in long double.
  // Here x is indexed by global column: a diagonal column adds begin_, and a ghost index maps back
  // through receives_.indices. For example, with indices {2,7,9}, ghost index 1 reads x[7].
  for (std::int64_t i = 0; i < rows_; ++i) {
    long double t = std::abs(b[i]);
    for (std::int64_t k = d.RowPtr(i); k < d.RowPtr(i + 1); ++k) t += product(d.values[k], x[begin_ + d.Col(k)]);
    for (std::int64_t k = o.RowPtr(i); k < o.RowPtr(i + 1); ++k) {
      t += product(o.values[k], x[receives_.indices[static_cast<std::size_t>(o.Col(k))]]);
    }
    const std::int64_t entries = d.RowPtr(i + 1) - d.RowPtr(i) + o.RowPtr(i + 1) - o.RowPtr(i);
    const long double s = RowRoundingWeight<S>(static_cast<double>(entries)) * t;
    sum.Add(static_cast<double>(s));
  }
  return sum;
}

// Instantiated for both scalars, matching the extern template declarations.
template class HaloCsrOperatorOf<double>;
template class HaloCsrOperatorOf<Complex>;

}  // namespace gpugmres
