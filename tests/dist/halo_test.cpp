// Sparse products over MPI ranks that exchange only the halo, on the host device of each rank.
// Run under `mpirun -np P` (CTest runs P = 1 to 4). Every rank builds the same whole test matrix
// and keeps its own rows, so that each can compare with a plain computation on the whole. A
// failed check prints on the rank that saw it; the exit status is non-zero on every rank when any
// rank failed a check. A case that hangs is ended by an alarm that names it.
#include <mpi.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"
#include "linalg/device_buffer.h"
#include "device/device_error.h"
#include "linalg/fp_error.h"
#include "linalg/gmres.h"
#include "mpi/halo_csr_operator.h"
#include "mpi/halo_plan.h"
#include "device/host/host_device_faults.h"
#include "linalg/preconditioners/ilu0.h"
#include "mpi/mpi_partition.h"
#include "mpi/mpi_session.h"
#include "mpi/outcome.h"
#include "linalg/preconditioners/preconditioners.h"
#include "rank_check.h"
#include "mpi/row_blocks.h"
#include "families/families.h"

namespace gpugmres {
namespace {

using hostdev::Entry;

// --- matrices ----------------------------------------------------------------------------------

// A whole CSR matrix, built alike on every rank, and the rows of one block of it.
struct Csr {
  Csr(std::string name_, std::int64_t n_) : name(std::move(name_)), n(n_) {}
  std::string name;
  std::int64_t n = 0;
  std::vector<std::int64_t> rowPtr{0};
  std::vector<std::int64_t> colInd;
  std::vector<double> values;

  void Add(std::int64_t c, double v) {
    colInd.push_back(c);
    values.push_back(v);
  }
  void EndRow() { rowPtr.push_back(static_cast<std::int64_t>(values.size())); }
  std::int64_t Rows() const { return static_cast<std::int64_t>(rowPtr.size()) - 1; }
  CsrView View() const {
    return CsrView{Rows(), n, static_cast<std::int64_t>(values.size()), nullptr, rowPtr.data(), nullptr,
                   colInd.data(), values.data()};
  }
  Csr RowsOf(RowBlock b) const {
    Csr r(name, n);
    for (std::int64_t i = b.begin; i < b.end(); ++i) {
      for (std::int64_t k = rowPtr[static_cast<std::size_t>(i)]; k < rowPtr[static_cast<std::size_t>(i + 1)]; ++k) {
        r.Add(colInd[static_cast<std::size_t>(k)], values[static_cast<std::size_t>(k)]);
      }
      r.EndRow();
    }
    return r;
  }
  // b = A*1 over the rows of b, summed in column order.
  std::vector<double> OnesProduct(RowBlock b) const {
    std::vector<double> y;
    for (std::int64_t i = b.begin; i < b.end(); ++i) {
      double s = 0;
      for (std::int64_t k = rowPtr[static_cast<std::size_t>(i)]; k < rowPtr[static_cast<std::size_t>(i + 1)]; ++k) {
        s += values[static_cast<std::size_t>(k)];
      }
      y.push_back(s);
    }
    return y;
  }
};

// Tridiagonal, unsymmetric, and each row i coupled to row n-1-i: every row block reaches the
// mirrored one, across the whole matrix.
Csr FarCoupling(std::int64_t n) {
  Csr a{"far coupling " + std::to_string(n), n};
  for (std::int64_t i = 0; i < n; ++i) {
    if (i > 0) a.Add(i - 1, -0.8);
    a.Add(i, 4.0);
    if (i + 1 < n) a.Add(i + 1, -1.2);
    if (n - 1 - i != i && std::abs(n - 1 - 2 * i) > 1) a.Add(n - 1 - i, 0.7);
    a.EndRow();
  }
  return a;
}

// A random pattern: four entries per row in random columns (unsorted, a repeat summed), and a
// dominant diagonal.
Csr RandomPattern(std::int64_t n, std::uint64_t seed) {
  Csr a{"random pattern " + std::to_string(n), n};
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<std::int64_t> col(0, n - 1);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (std::int64_t i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) a.Add(col(gen), val(gen));
    a.Add(i, 9.0);
    a.EndRow();
  }
  return a;
}

// Tridiagonal inside each rank's block only: no rank needs another's entries.
Csr BlockTridiagonal(std::int64_t n, int ranks) {
  Csr a{"block diagonal " + std::to_string(n), n};
  for (int r = 0; r < ranks; ++r) {
    const RowBlock b = RowBlockOf(n, r, ranks);
    for (std::int64_t i = b.begin; i < b.end(); ++i) {
      if (i > b.begin) a.Add(i - 1, -1.0);
      a.Add(i, 3.0 + 0.1 * static_cast<double>(r));
      if (i + 1 < b.end()) a.Add(i + 1, -1.5);
      a.EndRow();
    }
  }
  return a;
}

// An arrow: row 0 touches every column and every row touches column 0, so rank 0 exchanges with
// every other rank.
Csr Arrow(std::int64_t n) {
  Csr a{"arrow " + std::to_string(n), n};
  for (std::int64_t i = 0; i < n; ++i) {
    if (i == 0) {
      for (std::int64_t j = 0; j < n; ++j) a.Add(j, j == 0 ? 2.0 * static_cast<double>(n) : 0.5);
    } else {
      a.Add(0, -0.5);
      a.Add(i, 3.0);
      if (i + 1 < n) a.Add(i + 1, -1.0);
    }
    a.EndRow();
  }
  return a;
}

// The 7-point convection-diffusion operator on a k x k x L grid, unknown i + k*j + k^2*l; row
// blocks of whole k x k planes make the halo one plane per neighbouring block, whatever L.
Csr Grid(int k, int L) {
  Csr a{"grid " + std::to_string(k) + "x" + std::to_string(k) + "x" + std::to_string(L),
        std::int64_t{k} * k * L};
  const std::int64_t kk = std::int64_t{k} * k;
  for (int l = 0; l < L; ++l) {
    for (int j = 0; j < k; ++j) {
      for (int i = 0; i < k; ++i) {
        const std::int64_t p = i + std::int64_t{k} * j + kk * l;
        if (l > 0) a.Add(p - kk, -1.3);
        if (j > 0) a.Add(p - k, -1.3);
        if (i > 0) a.Add(p - 1, -1.3);
        a.Add(p, 6.0);
        if (i + 1 < k) a.Add(p + 1, -0.7);
        if (j + 1 < k) a.Add(p + k, -0.7);
        if (l + 1 < L) a.Add(p + kk, -0.7);
        a.EndRow();
      }
    }
  }
  return a;
}

Csr FromSystem(const std::string& name, const SparseSystem& s) {
  Csr a{name, s.n};
  a.rowPtr.assign(s.rowPtr.begin(), s.rowPtr.end());
  a.colInd.assign(s.colInd.begin(), s.colInd.end());
  a.values = s.values;
  return a;
}

std::vector<RowBlock> Blocks(std::int64_t n, int ranks) {
  std::vector<RowBlock> b;
  for (int r = 0; r < ranks; ++r) b.push_back(RowBlockOf(n, r, ranks));
  return b;
}

// The plain computation: for each rank p, the columns of each other rank q that p's rows touch.
using Plain = std::vector<std::map<int, std::set<std::int64_t>>>;
Plain PlainHalo(const Csr& a, const std::vector<RowBlock>& blocks) {
  Plain need(blocks.size());
  for (std::size_t p = 0; p < blocks.size(); ++p) {
    for (std::int64_t i = blocks[p].begin; i < blocks[p].end(); ++i) {
      for (std::int64_t k = a.rowPtr[static_cast<std::size_t>(i)]; k < a.rowPtr[static_cast<std::size_t>(i + 1)];
           ++k) {
        const std::int64_t c = a.colInd[static_cast<std::size_t>(k)];
        std::size_t q = 0;
        while (!(c >= blocks[q].begin && c < blocks[q].end())) ++q;
        if (q != p) need[p][static_cast<int>(q)].insert(c);
      }
    }
  }
  return need;
}

HaloLists ListsOf(const std::map<int, std::set<std::int64_t>>& m) {
  HaloLists l;
  for (const auto& [rank, cols] : m) {
    l.ranks.push_back(rank);
    l.indices.insert(l.indices.end(), cols.begin(), cols.end());
    l.offsets.push_back(static_cast<std::int64_t>(l.indices.size()));
  }
  return l;
}

// --- cases -------------------------------------------------------------------------------------

// The receive lists from the rows alone, for balanced and uneven blocks (empty ones included),
// and the operator's receive and send lists after the ranks told each other.
void HaloListsMatchThePlainComputation() {
  Begin("halo lists");
  const std::vector<Csr> matrices = {FarCoupling(23), RandomPattern(29, 5), BlockTridiagonal(17, g_ranks), Arrow(13),
                                     Grid(3, 7)};
  for (const Csr& a : matrices) {
    std::vector<std::vector<RowBlock>> layouts = {Blocks(a.n, g_ranks), Blocks(a.n, 3)};
    // uneven: an empty block first and in the middle, one row, the rest
    layouts.push_back({{0, 0}, {0, 4}, {4, 0}, {4, 1}, {5, a.n - 5}});
    for (const auto& blocks : layouts) {
      CheckRowBlocks(blocks, a.n);
      const Plain plain = PlainHalo(a, blocks);
      for (std::size_t p = 0; p < blocks.size(); ++p) {
        const HaloLists got = ReceiveLists(blocks, static_cast<int>(p), a.RowsOf(blocks[p]).View());
        CHECK(got == ListsOf(plain[p]), a.name << ": rank " << p << " of " << blocks.size() << " receives "
                                               << got.Size() << " entries from " << got.ranks.size() << " ranks");
      }
    }
    MpiPartition part(MPI_COMM_WORLD, a.n);
    const std::vector<RowBlock> blocks = Blocks(a.n, g_ranks);
    const Plain plain = PlainHalo(a, blocks);
    const Csr own = a.RowsOf(part.Block());
    const HaloCsrOperator op(own.View(), part);
    CHECK(op.Receives() == ListsOf(plain[static_cast<std::size_t>(g_rank)]), a.name << ": receives");
    std::map<int, std::set<std::int64_t>> sends;
    std::set<int> neighbours;
    for (int q = 0; q < g_ranks; ++q) {
      const auto& wants = plain[static_cast<std::size_t>(q)];
      if (auto it = wants.find(g_rank); it != wants.end()) {
        sends[q] = it->second;
        neighbours.insert(q);
      }
    }
    for (const auto& [q, cols] : plain[static_cast<std::size_t>(g_rank)]) neighbours.insert(q);
    CHECK(op.Sends() == ListsOf(sends), a.name << ": sends to " << op.Sends().ranks.size() << " ranks");
    CHECK(op.Neighbours() == static_cast<int>(neighbours.size()), a.name << ": " << op.Neighbours() << " neighbours");
    CHECK(op.DiagonalNonzeros() + op.OffBlockNonzeros() == own.View().nnz, a.name);
    if (a.name.rfind("block diagonal", 0) == 0) CHECK(op.Neighbours() == 0 && op.Ghosts() == 0, a.name);
    if (a.name.rfind("arrow", 0) == 0 && g_rank == 0) CHECK(op.Neighbours() == g_ranks - 1, a.name);
  }
  // owners across empty blocks; gaps and overlaps refused
  const std::vector<RowBlock> blocks = {{0, 0}, {0, 2}, {2, 0}, {2, 3}, {5, 0}};
  const int owners[] = {1, 1, 3, 3, 3};
  for (std::int64_t c = 0; c < 5; ++c) CHECK(OwnerOf(blocks, c) == owners[c], "owner of " << c);
  CHECK(OwnerOf(blocks, 5) == -1 && OwnerOf(blocks, -1) == -1, "");
  for (const std::vector<RowBlock>& bad : {std::vector<RowBlock>{{0, 2}, {3, 2}}, std::vector<RowBlock>{{0, 3}, {2, 3}},
                                           std::vector<RowBlock>{{0, 2}, {2, 2}}}) {
    bool threw = false;
    try {
      CheckRowBlocks(bad, 5);
    } catch (const std::invalid_argument&) {
      threw = true;
    }
    CHECK(threw, "blocks [" << bad[0].begin << ", +" << bad[0].count << "), [" << bad[1].begin << ", +"
                            << bad[1].count << ") accepted for order 5");
  }
}

// One product against the whole matrix on the host, with beta = 0 over a NaN-filled y and with
// beta != 0; its exchange moves exactly the halo.
void ProductsMatchTheWholeMatrix() {
  Begin("products");
  const std::vector<Csr> matrices = {FarCoupling(23), RandomPattern(29, 6), BlockTridiagonal(17, g_ranks), Arrow(13),
                                     Grid(3, 8)};
  for (const Csr& a : matrices) {
    MpiPartition part(MPI_COMM_WORLD, a.n);
    const RowBlock own = part.Block();
    const Csr rows = a.RowsOf(own);
    HaloCsrOperator op(rows.View(), part);
    std::vector<double> x(static_cast<std::size_t>(a.n));
    for (std::int64_t i = 0; i < a.n; ++i) x[static_cast<std::size_t>(i)] = std::sin(1.0 + static_cast<double>(i));
    const int r = static_cast<int>(own.count);
    for (const double beta : {0.0, 0.5}) {
      std::vector<double> y0(static_cast<std::size_t>(r));
      for (int i = 0; i < r; ++i) y0[static_cast<std::size_t>(i)] = beta == 0 ? std::nan("") : 0.25 * i - 1;
      std::vector<double> y(static_cast<std::size_t>(r), 0.0);
      const std::uint64_t exchanges0 = part.exchanges, sent0 = part.bytesSent, received0 = part.bytesReceived;
      std::exception_ptr error;
      try {
        op.Allocate();
        op.Upload();
        DeviceBuffer dx(r), dy(r);
        if (r > 0) {
          Upload(r, x.data() + own.begin, dx.at());
          Upload(r, y0.data(), dy.at());
        }
        op.Apply(-1.5, dx.at(), beta, dy.at());
        if (r > 0) Download(r, dy.at(), y.data());
      } catch (...) {
        error = std::current_exception();
      }
      op.Release();
      CHECK(!error, a.name << ": " << What(error));
      for (std::int64_t i = own.begin; i < own.end(); ++i) {
        double s = 0, scale = 0;
        for (std::int64_t k = a.rowPtr[static_cast<std::size_t>(i)]; k < a.rowPtr[static_cast<std::size_t>(i + 1)];
             ++k) {
          const double t = a.values[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(a.colInd[static_cast<std::size_t>(k)])];
          s += t;
          scale += std::fabs(t);
        }
        const double want = -1.5 * s + (beta == 0 ? 0.0 : beta * y0[static_cast<std::size_t>(i - own.begin)]);
        const double got = y[static_cast<std::size_t>(i - own.begin)];
        CHECK(std::fabs(got - want) <= 1e-14 * (3 * scale + 1), a.name << " beta " << beta << ": y[" << i << "] = "
                                                                        << got << ", want " << want);
      }
      CHECK(part.exchanges - exchanges0 == 1, a.name);
      CHECK(part.bytesReceived - received0 == static_cast<std::uint64_t>(op.Ghosts()) * 8, a.name);
      CHECK(part.bytesSent - sent0 == static_cast<std::uint64_t>(op.Sends().Size()) * 8, a.name);
    }
    CHECK(hostdev::LiveBytes() == 0, a.name << ": device memory left");
  }
}

// The same products with complex values (each real entry v as v + (0.3v + 0.01k)i) and a complex
// x: the halo travels as complex values, 16 bytes each.
void ComplexProductsMatchTheWholeMatrix() {
  Begin("complex products");
  using C = std::complex<double>;
  for (const Csr& a : {FarCoupling(23), RandomPattern(29, 6), Grid(3, 8)}) {
    MpiPartition part(MPI_COMM_WORLD, a.n);
    const RowBlock own = part.Block();
    std::vector<C> values(a.values.size());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = C(a.values[k], 0.3 * a.values[k] + 0.01 * k);
    const std::size_t first = static_cast<std::size_t>(a.rowPtr[static_cast<std::size_t>(own.begin)]);
    std::vector<std::int64_t> rowPtr;
    for (std::int64_t i = own.begin; i <= own.end(); ++i) rowPtr.push_back(a.rowPtr[static_cast<std::size_t>(i)] - first);
    const CsrViewOf<C> rows{own.count, a.n, rowPtr.back(), nullptr, rowPtr.data(), nullptr,
                            a.colInd.data() + first, values.data() + first};
    HaloCsrOperatorOf<C> op(rows, part);
    std::vector<C> x(static_cast<std::size_t>(a.n));
    for (std::int64_t i = 0; i < a.n; ++i) x[static_cast<std::size_t>(i)] = C(std::sin(1.0 + i), std::cos(0.5 * i));
    const int r = static_cast<int>(own.count);
    const C alpha(-1.5, 0.5), beta(0.5, -0.25);
    std::vector<C> y0(static_cast<std::size_t>(r)), y(static_cast<std::size_t>(r));
    for (int i = 0; i < r; ++i) y0[static_cast<std::size_t>(i)] = C(0.25 * i - 1, 0.125 * i);
    const std::uint64_t sent0 = part.bytesSent, received0 = part.bytesReceived;
    std::exception_ptr error;
    try {
      op.Allocate();
      op.Upload();
      DeviceBufferOf<C> dx(r), dy(r);
      if (r > 0) {
        Upload(r, x.data() + own.begin, dx.at());
        Upload(r, y0.data(), dy.at());
      }
      op.Apply(alpha, dx.at(), beta, dy.at());
      if (r > 0) Download(r, dy.at(), y.data());
    } catch (...) {
      error = std::current_exception();
    }
    op.Release();
    CHECK(!error, a.name << ": " << What(error));
    for (std::int64_t i = own.begin; i < own.end(); ++i) {
      C s = 0;
      double scale = 0;
      for (std::int64_t k = a.rowPtr[static_cast<std::size_t>(i)]; k < a.rowPtr[static_cast<std::size_t>(i + 1)]; ++k) {
        const C t = values[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(a.colInd[static_cast<std::size_t>(k)])];
        s += t;
        scale += std::abs(t);
      }
      const C want = alpha * s + beta * y0[static_cast<std::size_t>(i - own.begin)];
      const C got = y[static_cast<std::size_t>(i - own.begin)];
      CHECK(std::abs(got - want) <= 1e-14 * (3 * scale + 3), a.name << ": y[" << i << "] = " << got << ", want " << want);
    }
    CHECK(part.bytesReceived - received0 == static_cast<std::uint64_t>(op.Ghosts()) * 16, a.name);
    CHECK(part.bytesSent - sent0 == static_cast<std::uint64_t>(op.Sends().Size()) * 16, a.name);
    CHECK(hostdev::LiveBytes() == 0, a.name << ": device memory left");
  }
}

// The entries of the row blocks' diagonal blocks only: block Jacobi over `ranks` blocks is ILU(0)
// of this matrix on one process.
Csr DiagonalBlocksOf(const Csr& a, int ranks) {
  Csr d{a.name, a.n};
  for (int r = 0; r < ranks; ++r) {
    const RowBlock b = RowBlockOf(a.n, r, ranks);
    for (std::int64_t i = b.begin; i < b.end(); ++i) {
      for (std::int64_t k = a.rowPtr[static_cast<std::size_t>(i)]; k < a.rowPtr[static_cast<std::size_t>(i + 1)];
           ++k) {
        const std::int64_t c = a.colInd[static_cast<std::size_t>(k)];
        if (c >= b.begin && c < b.end()) d.Add(c, a.values[static_cast<std::size_t>(k)]);
      }
      d.EndRow();
    }
  }
  return d;
}

// The preconditioner of the rows of `a` that start at rowBegin (alone: all of them).
std::unique_ptr<Preconditioner> MakePreconditioner(const std::string& kind, const Csr& rows, std::int64_t rowBegin) {
  if (kind == "jacobi") return std::make_unique<JacobiPreconditioner>(BlockDiagonal(rows.View(), rowBegin, rowBegin));
  if (kind == "ilu0") return std::make_unique<Ilu0Preconditioner>(Ilu0(rows.View(), rowBegin, rowBegin));
  return nullptr;
}

// P ranks exchanging halos solve what one process solves alone, to rounding: no preconditioner,
// Jacobi, and block Jacobi with ILU(0) (alone: ILU(0) of the same diagonal blocks).
void SolvesAgreeWithOneRank() {
  Begin("agreement with one rank");
  // order 3: at P = 4 the last rank holds no rows, and still takes part in every exchange
  const std::vector<Csr> matrices = {FarCoupling(40), RandomPattern(37, 7), Arrow(21), Grid(3, 9),
                                     FromSystem("convection-diffusion 2-D 8x8", ConvectionDiffusionCsr(8, 2, 0.4)),
                                     FarCoupling(3)};
  for (const Csr& a : matrices) {
    for (const std::string kind : {"none", "jacobi", "ilu0"}) {
      for (Orthogonalization ortho : {Orthogonalization::ModifiedGramSchmidt, Orthogonalization::ClassicalTwice,
                                          Orthogonalization::DelayedClassicalTwice}) {
        const std::string label = a.name + ", " + kind + ", " + OrthogonalizationName(ortho);
        GmresSettings settings;
        settings.ortho = ortho;
        settings.restart = std::min<std::int64_t>(8, a.n);
        settings.maxCycles = 60;
        settings.tolerance = 1e-11;
        const RowBlock all{0, a.n};
        const std::vector<double> b = a.OnesProduct(all);

        // alone
        std::vector<double> alone(static_cast<std::size_t>(a.n), 0.0);
        GmresReport aloneReport;
        int aloneResult = -1;
        {
          const Csr blocks = DiagonalBlocksOf(a, g_ranks);
          const std::unique_ptr<Preconditioner> M = MakePreconditioner(kind, kind == "ilu0" ? blocks : a, 0);
          CsrOperator op(a.View());
          aloneResult = Gmres(op, b.data(), alone.data(), settings, &aloneReport, nullptr, M.get());
        }

        // over the ranks
        MpiPartition part(MPI_COMM_WORLD, a.n);
        const Csr rows = a.RowsOf(part.Block());
        const std::vector<double> bOwn = a.OnesProduct(part.Block());
        std::vector<double> x(static_cast<std::size_t>(part.RowCount()), 0.0);
        GmresReport report;
        int result = -1;
        std::int64_t ghosts = 0;
        std::exception_ptr error;
        try {
          HaloCsrOperator op(rows.View(), part);
          ghosts = op.Ghosts();
          const std::unique_ptr<Preconditioner> M = MakePreconditioner(kind, rows, part.RowBegin());
          result = Gmres(op, bOwn.data(), x.data(), settings, &report, &part, M.get());
        } catch (...) {
          error = std::current_exception();
        }
        CHECK(!error, label << ": " << What(error));
        if (AnyRank(error != nullptr)) continue;
        const std::vector<double> whole = part.GatherToRoot(x.data(), 0);
        CHECK(result == aloneResult && report.converged, label << ": result " << result << " alone " << aloneResult);
        CHECK(std::abs(report.steps - aloneReport.steps) <= 3,
              label << ": steps " << report.steps << " alone " << aloneReport.steps);
        if (g_rank == 0) {
          double d = 0, s = 0;
          for (std::size_t i = 0; i < alone.size(); ++i) {
            d = std::max(d, std::fabs(whole[i] - alone[i]));
            s = std::max(s, std::fabs(alone[i]));
          }
          CHECK(d <= 1e-10 * s, label << ": x differs by " << d / s);
        }
        CHECK(SameEverywhere(Fingerprint(report, result)), label << ": the ranks took different decisions");
        // no gathers: one exchange per product, each moving the halo
        CHECK(report.gathers == 0 && report.exchanges == static_cast<std::uint64_t>(report.products), label);
        CHECK(report.bytesReceived == report.exchanges * 8 * static_cast<std::uint64_t>(ghosts), label);
        CHECK(hostdev::LiveBytes() == 0, label << ": device memory left");
      }
    }
  }
}

// Rows without entries (a singular matrix, consistent with b = A*1): the ranks whose blocks hold
// none, or a few, solve with the others as one process does, and a block of nothing but empty
// rows is a valid CSR block. Tridiagonal rows first, then `empty` empty rows.
void EmptyBlocksAreValid() {
  Begin("empty blocks");
  for (std::int64_t empty : {std::int64_t{4}, std::int64_t{8}}) {
    Csr a{"tridiagonal 4 and " + std::to_string(empty) + " empty rows", 4 + empty};
    for (std::int64_t i = 0; i < a.n; ++i) {
      if (i < 4) {
        if (i > 0) a.Add(i - 1, -1.0);
        a.Add(i, 3.0);
        if (i + 1 < 4) a.Add(i + 1, -0.5);
      }
      a.EndRow();
    }
    GmresSettings settings;
    const std::vector<double> b = a.OnesProduct(RowBlock{0, a.n});
    std::vector<double> alone(static_cast<std::size_t>(a.n), 0.0);
    CsrOperator whole(a.View());
    const int aloneResult = Gmres(whole, b.data(), alone.data(), settings, nullptr);

    MpiPartition part(MPI_COMM_WORLD, a.n);
    const Csr rows = a.RowsOf(part.Block());
    const std::vector<double> bOwn = a.OnesProduct(part.Block());
    std::vector<double> x(static_cast<std::size_t>(part.RowCount()), 0.0);
    GmresReport report;
    int result = -1;
    std::exception_ptr error;
    try {
      HaloCsrOperator op(rows.View(), part);
      result = Gmres(op, bOwn.data(), x.data(), settings, &report, &part);
    } catch (...) {
      error = std::current_exception();
    }
    CHECK(!error, a.name << ": " << What(error));
    if (AnyRank(error != nullptr)) continue;
    CHECK(aloneResult == 0 && result == 0 && report.converged, a.name << ": result " << result);
    const std::vector<double> gathered = part.GatherToRoot(x.data(), 0);
    for (std::size_t i = 0; i < gathered.size(); ++i) {
      CHECK(std::fabs(gathered[i] - alone[i]) <= 1e-12, a.name << ": x[" << i << "] " << gathered[i] << " alone " << alone[i]);
    }
    CHECK(SameEverywhere(Fingerprint(report, result)), a.name);
    CHECK(hostdev::LiveBytes() == 0, a.name << ": device memory left");
  }
  // A block of empty rows alone: a zero operator that applies as zero.
  const std::vector<std::int64_t> rowPtr(4, 0);
  CsrOperator zero(CsrView{3, 3, 0, nullptr, rowPtr.data(), nullptr, nullptr, nullptr});
  const std::vector<double> b(3, 0.0);
  std::vector<double> x(3, 5.0);
  CHECK(Gmres(zero, b.data(), x.data(), GmresSettings{}, nullptr) == 0 && x == std::vector<double>(3, 0.0), "zero operator");
}

// A grid split into blocks of whole planes: a rank receives one k x k plane from each
// neighbouring block, so the bytes per product stay the same as the grid grows along L, and they
// are the halo's own size (8 bytes per entry needed), sent and received.
void HaloBytesDoNotGrowWithTheGrid() {
  Begin("halo bytes against the grid");
  const int k = 4;
  std::vector<std::uint64_t> received, sent;
  for (const int L : {2 * g_ranks, 4 * g_ranks, 8 * g_ranks}) {
    const Csr a = Grid(k, L);
    MpiPartition part(MPI_COMM_WORLD, a.n);
    const Csr rows = a.RowsOf(part.Block());
    const std::vector<double> b = a.OnesProduct(part.Block());
    std::vector<double> x(static_cast<std::size_t>(part.RowCount()), 0.0);
    GmresSettings settings;
    settings.maxSteps = 6;  // a few products are enough to count
    settings.tolerance = 1e-14;
    GmresReport report;
    std::exception_ptr error;
    std::int64_t ghosts = 0;
    try {
      HaloCsrOperator op(rows.View(), part);
      ghosts = op.Ghosts();
      Gmres(op, b.data(), x.data(), settings, &report, &part);
    } catch (...) {
      error = std::current_exception();
    }
    CHECK(!error, a.name << ": " << What(error));
    const std::uint64_t products = std::max<std::uint64_t>(report.exchanges, 1);
    received.push_back(report.bytesReceived / products);
    sent.push_back(report.bytesSent / products);
    const int faces = (g_rank > 0 ? 1 : 0) + (g_rank + 1 < g_ranks ? 1 : 0);
    CHECK(ghosts == std::int64_t{faces} * k * k, a.name << ": " << ghosts << " ghosts");
    CHECK(received.back() == static_cast<std::uint64_t>(ghosts) * 8 && sent.back() == received.back(),
          a.name << ": " << received.back() << " bytes received, " << sent.back() << " sent per product");
    CHECK(report.bytesReceived % products == 0 && report.exchanges == static_cast<std::uint64_t>(report.products),
          a.name);
    if (g_rank == 0) {
      std::printf("  %-16s P=%d n %5lld: %llu products, %llu bytes received per product by rank 0\n", a.name.c_str(),
                  g_ranks, static_cast<long long>(a.n), static_cast<unsigned long long>(report.exchanges),
                  static_cast<unsigned long long>(received.back()));
    }
  }
  CHECK(std::equal(received.begin() + 1, received.end(), received.begin()), "bytes per product grew with the grid");
}

// Checks one rank's end after rank `culprit` failed: the culprit holds its own error (checked by
// `own`), the others a PeerFailure naming it with `code`; x unchanged, no device memory left.
void ExpectFailure(std::exception_ptr error, const std::vector<double>& x, const std::vector<double>& start,
                   int culprit, int code, const std::string& label,
                   const std::function<bool(const std::exception_ptr&)>& own) {
  CHECK(error, label << ": the solve returned");
  if (error) {
    if (g_rank == culprit) {
      CHECK(own(error), label << ": the failing rank threw " << What(error));
    } else {
      try {
        std::rethrow_exception(error);
      } catch (const PeerFailure& e) {
        CHECK(e.rank() == culprit && e.code() == code, label << ": " << e.what() << " code " << e.code());
      } catch (const std::exception& e) {
        CHECK(false, label << ": expected a PeerFailure, got " << e.what());
      }
    }
  }
  CHECK(x == start, label << ": x changed");
  CHECK(hostdev::LiveBytes() == 0, label << ": " << hostdev::LiveBytes() << " bytes of device memory left");
}

// A failure on one rank, in the halo's own device calls, in the solver's, or in its input, ends
// the solve on every rank: no rank waits in an exchange or a sum, and it is told once.
void FailuresOnOneRank() {
  Begin("failures on one rank");
  const Csr a = FarCoupling(26);
  MpiPartition part(MPI_COMM_WORLD, a.n);
  const Csr rows = a.RowsOf(part.Block());
  const std::vector<double> b = a.OnesProduct(part.Block());
  const std::vector<double> start(static_cast<std::size_t>(part.RowCount()), 0.25);
  // cublasGetVector #3 falls in a halo's packing, and so do the sparse vector's making and its
  // gathers: alone there is none, and these entries are skipped.
  struct Fault { Entry entry; std::uint64_t nth; int status; };
  const Fault faults[] = {
      {Entry::cudaMalloc, 1, 2},       {Entry::cudaMalloc, 5, 2},        {Entry::cublasSetVector, 2, 13},
      {Entry::cublasSetVector, 9, 13}, {Entry::cublasGetVector, 1, 13},  {Entry::cublasGetVector, 3, 13},
      {Entry::cusparseCreateCsr, 1, 6}, {Entry::cusparseSpMV, 1, 6},     {Entry::cusparseSpMV, 4, 6},
      {Entry::cusparseSpMV, 7, 6},     {Entry::cublasDnrm2_v2, 3, 13},   {Entry::cublasDdot_v2, 2, 13},
      // failures that the failing rank carries into the next product's exchange
      {Entry::cublasDscal_v2, 3, 13},  {Entry::cublasDcopy_v2, 2, 13},   {Entry::cusparseSpSV_solve, 2, 6},
      // the packing on the device
      {Entry::cusparseCreateSpVec, 1, 6}, {Entry::cusparseGather, 1, 6}, {Entry::cusparseGather, 3, 6},
  };
  for (int culprit = 0; culprit < g_ranks; ++culprit) {
    for (const std::string kind : {"none", "ilu0"}) {
      for (const Fault& f : faults) {
        const bool packs = (f.entry == Entry::cublasGetVector && f.nth == 3) || f.entry == Entry::cusparseCreateSpVec ||
                           f.entry == Entry::cusparseGather;
        if (g_ranks == 1 && packs) continue;
        if (kind == "none" && f.entry == Entry::cusparseSpSV_solve) continue;  // ILU(0)'s triangular solves
        const std::string label = "rank " + std::to_string(culprit) + " " + hostdev::EntryName(f.entry) + " #" +
                                  std::to_string(f.nth) + " " + kind;
        if (std::getenv("DIST_TEST_TRACE") != nullptr) std::fprintf(stderr, "rank %d: %s\n", g_rank, label.c_str());
        alarm(60);  // each fault its own minute: the sanitizer build is slow
        GmresSettings settings;
        settings.restart = 4;
        settings.tolerance = 1e-13;
        std::vector<double> x = start;
        std::exception_ptr error;
        HaloCsrOperator op(rows.View(), part);
        const std::unique_ptr<Preconditioner> M = MakePreconditioner(kind, rows, part.RowBegin());
        hostdev::ClearFault();
        if (g_rank == culprit) hostdev::FailCall(f.entry, f.nth, f.status);
        try {
          Gmres(op, b.data(), x.data(), settings, nullptr, &part, M.get());
        } catch (...) {
          error = std::current_exception();
        }
        hostdev::ClearFault();
        ExpectFailure(error, x, start, culprit, kFailureDevice, label, FailedIn(f.entry));
      }
    }

    // An infinity in one rank's start: it is that rank's error, though its neighbours multiply by
    // its entries too.
    {
      std::vector<double> x = start;
      if (g_rank == culprit && !x.empty()) x.front() = std::numeric_limits<double>::infinity();
      const std::vector<double> before = x;
      std::exception_ptr error;
      HaloCsrOperator op(rows.View(), part);
      try {
        Gmres(op, b.data(), x.data(), GmresSettings{}, nullptr, &part);
      } catch (...) {
        error = std::current_exception();
      }
      ExpectFailure(error, x, before, culprit, kFailureDevice, "infinity in rank " + std::to_string(culprit) + "'s start",
                    Is<FloatingPointError>);
    }

    // A column out of range in one rank's rows: refused by all at the operator's set-up, and a
    // program tells it once.
    {
      Csr bad = rows;
      if (g_rank == culprit && !bad.colInd.empty()) bad.colInd.back() = a.n + 3;
      std::exception_ptr error;
      try {
        HaloCsrOperator op(bad.View(), part);
      } catch (...) {
        error = std::current_exception();
      }
      const std::string label = "bad column on rank " + std::to_string(culprit);
      ExpectFailure(error, start, start, culprit, kFailureInput, label, Is<std::invalid_argument>);
      std::ostringstream out;
      const int code = AgreeOnOutcome(part, error, out);
      const std::string text = out.str();
      CHECK(code == kFailureInput, label << ": code " << code);
      CHECK(std::count(text.begin(), text.end(), '\n') == (g_rank == culprit ? 1 : 0), label << ": wrote " << text);
      if (g_rank == culprit) CHECK(text.find("column " + std::to_string(a.n + 3)) != std::string::npos, text);
    }
  }
}

}  // namespace
}  // namespace gpugmres

int main(int argc, char** argv) {
  using namespace gpugmres;
  return RunCases(argc, argv, "halo_test",
                  {HaloListsMatchThePlainComputation, ProductsMatchTheWholeMatrix, ComplexProductsMatchTheWholeMatrix,
                   SolvesAgreeWithOneRank,
                   EmptyBlocksAreValid, HaloBytesDoNotGrowWithTheGrid, FailuresOnOneRank});
}
