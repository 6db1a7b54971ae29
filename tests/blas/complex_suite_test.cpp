// The double-complex routines and the scalar-generic face, written once and run against every
// device (blas_host_tests and blas_cuda_tests, like the wrapper suite).
//
// Results are checked against loops in long-double complex arithmetic; every element a call may
// not write is prefilled with NaN and must come back so; inputs must come back unchanged.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "device/device_error.h"
#include "device/host/host_device.h"
#include "suite_device.h"

namespace gpugmres {
namespace {

using hostdev::Entry;
using testing_support::Idx;
using testing_support::kNaN;
using testing_support::Span;

using Z = std::complex<double>;
using LZ = std::complex<long double>;

// Sentinel for every slot a routine must neither write nor let into a result: IsNaN requires both
// parts to be NaN, and any arithmetic that reads it turns the result NaN and fails the comparison.
const Z kZNaN(kNaN, kNaN);

// Per-test fixture: SetUp checks the suite runs against the device it was built for, then
// snapshots the emulator's live block count so TearDown can report leaks; dev_ stays null when no
// emulated device sits behind the entry points, and the leak check is then skipped.
class ComplexSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs against the wrong
    // device; the description is printed to show which one was found.
    ASSERT_EQ(CurrentDevice(), testing_support::kSuiteKind) << DeviceDescription();
    dev_ = testing_support::DeviceBehind();
    if (dev_ != nullptr) {
      dev_->clearFault();
      dev_->resetCounters();
      // Taken after clearFault and resetCounters, so TearDown compares against the state this test
      // began with.
      blocksAtStart_ = dev_->liveBlocks();
    }
    // Resets the sticky last-error status so the cublasGetError checks in each test see only that
    // test's own calls.
    cublasSetError(CUBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    if (dev_ != nullptr) {
      dev_->clearFault();
      // Every ZArray is destroyed by the end of the test body, and RunSequence frees its own
      // blocks, so any block still counted here was allocated and never freed.
      EXPECT_EQ(dev_->liveBlocks(), blocksAtStart_) << "the test left device memory behind";
    }
  }

  // Null when DeviceBehind finds no emulated device; tests that need call counters or fault
  // injection guard themselves with REQUIRE_HOST_DEVICE_BEHIND.
  const standin::HostDeviceTable* dev_ = nullptr;
  std::size_t blocksAtStart_ = 0;
};

// Usable only inside ComplexSuite test bodies because it reads dev_; GTEST_SKIP returns from the
// test function, so nothing after it runs.
#define REQUIRE_HOST_DEVICE_BEHIND() \
  if (dev_ == nullptr) GTEST_SKIP() << "no emulated device behind the entry points"

// A device array of n complex numbers (cuDoubleComplex), filled through the counted transfers.
class ZArray {
 public:
  // Allocates n_ elements of 16 bytes, the size of one cuDoubleComplex, and uploads v; failures
  // are recorded with EXPECT and construction goes on.
  explicit ZArray(const std::vector<Z>& v) : n_(static_cast<int>(v.size())) {
    EXPECT_EQ(DevAlloc(n_, 16, ptr_), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(SetVectorZ(n_, v.data(), ptr_), CUBLAS_STATUS_SUCCESS);
  }
  // Frees the block even when a test body throws, as the failing-routine test does; copying is
  // deleted so each block is freed exactly once.
  ~ZArray() { DevFree(ptr_); }
  ZArray(const ZArray&) = delete;
  ZArray& operator=(const ZArray&) = delete;

  void* raw() const { return ptr_; }
  // Typed pointer for the raw cublas entry points; the arithmetic steps 16 bytes per element, so
  // at(2) is 32 bytes into the block.
  cuDoubleComplex* at(int i = 0) const { return static_cast<cuDoubleComplex*>(ptr_) + i; }
  std::vector<Z> Get() const {
    // Prefilled with a value no test writes, so a download that fails without writing shows up as
    // wrong values instead of stale ones.
    std::vector<Z> v(static_cast<std::size_t>(n_), Z(-12345.0, 0.0));
    EXPECT_EQ(GetVectorZ(n_, ptr_, v.data()), CUBLAS_STATUS_SUCCESS);
    return v;
  }

 private:
  int n_;
  void* ptr_ = nullptr;
};

// A vector of `span` elements, NaN except the n elements of (n, inc), which get distinct values
// with both parts non-zero.
std::vector<Z> Strided(int n, int inc, int span, double base) {
  // At least one slot, so n = 0 still yields a buffer to allocate; the caller passes a span one or
  // two past Span(n, inc), and those trailing slots stay NaN as write guards. Real parts are base
  // + 0.5 i and imaginary parts 1 - 0.25 i + 0.125 i^2, which is always positive: i = 0, 1, 2, 3
  // give 1, 0.875, 1.0 and 1.375. With inc = 0 every element lands in one slot, and the last one
  // wins.
  std::vector<Z> v(static_cast<std::size_t>(std::max(span, 1)), kZNaN);
  for (int i = 0; i < n; ++i) v[Idx(i, n, inc)] = Z(base + 0.5 * i, 1.0 - 0.25 * i + 0.125 * i * i);
  return v;
}

// Both parts must be NaN; a routine that writes only one part of a sentinel slot still fails.
bool IsNaN(Z v) { return std::isnan(v.real()) && std::isnan(v.imag()); }

// Same bits, NaN equal to NaN, part by part.
bool Same(const std::vector<Z>& a, const std::vector<Z>& b) {
  // Vectors of different lengths are never the same.
  if (a.size() != b.size()) return false;
  // Uses ==, plus a NaN-to-NaN match, so untouched sentinel slots compare equal to themselves.
  const auto same = [](double p, double q) { return p == q || (std::isnan(p) && std::isnan(q)); };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i].real(), b[i].real()) || !same(a[i].imag(), b[i].imag())) return false;
  }
  return true;
}

// got within rounding of ref, both parts, relative to bound (the magnitudes that entered it).
void ExpectClose(Z got, LZ ref, long double bound, const std::string& what) {
  // Absolute tolerance per part, scaled by the magnitudes that went in: with bound 16 it is 64 *
  // 2.22e-16 * 17, about 2.4e-13.
  const long double tol = 64 * std::numeric_limits<double>::epsilon() * (1.0L + bound);
  EXPECT_LE(std::abs(static_cast<long double>(got.real()) - ref.real()), tol) << what << ": " << got << " vs real "
                                                                              << static_cast<double>(ref.real());
  EXPECT_LE(std::abs(static_cast<long double>(got.imag()) - ref.imag()), tol) << what << ": " << got << " vs imag "
                                                                              << static_cast<double>(ref.imag());
}

// want holds NaN where nothing may be written, else the long-double reference.
void ExpectVector(const std::vector<Z>& got, const std::vector<LZ>& want, long double bound, const std::string& what) {
  // A size mismatch ends only this helper; the calling test continues with its next check.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // want is NaN only where it was copied from a sentinel slot, so the real part alone decides
    // whether the slot must still be untouched.
    if (std::isnan(want[i].real())) {
      EXPECT_TRUE(IsNaN(got[i])) << what << ": element " << i << " was written: " << got[i];
    } else {
      ExpectClose(got[i], want[i], bound, what + ": element " + std::to_string(i));
    }
  }
}

// Widens to long double so the references accumulate with more precision than the routines they
// check; the vector overload converts element by element.
LZ L(Z v) { return {v.real(), v.imag()}; }
std::vector<LZ> L(const std::vector<Z>& v) { return std::vector<LZ>(v.begin(), v.end()); }

// --- level 1 ---

TEST_F(ComplexSuite, ZdotcConjugatesItsFirstArgument) {
  // conj(i)*i = 1 where the unconjugated product is -1; conj(1+2i)*(3-i) = 1 - 7i.
  ZArray x(std::vector<Z>{Z(0, 1), Z(1, 2)}), y(std::vector<Z>{Z(0, 1), Z(3, -1)});
  // All values are small integers, so the results are exact and compared with ==.
  EXPECT_EQ(Zdotc(1, x.raw(), 1, y.raw(), 1), Z(1, 0));
  EXPECT_EQ(Zdotc(1, x.at(1), 1, y.at(1), 1), Z(1, -7));
  // The two products add: 1 + (1 - 7i) = 2 - 7i.
  EXPECT_EQ(Zdotc(2, x.raw(), 1, y.raw(), 1), Z(2, -7));
  // Swapping the arguments gives the conjugate sum, 2 + 7i, which shows that the first argument is
  // the one conjugated.
  EXPECT_EQ(Zdotc(2, y.raw(), 1, x.raw(), 1), Z(2, 7)) << "swapped: the conjugate";
  EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
}

// One level-1 scenario: a length, the two increments and the scalar used by Zaxpy, Zscal and
// Zdscal.
struct Level1Case {
  int n, incx, incy;
  Z alpha;
};

TEST_F(ComplexSuite, Level1RoutinesMatchTheReferenceAndWriteOnlyTheirOutput) {
  // Covers unit and non-unit strides, a negative incx, a negative incy, incx = 0, n = 0 and a
  // negative n; the purely imaginary alpha makes Zdscal, which takes only the real part, scale by
  // 0.
  const Level1Case cases[] = {{5, 1, 1, Z(2.0, -0.5)}, {3, 2, 3, Z(-1.5, 1.0)}, {4, -1, 1, Z(0.5, 0.25)},
                              {3, 1, -2, Z(0.0, 3.0)}, {3, 0, 1, Z(2.0, 1.0)},  {0, 1, 1, Z(2.0, 0.0)},
                              {-2, 1, 1, Z(1.0, 1.0)}};
  // Each case builds fresh device arrays for every routine, so no routine sees another's output.
  for (const Level1Case& c : cases) {
    const std::string what = "n=" + std::to_string(c.n) + " incx=" + std::to_string(c.incx) +
                             " incy=" + std::to_string(c.incy);
    // References are built with n clamped at 0 while the raw c.n goes to the routines, so n = -2
    // must behave like an empty call.
    const int n = std::max(c.n, 0);
    const std::vector<Z> x = Strided(n, c.incx, Span(n, c.incx) + 1, 1.0);
    const std::vector<Z> y = Strided(n, c.incy, Span(n, c.incy) + 2, -3.0);
    // Read element i of the host copies exactly where the routine addresses it, reversed for
    // negative increments and always the same slot for increment 0.
    const auto xi = [&](int i) { return L(x[Idx(i, n, c.incx)]); };
    const auto yi = [&](int i) { return L(y[Idx(i, n, c.incy)]); };

    // Zdotc: sum conj(x_i) y_i; Dznrm2: sqrt(sum |x_i|^2) (0 for incx <= 0)
    {
      ZArray dx(x), dy(y);
      LZ dot = 0;
      long double bound = 0, sq = 0;
      for (int i = 0; i < n; ++i) {
        dot += std::conj(xi(i)) * yi(i);
        // bound sums |x_i||y_i|, the size of the terms that can cancel in the dot product, so the
        // tolerance grows with them.
        bound += std::abs(xi(i)) * std::abs(yi(i));
        sq += std::norm(xi(i));
      }
      ExpectClose(Zdotc(c.n, dx.raw(), c.incx, dy.raw(), c.incy), dot, bound, "Zdotc " + what);
      // The reference is 0 for incx <= 0, unlike Zdotc, which reads the one slot n times when incx
      // is 0.
      const long double norm = c.incx > 0 ? std::sqrt(sq) : 0.0L;
      EXPECT_NEAR(Dznrm2(c.n, dx.raw(), c.incx), static_cast<double>(norm), 1e-14 * (1 + static_cast<double>(norm)))
          << what;
      // Checked after both calls, so neither Zdotc nor Dznrm2 may write into x or y, padding
      // included.
      EXPECT_TRUE(Same(dx.Get(), x) && Same(dy.Get(), y)) << "an input changed: " << what;
    }
    // Zaxpy: y += alpha*x; Zcopy: y = x
    for (const bool axpy : {true, false}) {
      // Fresh arrays on both passes, because each pass overwrites dy.
      ZArray dx(x), dy(y);
      std::vector<LZ> want = L(y);
      // want starts as a copy of y, so the padding and every slot off the (n, incy) pattern must
      // come back as NaN.
      for (int i = 0; i < n; ++i) want[Idx(i, n, c.incy)] = axpy ? yi(i) + L(c.alpha) * xi(i) : xi(i);
      if (axpy) {
        Zaxpy(c.n, c.alpha, dx.raw(), c.incx, dy.raw(), c.incy);
      } else {
        Zcopy(c.n, dx.raw(), c.incx, dy.raw(), c.incy);
      }
      ExpectVector(dy.Get(), want, 16.0L, (axpy ? "Zaxpy " : "Zcopy ") + what);
      EXPECT_TRUE(Same(dx.Get(), x)) << what;
    }
    // Zscal: x *= alpha; Zdscal: x *= Re(alpha) (nothing for incx <= 0)
    for (const bool real : {false, true}) {
      ZArray dx(x);
      // Zdscal receives only Re(alpha), so its reference uses a real scalar; for alpha = 3i that
      // scalar is 0, and every addressed element becomes zero.
      const LZ a = real ? LZ(c.alpha.real(), 0) : L(c.alpha);
      std::vector<LZ> want = L(x);
      // With incx <= 0 the reference is x unchanged, so both scalings must leave the array exactly
      // as uploaded.
      if (c.incx > 0) {
        for (int i = 0; i < n; ++i) want[Idx(i, n, c.incx)] = a * xi(i);
      }
      if (real) {
        Zdscal(c.n, c.alpha.real(), dx.raw(), c.incx);
      } else {
        Zscal(c.n, c.alpha, dx.raw(), c.incx);
      }
      ExpectVector(dx.Get(), want, 16.0L, (real ? "Zdscal " : "Zscal ") + what);
    }
    // Every call in the case succeeded, so the sticky error must still be the success set in
    // SetUp.
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS) << what;
  }
}

TEST_F(ComplexSuite, Dznrm2NeitherOverflowsNorUnderflows) {
  // The smallest subnormal: its square underflows to 0 in double, just as the square of max
  // overflows to infinity.
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  constexpr double kHuge = std::numeric_limits<double>::max();
  struct Case {
    const char* what;
    std::vector<Z> x;  // squares of the parts beyond double's range either way, none in long double's
  };
  const Case cases[] = {
      {"zeros", {Z(0, 0), Z(0, -0.0), Z(0, 0)}},
      {"3-4-5", {Z(3, 4)}},
      {"huge parts", {Z(1e300, 1e300), Z(-1e300, 1e300)}},
      {"the largest double", {Z(kHuge, 0), Z(0, 0)}},
      {"subnormal parts", {Z(3e-310, 4e-310)}},
      {"the smallest subnormal", {Z(kTiny, kTiny), Z(kTiny, kTiny)}},
      {"mixed scales", {Z(1e-300, 0), Z(0, 1e300), Z(1, 1)}},
  };
  for (const Case& c : cases) {
    long double sq = 0;
    // The reference squares in long double, so it needs no scaling.
    for (const Z v : c.x) sq += std::norm(L(v));
    const long double want = std::sqrt(sq);
    ZArray dx(c.x);
    const double got = Dznrm2(static_cast<int>(c.x.size()), dx.raw(), 1);
    // A naive sum of squares would give infinity for the huge cases and 0 for the subnormal ones;
    // the first is caught here, the second by the bound below.
    EXPECT_TRUE(std::isfinite(got)) << c.what << ": " << got;
    // Relative error of 4 eps plus an absolute 2 * denorm_min for results near the bottom of the
    // range; the smallest-subnormal case must give sqrt(4 * kTiny^2) = 2 * kTiny.
    EXPECT_LE(std::abs(got - want), 4 * std::numeric_limits<double>::epsilon() * want + 2 * kTiny)
        << c.what << ": " << got << " vs " << static_cast<double>(want);
  }
}

// --- level 2 and 3 ---

struct GemvCase {
  // 'N', 'T' or 'C' in either case; lowercase tests that the wrapper accepts it.
  char trans;
  int m, n, lda;
  Z alpha, beta;
  // offset is where A starts inside its buffer, so the slots before it must never be read.
  int incx, incy, offset;
};

// Element (i, j) of the test matrices: distinct values, both parts non-zero.
Z MatrixValue(int i, int j) { return Z(1.0 + i - 0.5 * j + 0.25 * i * j, 0.5 - 0.25 * i + 0.75 * j); }

// op(A)(i, j) of a stored A: A, A^T or A^H.
LZ OpEntry(char op, const std::vector<Z>& a, int offset, int ld, int i, int j) {
  // Uppercases op, so 'c' works like 'C'; any op other than 'N' reads the transposed position, and
  // only 'C' also conjugates.
  const char o = static_cast<char>(std::toupper(op));
  if (o == 'N') return L(a[offset + ColIndex(i, j, ld)]);
  const LZ t = L(a[offset + ColIndex(j, i, ld)]);
  return o == 'C' ? std::conj(t) : t;
}

TEST_F(ComplexSuite, ZgemvMatchesTheReferenceForEveryOp) {
  // Cases mix a beta of zero, complex alphas, lda larger than m, A offset into its block, negative
  // increments on both vectors and a 1 x 1 'C'.
  const GemvCase cases[] = {
      {'N', 4, 3, 4, Z(1, 0), Z(0, 0), 1, 1, 0},     {'T', 5, 3, 6, Z(1.5, -1), Z(1, 0.5), 1, 1, 6},
      {'C', 3, 4, 3, Z(-1, 2), Z(0.25, 0), 2, 3, 0}, {'c', 4, 4, 5, Z(0, 1), Z(0, 0), -1, 1, 5},
      {'N', 3, 2, 3, Z(1, 1), Z(2, -1), -1, -2, 0},  {'C', 1, 1, 1, Z(3, 0), Z(0, 0), 1, 1, 0}};
  for (const GemvCase& c : cases) {
    const std::string what = std::string("trans=") + c.trans + " m=" + std::to_string(c.m) +
                             " n=" + std::to_string(c.n) + " incx=" + std::to_string(c.incx);
    // Only uppercase 'N' counts as no transpose here; lowercase 'c' falls into the transposed
    // branch, which is where it belongs. lenx is n for 'N' and m otherwise.
    const bool notrans = c.trans == 'N';
    const int lenx = notrans ? c.n : c.m, leny = notrans ? c.m : c.n;
    // The offset prefix, the lda - m padding rows of each column and two trailing slots all stay
    // NaN, so reading any of them poisons the result.
    std::vector<Z> a(static_cast<std::size_t>(c.offset + c.lda * c.n + 2), kZNaN);
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.m; ++i) a[c.offset + ColIndex(i, j, c.lda)] = MatrixValue(i, j);
    }
    const std::vector<Z> x = Strided(lenx, c.incx, Span(lenx, c.incx) + 1, 0.5);
    // beta = 0: y is NaN where it is written, so it must be overwritten without being read
    std::vector<Z> y = Strided(leny, c.incy, Span(leny, c.incy) + 2, -1.0);
    // Every y slot becomes NaN, including the ones that are written, so the routine must not read
    // y when beta is zero.
    if (c.beta == Z(0.0)) std::fill(y.begin(), y.end(), kZNaN);
    std::vector<LZ> want = L(y);
    for (int i = 0; i < leny; ++i) {
      LZ sum = 0;
      for (int k = 0; k < lenx; ++k) sum += OpEntry(c.trans, a, c.offset, c.lda, i, k) * L(x[Idx(k, lenx, c.incx)]);
      LZ& yi = want[Idx(i, leny, c.incy)];
      // With beta = 0 the reference adds an exact 0 instead of 0 * y_i, which would be NaN for the
      // NaN-filled y.
      yi = L(c.alpha) * sum + (c.beta == Z(0.0) ? LZ(0) : L(c.beta) * yi);
    }
    ZArray da(a), dx(x), dy(y);
    // da.at(offset) passes a pointer into the middle of the block, so the routine must work from
    // that address and not from the block start.
    Zgemv(c.trans, c.m, c.n, c.alpha, da.at(c.offset), c.lda, dx.raw(), c.incx, c.beta, dy.raw(), c.incy);
    ExpectVector(dy.Get(), want, 100.0L, "Zgemv " + what);
    EXPECT_TRUE(Same(da.Get(), a) && Same(dx.Get(), x)) << what;
  }
}

// One Zgemm scenario: the ops on A and B, the shape of C (m x n), the inner dimension k, and the
// scalars.
struct GemmCase {
  char ta, tb;
  int m, n, k;
  Z alpha, beta;
};

TEST_F(ComplexSuite, ZgemmMatchesTheReferenceForEveryPairOfOps) {
  // Includes k = 0, where C is just beta * C, and alpha = 0, where the product must add nothing.
  const GemmCase cases[] = {{'N', 'N', 3, 2, 4, Z(1, 0), Z(0, 0)},    {'C', 'N', 4, 3, 5, Z(1, -1), Z(0.5, 2)},
                            {'T', 'C', 2, 3, 3, Z(0, 1), Z(1, 0)},    {'N', 'T', 3, 3, 1, Z(-2, 0), Z(0, 0)},
                            {'C', 'C', 2, 2, 2, Z(1, 1), Z(1, -1)},   {'N', 'N', 3, 2, 0, Z(1, 0), Z(2, 1)},
                            {'N', 'C', 2, 4, 3, Z(0, 0), Z(-1, 0.5)}};
  for (const GemmCase& c : cases) {
    const std::string what = std::string("ops ") + c.ta + c.tb + " m=" + std::to_string(c.m) +
                             " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k);
    // Stored A: m x k (N) or k x m; B: k x n (N) or n x k; each with one padding row of NaN.
    const int ra = c.ta == 'N' ? c.m : c.k, ca = c.ta == 'N' ? c.k : c.m;
    const int rb = c.tb == 'N' ? c.k : c.n, cb = c.tb == 'N' ? c.n : c.k;
    // Each leading dimension is one more than its row count, so every column carries a NaN padding
    // row.
    const int lda = ra + 1, ldb = rb + 1, ldc = c.m + 1;
    // max(..., 1) keeps the buffer non-empty when k = 0 gives A or B no columns.
    std::vector<Z> a(static_cast<std::size_t>(lda * std::max(ca, 1)), kZNaN);
    std::vector<Z> b(static_cast<std::size_t>(ldb * std::max(cb, 1)), kZNaN);
    for (int j = 0; j < ca; ++j) {
      for (int i = 0; i < ra; ++i) a[ColIndex(i, j, lda)] = MatrixValue(i, j);
    }
    for (int j = 0; j < cb; ++j) {
      // B is taken from the transposed index pattern and multiplied by (0.5, -1), so A and B
      // differ and swapping them would be noticed.
      for (int i = 0; i < rb; ++i) b[ColIndex(i, j, ldb)] = MatrixValue(j, i) * Z(0.5, -1);
    }
    std::vector<Z> cv(static_cast<std::size_t>(ldc * c.n), kZNaN);
    // With beta = 0, C is left all NaN, so the routine must neither read C nor let it reach the
    // result.
    if (c.beta != Z(0.0)) {
      for (int j = 0; j < c.n; ++j) {
        for (int i = 0; i < c.m; ++i) cv[ColIndex(i, j, ldc)] = Z(i - j, 0.5 * i + 1);
      }
    }
    std::vector<LZ> want = L(cv);
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.m; ++i) {
        LZ sum = 0;
        for (int p = 0; p < c.k; ++p) sum += OpEntry(c.ta, a, 0, lda, i, p) * OpEntry(c.tb, b, 0, ldb, p, j);
        LZ& cij = want[ColIndex(i, j, ldc)];
        // alpha = 0 and beta = 0 each contribute an exact 0, so in those cases the reference does
        // not depend on the operand that is multiplied by the zero.
        cij = (c.alpha == Z(0.0) ? LZ(0) : L(c.alpha) * sum) + (c.beta == Z(0.0) ? LZ(0) : L(c.beta) * cij);
      }
    }
    ZArray da(a), db(b), dc(cv);
    // The snapshot is taken after the uploads and the difference before the download, so only
    // Zgemm's own accounting is measured.
    const CallBudget start = ThreadCallBudget();
    Zgemm(c.ta, c.tb, c.m, c.n, c.k, c.alpha, da.raw(), lda, db.raw(), ldb, c.beta, dc.raw(), ldc);
    const CallBudget used = ThreadCallBudget() - start;
    ExpectVector(dc.Get(), want, 200.0L, "Zgemm " + what);
    EXPECT_TRUE(Same(da.Get(), a) && Same(db.Get(), b)) << what;
    // Each operand counts once at 16 bytes per element, whatever the ops or scalars: ops NN with
    // m=3, n=2, k=4 give 16 * (12 + 8 + 6) = 416, and k = 0 gives 16 * 6 = 96.
    EXPECT_EQ(used.bytesTouched, 16u * (c.m * c.k + c.k * c.n + c.m * c.n)) << what;
  }
}

TEST_F(ComplexSuite, ZtrsvSolvesEachTriangleAndOpReadingOnlyItsTriangle) {
  struct Case {
    char uplo, trans, diag;
    int n, incx;
  };
  // Upper and lower triangles, all three ops, unit and non-unit diagonals and a negative
  // increment.
  const Case cases[] = {{'U', 'N', 'N', 4, 1}, {'L', 'T', 'N', 3, 2}, {'U', 'C', 'N', 4, 1},
                        {'L', 'C', 'U', 3, -1}, {'L', 'N', 'U', 5, 1}};
  for (const Case& c : cases) {
    const std::string what = std::string("uplo=") + c.uplo + " trans=" + c.trans + " diag=" + c.diag;
    const bool upper = c.uplo == 'U', unit = c.diag == 'U';
    const int lda = c.n + 1;
    const auto inTriangle = [&](int i, int j) { return upper ? i <= j : i >= j; };
    std::vector<Z> a(static_cast<std::size_t>(lda * c.n), kZNaN);
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.n; ++i) {
        // Only the referenced triangle is filled; the other triangle, and the diagonal when it is
        // unit, stay NaN, so any read outside the triangle poisons the solution. The diagonal 4 +
        // i + 1i dominates off-diagonal entries scaled by 0.25, which keeps the system well
        // conditioned.
        if (inTriangle(i, j) && !(unit && i == j)) a[ColIndex(i, j, lda)] = i == j ? Z(4.0 + i, 1.0) : 0.25 * MatrixValue(i, j);
      }
    }
    // op(T) with the unit diagonal and zeros outside the triangle filled in.
    const auto op = [&](int i, int j) -> LZ {
      // For 'T' and 'C', element (i, j) of op(T) is stored at (j, i).
      const int r = c.trans == 'N' ? i : j, s = c.trans == 'N' ? j : i;
      if (!inTriangle(r, s)) return 0;
      const LZ t = (unit && r == s) ? LZ(1) : L(a[ColIndex(r, s, lda)]);
      return c.trans == 'C' ? std::conj(t) : t;
    };
    std::vector<LZ> sol(static_cast<std::size_t>(c.n));
    // The known solution; b is built as op(T) * sol, and the solve must give sol back.
    for (int i = 0; i < c.n; ++i) sol[i] = LZ(1.0L - 0.75L * i, 0.5L * i);
    // One slot past the span, and every slot off the (n, incx) pattern, stays NaN and must not be
    // written.
    std::vector<Z> b(static_cast<std::size_t>(Span(c.n, c.incx) + 1), kZNaN);
    std::vector<LZ> want = L(b);
    for (int i = 0; i < c.n; ++i) {
      LZ sum = 0;
      for (int k = 0; k < c.n; ++k) sum += op(i, k) * sol[k];
      // b is rounded to double here, which is one reason the tolerance below is 50 and not 16.
      b[Idx(i, c.n, c.incx)] = Z(static_cast<double>(sum.real()), static_cast<double>(sum.imag()));
      want[Idx(i, c.n, c.incx)] = sol[i];
    }
    ZArray da(a), dx(b);
    Ztrsv(c.uplo, c.trans, c.diag, c.n, da.raw(), lda, dx.raw(), c.incx);
    ExpectVector(dx.Get(), want, 50.0L, "Ztrsv " + what);
    EXPECT_TRUE(Same(da.Get(), a)) << what;
  }
}

TEST_F(ComplexSuite, ZdgmmScalesRowsOrColumnsInPlaceToo) {
  struct Case {
    char side;
    int m, n, incx;
    bool inPlace;
  };
  // Left and right scaling, a negative increment, an increment of 0 (every column is scaled by the
  // same element of x) and two in-place runs where C is A.
  for (const Case c : {Case{'L', 4, 3, 1, false}, Case{'R', 3, 4, -1, false}, Case{'R', 3, 3, 0, true},
                       Case{'L', 6, 1, 1, true}}) {
    const std::string what = std::string("side=") + c.side + " m=" + std::to_string(c.m) + " n=" +
                             std::to_string(c.n) + (c.inPlace ? " in place" : "");
    const bool left = c.side == 'L';
    // x has one element per row for 'L' and one per column for 'R'; ld = m + 1 gives each column a
    // NaN padding row.
    const int lenx = left ? c.m : c.n, ld = c.m + 1;
    std::vector<Z> a(static_cast<std::size_t>(ld * c.n), kZNaN);
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.m; ++i) a[ColIndex(i, j, ld)] = MatrixValue(i, j);
    }
    const std::vector<Z> x = Strided(lenx, c.incx, Span(lenx, c.incx) + 1, -0.75);
    // In place, the padding of A must survive; out of place, C starts all NaN and only its m x n
    // part may be written.
    std::vector<LZ> want = L(c.inPlace ? a : std::vector<Z>(a.size(), kZNaN));
    for (int j = 0; j < c.n; ++j) {
      for (int i = 0; i < c.m; ++i) want[ColIndex(i, j, ld)] = L(x[Idx(left ? i : j, lenx, c.incx)]) * L(a[ColIndex(i, j, ld)]);
    }
    ZArray da(a), dx(x), dc(std::vector<Z>(a.size(), kZNaN));
    // In place, C aliases the block of A, so the routine reads and writes the same elements.
    const ZArray& C = c.inPlace ? da : dc;
    Zdgmm(c.side, c.m, c.n, da.raw(), ld, dx.raw(), c.incx, C.raw(), ld);
    ExpectVector(C.Get(), want, 50.0L, "Zdgmm " + what);
    EXPECT_TRUE(Same(dx.Get(), x)) << what;
  }
}

// --- statuses ---

TEST_F(ComplexSuite, ArgumentChecksRefuseWithInvalidValueAndWriteNothing) {
  ZArray da(std::vector<Z>(16, Z(1, 1))), dx(std::vector<Z>(4, Z(1, 0)));
  // y is all NaN and must still be all NaN at the end, so no refused call may write to it.
  const std::vector<Z> y(4, kZNaN);
  ZArray dy(y);
  const cublasHandle_t h = cublasGetCurrentCtx();
  const cuDoubleComplex one{1, 0};
  const auto N = CUBLAS_OP_N, T = CUBLAS_OP_T;
  // Casts integers outside the enum's named values, to test that unknown ops, fill modes,
  // diagonals and sides are refused.
  const auto bad = [](int v) { return static_cast<cublasOperation_t>(v); };
  struct Case {
    const char* what;
    cublasStatus_t got;
  };
  // Every call runs while the array is built, in order, before any check; each has exactly one
  // invalid argument. For op 'T', A is stored k x m, so lda must be at least k; for op 'T' on B, B
  // is stored n x k, so ldb must be at least n.
  const Case cases[] = {
      {"nrm2 null result", cublasDznrm2_v2(h, 2, dx.at(), 1, nullptr)},
      {"dotc null result", cublasZdotc_v2(h, 2, dx.at(), 1, dx.at(), 1, nullptr)},
      {"scal null alpha", cublasZscal_v2(h, 2, nullptr, dy.at(), 1)},
      {"dscal null alpha", cublasZdscal_v2(h, 2, nullptr, dy.at(), 1)},
      {"axpy null alpha", cublasZaxpy_v2(h, 2, nullptr, dx.at(), 1, dy.at(), 1)},
      {"gemv op 3", cublasZgemv_v2(h, bad(3), 2, 2, &one, da.at(), 2, dx.at(), 1, &one, dy.at(), 1)},
      {"gemv m < 0", cublasZgemv_v2(h, N, -1, 2, &one, da.at(), 2, dx.at(), 1, &one, dy.at(), 1)},
      {"gemv lda < m", cublasZgemv_v2(h, N, 3, 2, &one, da.at(), 2, dx.at(), 1, &one, dy.at(), 1)},
      {"gemv incy 0", cublasZgemv_v2(h, N, 2, 2, &one, da.at(), 2, dx.at(), 1, &one, dy.at(), 0)},
      {"gemv null beta", cublasZgemv_v2(h, N, 2, 2, &one, da.at(), 2, dx.at(), 1, nullptr, dy.at(), 1)},
      {"gemm k < 0", cublasZgemm_v2(h, N, N, 2, 2, -1, &one, da.at(), 2, da.at(), 2, &one, dy.at(), 2)},
      {"gemm opB 7", cublasZgemm_v2(h, N, bad(7), 2, 2, 2, &one, da.at(), 2, da.at(), 2, &one, dy.at(), 2)},
      {"gemm lda < m (N)", cublasZgemm_v2(h, N, N, 3, 1, 2, &one, da.at(), 2, da.at(), 2, &one, dy.at(), 3)},
      {"gemm lda < k (T)", cublasZgemm_v2(h, T, N, 1, 1, 3, &one, da.at(), 2, da.at(), 3, &one, dy.at(), 1)},
      {"gemm ldb < k (N)", cublasZgemm_v2(h, N, N, 2, 1, 3, &one, da.at(), 2, da.at(), 2, &one, dy.at(), 2)},
      {"gemm ldb < n (T)", cublasZgemm_v2(h, N, T, 1, 3, 1, &one, da.at(), 1, da.at(), 2, &one, dy.at(), 1)},
      {"gemm ldc < m", cublasZgemm_v2(h, N, N, 2, 1, 1, &one, da.at(), 2, da.at(), 1, &one, dy.at(), 1)},
      {"gemm null alpha", cublasZgemm_v2(h, N, N, 1, 1, 1, nullptr, da.at(), 1, da.at(), 1, &one, dy.at(), 1)},
      {"trsv fill 2", cublasZtrsv_v2(h, static_cast<cublasFillMode_t>(2), N, CUBLAS_DIAG_UNIT, 2, da.at(), 2, dy.at(), 1)},
      {"trsv diag 2", cublasZtrsv_v2(h, CUBLAS_FILL_MODE_LOWER, N, static_cast<cublasDiagType_t>(2), 2, da.at(), 2,
                                     dy.at(), 1)},
      {"trsv lda < n", cublasZtrsv_v2(h, CUBLAS_FILL_MODE_LOWER, N, CUBLAS_DIAG_UNIT, 3, da.at(), 2, dy.at(), 1)},
      {"trsv incx 0", cublasZtrsv_v2(h, CUBLAS_FILL_MODE_LOWER, N, CUBLAS_DIAG_UNIT, 2, da.at(), 2, dy.at(), 0)},
      {"dgmm side 2", cublasZdgmm(h, static_cast<cublasSideMode_t>(2), 2, 1, da.at(), 2, dx.at(), 1, dy.at(), 2)},
      {"dgmm ldc < m", cublasZdgmm(h, CUBLAS_SIDE_LEFT, 2, 1, da.at(), 2, dx.at(), 1, dy.at(), 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, CUBLAS_STATUS_INVALID_VALUE) << c.what;
  // One check covers all the calls above: none of them wrote to y.
  EXPECT_TRUE(Same(dy.Get(), y));

  // A null handle is not initialised, for every routine.
  double r = -1;
  // A sentinel in each result slot, to show that no call with a null handle writes its output.
  cuDoubleComplex zr{-1, -1};
  // Every routine must refuse a null handle with NOT_INITIALIZED, even when all its other
  // arguments are valid.
  const cublasStatus_t unhandled[] = {
      cublasDznrm2_v2(nullptr, 2, dx.at(), 1, &r),
      cublasZdotc_v2(nullptr, 2, dx.at(), 1, dx.at(), 1, &zr),
      cublasZscal_v2(nullptr, 2, &one, dy.at(), 1),
      cublasZdscal_v2(nullptr, 2, &r, dy.at(), 1),
      cublasZaxpy_v2(nullptr, 2, &one, dx.at(), 1, dy.at(), 1),
      cublasZcopy_v2(nullptr, 2, dx.at(), 1, dy.at(), 1),
      cublasZgemv_v2(nullptr, N, 2, 2, &one, da.at(), 2, dx.at(), 1, &one, dy.at(), 1),
      cublasZgemm_v2(nullptr, N, N, 1, 1, 1, &one, da.at(), 1, dx.at(), 1, &one, dy.at(), 1),
      cublasZtrsv_v2(nullptr, CUBLAS_FILL_MODE_LOWER, N, CUBLAS_DIAG_UNIT, 2, da.at(), 2, dy.at(), 1),
      cublasZdgmm(nullptr, CUBLAS_SIDE_LEFT, 2, 1, da.at(), 2, dx.at(), 1, dy.at(), 2)};
  for (const cublasStatus_t s : unhandled) EXPECT_EQ(s, CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(r, -1.0);
  EXPECT_EQ(zr.x, -1.0);
  EXPECT_TRUE(Same(dy.Get(), y));
}

TEST_F(ComplexSuite, QuickReturnsAccessNothing) {
  const cuDoubleComplex one{1, 0};
  const cublasHandle_t h = cublasGetCurrentCtx();
  // A pointer that no allocation returned; each call below must return success without touching
  // it.
  auto* bogus = reinterpret_cast<cuDoubleComplex*>(0x10);
  double r = 42;
  cuDoubleComplex zr{42, 42};
  // incx = 0 gives a norm of 0 without reading x, and the result slot is still written.
  EXPECT_EQ(cublasDznrm2_v2(h, 3, bogus, 0, &r), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(r, 0.0);
  // n = 0 writes a zero dot product without reading either vector.
  EXPECT_EQ(cublasZdotc_v2(h, 0, bogus, 1, bogus, 1, &zr), CUBLAS_STATUS_SUCCESS);
  EXPECT_TRUE(zr.x == 0.0 && zr.y == 0.0);
  // A negative increment makes Zscal do nothing, so the pointer is never read.
  EXPECT_EQ(cublasZscal_v2(h, 3, &one, bogus, -1), CUBLAS_STATUS_SUCCESS);
  // m = 0 or n = 0 (the next calls) and a triangular size of 0 all return before any memory is
  // touched.
  EXPECT_EQ(cublasZgemv_v2(h, CUBLAS_OP_C, 0, 3, &one, bogus, 1, bogus, 1, &one, bogus, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasZgemm_v2(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 0, 2, &one, bogus, 2, bogus, 2, &one, bogus, 2),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasZtrsv_v2(h, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_C, CUBLAS_DIAG_UNIT, 0, bogus, 1, bogus, 1),
            CUBLAS_STATUS_SUCCESS);
}

TEST_F(ComplexSuite, OneElementIsReachedWhateverItsIncrementOrLeadingDimension) {
  // Increments and leading dimensions that address nothing beyond the first element or column,
  // however large (the host device's CBLAS kernels step by twice them, past the int range).
  constexpr int kFar = std::numeric_limits<int>::max() - 1;
  constexpr int kNear = std::numeric_limits<int>::min() + 1;
  ZArray dx(std::vector<Z>{Z(3, 4)}), dy(std::vector<Z>{Z(1, -2)}), da(std::vector<Z>{Z(0, 2), Z(1, 1)});
  // |3 + 4i| = 5, exact.
  EXPECT_EQ(Dznrm2(1, dx.raw(), kFar), 5.0);
  EXPECT_EQ(Zdotc(1, dx.raw(), kNear, dy.raw(), kFar), Z(-5, -10));  // (3-4i)(1-2i)
  // The result, -3 + i, is checked below.
  Zaxpy(1, Z(0, 1), dx.raw(), kFar, dy.raw(), kNear);                // 1-2i + i(3+4i)
  EXPECT_EQ(dy.Get(), std::vector<Z>{Z(-3, 1)});
  // dy becomes 3 + 4i; times -i it is 4 - 3i, and times 2 it is 8 - 6i.
  Zcopy(1, dx.raw(), kNear, dy.raw(), kFar);
  Zscal(1, Z(0, -1), dy.raw(), kFar);
  Zdscal(1, 2.0, dy.raw(), kFar);
  EXPECT_EQ(dy.Get(), std::vector<Z>{Z(8, -6)});
  // A 2 x 1 matrix with an enormous leading dimension: y = A^H x
  Zgemv('C', 2, 1, 1.0, da.raw(), kFar, da.raw(), 1, 0.0, dy.raw(), kFar);
  // A's single column is (2i, 1+i) and x is the same two elements, so y = |2i|^2 + |1+i|^2 = 4 + 2
  // = 6.
  EXPECT_EQ(dy.Get(), std::vector<Z>{Z(6, 0)});
  // 1 x 1 product (3 + 4i)^2 = -7 + 24i.
  Zgemm('N', 'N', 1, 1, 1, 1.0, dx.raw(), kFar, dx.raw(), kFar, 0.0, dy.raw(), kFar);
  EXPECT_EQ(dy.Get(), std::vector<Z>{Z(-7, 24)});
  Ztrsv('L', 'N', 'N', 1, dx.raw(), kFar, dy.raw(), kNear);  // (-7+24i)/(3+4i)
  EXPECT_EQ(dy.Get(), std::vector<Z>{Z(3, 4)});
  EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_SUCCESS);
}

TEST_F(ComplexSuite, TheEmulatorRefusesMisalignedOutOfBlockAndOverlappingArrays) {
  // Needs the emulator's block and alignment checks, so it is skipped when no emulated device sits
  // behind the entry points.
  REQUIRE_HOST_DEVICE_BEHIND();
  ZArray da(std::vector<Z>(8, Z(1, 1))), dx(std::vector<Z>(4, Z(2, 0)));
  const std::vector<Z> y(4, kZNaN);
  ZArray dy(y);
  const cublasHandle_t h = cublasGetCurrentCtx();
  const cuDoubleComplex one{1, 0}, zero{0, 0};
  // 8 bytes into a block: aligned for a double, not for a cuDoubleComplex.
  auto* half = reinterpret_cast<cuDoubleComplex*>(reinterpret_cast<char*>(dy.at()) + 8);
  // A host buffer, not a device block, used to show that host pointers are refused where device
  // arrays are required.
  const std::vector<Z> host(4, Z(1, 1));
  const auto* hostArray = reinterpret_cast<const cuDoubleComplex*>(host.data());
  // Sentinel: no refused norm may write its result.
  double r = 7;
  struct Case {
    const char* what;
    cublasStatus_t got, want;
  };
  // Faulty memory access gives EXECUTION_FAILED and overlapping operands give INVALID_VALUE. dx
  // has 4 elements, so n = 5 goes past it; incy = 4 puts y's second element at index 4; a 3 x 2 B
  // with ldb = 3 needs 6 elements; C at da.at(2) or da.at(1) overlaps the matrices read from da; C
  // at dy.at(0) covers dy.at(1), which holds x.
  const Case cases[] = {
      {"nrm2 misaligned", cublasDznrm2_v2(h, 1, half, 1, &r), CUBLAS_STATUS_EXECUTION_FAILED},
      {"nrm2 past the block", cublasDznrm2_v2(h, 5, dx.at(), 1, &r), CUBLAS_STATUS_EXECUTION_FAILED},
      {"nrm2 result in device memory", cublasDznrm2_v2(h, 2, dx.at(), 1, reinterpret_cast<double*>(dy.at())),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"copy into a misaligned y", cublasZcopy_v2(h, 2, dx.at(), 1, half, 1), CUBLAS_STATUS_EXECUTION_FAILED},
      {"axpy from host memory", cublasZaxpy_v2(h, 2, &one, hostArray, 1, dy.at(), 1), CUBLAS_STATUS_EXECUTION_FAILED},
      {"scal alpha in device memory", cublasZscal_v2(h, 2, dx.at(), dy.at(), 1), CUBLAS_STATUS_EXECUTION_FAILED},
      {"gemv y stride past the block",
       cublasZgemv_v2(h, CUBLAS_OP_N, 2, 2, &one, da.at(), 2, dx.at(), 1, &zero, dy.at(), 4),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"gemm B past the block",
       cublasZgemm_v2(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 3, &one, da.at(), 2, dx.at(), 3, &zero, dy.at(), 2),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"gemm C over A",
       cublasZgemm_v2(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, da.at(), 2, dx.at(), 2, &zero, da.at(2), 2),
       CUBLAS_STATUS_INVALID_VALUE},
      {"gemm C over B",
       cublasZgemm_v2(h, CUBLAS_OP_C, CUBLAS_OP_N, 2, 2, 2, &one, dx.at(), 2, da.at(), 2, &zero, da.at(1), 2),
       CUBLAS_STATUS_INVALID_VALUE},
      {"trsv A misaligned",
       cublasZtrsv_v2(h, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, CUBLAS_DIAG_UNIT, 1, half, 1, dx.at(), 1),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"dgmm C over x", cublasZdgmm(h, CUBLAS_SIDE_LEFT, 2, 1, da.at(), 2, dy.at(1), 1, dy.at(), 2),
       CUBLAS_STATUS_INVALID_VALUE},
      {"a second element beyond half the int range",
       cublasZcopy_v2(h, 2, dx.at(), 1, dy.at(), std::numeric_limits<int>::max() / 2 + 1),
       CUBLAS_STATUS_EXECUTION_FAILED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Every refusal happens before any write: the norm result, all of y and all of da, the C target
  // of the overlap cases, must come back untouched.
  EXPECT_EQ(r, 7.0);
  EXPECT_TRUE(Same(dy.Get(), y));
  EXPECT_TRUE(Same(da.Get(), std::vector<Z>(8, Z(1, 1))));
}

TEST_F(ComplexSuite, AFailedRoutineThrowsNamingItAndHandsBackNothing) {
  REQUIRE_HOST_DEVICE_BEHIND();
  // da holds a 2 x 2 matrix with a non-zero diagonal, so the upper 'C' solve is well defined if it
  // ever ran.
  ZArray da(std::vector<Z>{Z(2, 0), Z(0, 1), Z(1, 0), Z(4, -1)}), dx(std::vector<Z>{Z(3, 0), Z(0, 4)});
  // The NaN in the middle shows, through Same, that even slots a normal call would overwrite come
  // back as they were.
  const std::vector<Z> y = {Z(5, 1), kZNaN, Z(1, 2), Z(3, 3)};
  ZArray dy(y);
  struct Case {
    Entry entry;
    // Captureless lambdas convert to this function pointer; the last argument receives a scalar
    // result from the routines that return one.
    void (*run)(const ZArray&, const ZArray&, const ZArray&, Z*);
  };
  const Case cases[] = {
      {Entry::cublasDznrm2_v2, [](const ZArray&, const ZArray& x, const ZArray&, Z* r) { *r = Dznrm2(2, x.raw(), 1); }},
      {Entry::cublasZdotc_v2,
       [](const ZArray&, const ZArray& x, const ZArray& y, Z* r) { *r = Zdotc(2, x.raw(), 1, y.raw(), 1); }},
      {Entry::cublasZscal_v2, [](const ZArray&, const ZArray&, const ZArray& y, Z*) { Zscal(2, Z(0, 1), y.raw(), 1); }},
      {Entry::cublasZdscal_v2, [](const ZArray&, const ZArray&, const ZArray& y, Z*) { Zdscal(2, 2.0, y.raw(), 1); }},
      {Entry::cublasZaxpy_v2,
       [](const ZArray&, const ZArray& x, const ZArray& y, Z*) { Zaxpy(2, Z(1, 1), x.raw(), 1, y.raw(), 1); }},
      {Entry::cublasZcopy_v2, [](const ZArray&, const ZArray& x, const ZArray& y, Z*) { Zcopy(2, x.raw(), 1, y.raw(), 1); }},
      {Entry::cublasZgemv_v2,
       [](const ZArray& a, const ZArray& x, const ZArray& y, Z*) {
         Zgemv('C', 2, 2, 1.0, a.raw(), 2, x.raw(), 1, 0.0, y.raw(), 1);
       }},
      {Entry::cublasZgemm_v2,
       [](const ZArray& a, const ZArray& x, const ZArray& y, Z*) {
         Zgemm('N', 'N', 2, 1, 2, 1.0, a.raw(), 2, x.raw(), 2, 0.0, y.raw(), 2);
       }},
      {Entry::cublasZtrsv_v2,
       [](const ZArray& a, const ZArray&, const ZArray& y, Z*) { Ztrsv('U', 'C', 'N', 2, a.raw(), 2, y.raw(), 1); }},
      {Entry::cublasZdgmm,
       [](const ZArray& a, const ZArray& x, const ZArray& y, Z*) { Zdgmm('L', 2, 2, a.raw(), 2, x.raw(), 1, y.raw(), 2); }},
  };
  for (const Case& c : cases) {
    const std::string name = hostdev::EntryName(c.entry);
    // Arms the emulator so the call to this entry fails with EXECUTION_FAILED; each entry appears
    // once in the cases.
    dev_->failCall(c.entry, 1, CUBLAS_STATUS_EXECUTION_FAILED);
    // Sentinel: a wrapper that throws must not assign its result.
    Z result(-1, -1);
    try {
      c.run(da, dx, dy, &result);
      // Reached only if the wrapper did not throw.
      ADD_FAILURE() << name << " returned normally";
    } catch (const DeviceError& e) {
      // The exception names the entry point with the emulator's own spelling.
      EXPECT_EQ(e.entry(), name);
      EXPECT_EQ(e.status(), CUBLAS_STATUS_EXECUTION_FAILED) << name;
    }
    EXPECT_EQ(result, Z(-1, -1)) << name << " handed back a result";
    // The failed status stays readable through cublasGetError after the throw.
    EXPECT_EQ(cublasGetError(), CUBLAS_STATUS_EXECUTION_FAILED) << name;
    // y is compared with the original each time, so a failing call may leave nothing behind for
    // later cases.
    EXPECT_TRUE(Same(dy.Get(), y)) << name << " touched y while failing";
    // Exactly one call reached the entry point; the wrapper does not retry after a failure.
    EXPECT_EQ(dev_->calls(c.entry), 1u) << name;
  }
}

// --- the budget and the scalar-generic face ---

TEST_F(ComplexSuite, TheBudgetCountsSixteenBytesPerComplexElement) {
  // Six elements each: enough for a 3 x 2 matrix, and dy.at(3) leaves room for a two-element
  // output after a three-element input.
  ZArray dx(std::vector<Z>(6, Z(1, 1))), dy(std::vector<Z>(6, Z(0, 1)));
  struct Case {
    const char* what;
    void (*run)(const ZArray&, const ZArray&);
    std::uint64_t bytes, roundTrips;
  };
  // Bytes are 16 per element read or written: Zgemv 'C' on 3 x 2 reads A (6), x of length m (3)
  // and writes y of length n (2); Zdgmm 'R' on 3 x 2 reads A (6), x (2) and writes C (6), here in
  // place. Only the norm and the dot product bring a result back, one round trip each.
  const Case cases[] = {
      {"Dznrm2", [](const ZArray& x, const ZArray&) { (void)Dznrm2(6, x.raw(), 1); }, 16 * 6, 1},
      {"Zdotc", [](const ZArray& x, const ZArray& y) { (void)Zdotc(6, x.raw(), 1, y.raw(), 1); }, 16 * 12, 1},
      {"Zdscal", [](const ZArray& x, const ZArray&) { Zdscal(6, 0.5, x.raw(), 1); }, 16 * 6, 0},
      {"Zaxpy", [](const ZArray& x, const ZArray& y) { Zaxpy(6, Z(0, 1), x.raw(), 1, y.raw(), 1); }, 16 * 12, 0},
      {"Zgemv", [](const ZArray& x, const ZArray& y) { Zgemv('C', 3, 2, 1.0, x.raw(), 3, y.raw(), 1, 0.0, y.at(3), 1); },
       16 * (6 + 3 + 2), 0},
      {"Zdgmm", [](const ZArray& x, const ZArray& y) { Zdgmm('R', 3, 2, x.raw(), 3, y.raw(), 1, x.raw(), 3); },
       16 * (2 * 6 + 2), 0},
  };
  for (const Case& c : cases) {
    const CallBudget start = ThreadCallBudget();
    c.run(dx, dy);
    const CallBudget used = ThreadCallBudget() - start;
    // Each routine is a single launch.
    EXPECT_EQ(used.launches, 1u) << c.what;
    EXPECT_EQ(used.bytesTouched, c.bytes) << c.what;
    EXPECT_EQ(used.roundTrips, c.roundTrips) << c.what;
  }
  const CallBudget start = ThreadCallBudget();
  std::vector<Z> back(6);
  ASSERT_EQ(GetVectorZ(6, dx.raw(), back.data()), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(SetVectorZ(6, back.data(), dy.raw()), CUBLAS_STATUS_SUCCESS);
  const CallBudget used = ThreadCallBudget() - start;
  // Six elements of 16 bytes each: 96 down for GetVectorZ and 96 up for SetVectorZ.
  EXPECT_EQ(used.bytesDown, 96u);
  EXPECT_EQ(used.bytesUp, 96u);
}

// The same short sequence of routines through the face of scalar S on real data: a norm, a
// conjugating dot product, an update, a scaling, a product with 'C' and a triangular solve with
// 'C'. Returns the results (norm, dot and the final vector, as complex) and the budget used.
template <class S>
std::vector<Z> RunSequence(const std::vector<double>& a, const std::vector<double>& v, CallBudget* used) {
  using F = DeviceBlas<S>;
  // A is n x n, stored column-major with leading dimension n.
  const int n = static_cast<int>(v.size());
  // Converts the real inputs to S; for complex S every imaginary part is zero.
  const std::vector<S> as(a.begin(), a.end()), vs(v.begin(), v.end());
  void *dA = nullptr, *dV = nullptr, *dW = nullptr;
  // kElementBytes is the size of one S: 8 for double and 16 for the complex type, as the
  // static_assert below checks.
  EXPECT_EQ(DevAlloc(n * n, F::kElementBytes, dA), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(DevAlloc(n, F::kElementBytes, dV), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(DevAlloc(n, F::kElementBytes, dW), CUBLAS_STATUS_SUCCESS);
  // Taken after the allocations but before the uploads, so the uploads count in bytesUp along with
  // the routine calls.
  const CallBudget start = ThreadCallBudget();
  EXPECT_EQ(F::SetVector(n * n, as.data(), dA), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(F::SetVector(n, vs.data(), dV), CUBLAS_STATUS_SUCCESS);
  const double norm = F::Nrm2(n, dV, 1);
  F::Copy(n, dV, 1, dW, 1);
  // w becomes v / norm, so the dot product below comes out as |v|^2 / norm.
  F::ScalReal(n, 1.0 / norm, dW, 1);
  const S dot = F::Dot(n, dV, 1, dW, 1);  // = norm
  // After this call and the next, w = 2(v / norm - 0.5 v) = 2v / norm - v.
  F::Axpy(n, S(-0.5), dV, 1, dW, 1);
  F::Scal(n, S(2.0), dW, 1);
  // w = A^H v + 0.5 w, then the upper triangle of A solves A^H w in place, then w is scaled
  // element by element by v as an n x 1 matrix.
  F::Gemv('C', n, n, S(1.0), dA, n, dV, 1, S(0.5), dW, 1);
  F::Trsv('U', 'C', 'N', n, dA, n, dW, 1);
  F::Dgmm('L', n, 1, dW, n, dV, 1, dW, n);
  std::vector<S> w(static_cast<std::size_t>(n));
  EXPECT_EQ(F::GetVector(n, dW, w.data()), CUBLAS_STATUS_SUCCESS);
  *used = ThreadCallBudget() - start;
  DevFree(dA);
  DevFree(dV);
  DevFree(dW);
  // Results in order: the norm, the dot product, then the n elements of w, converted to complex.
  std::vector<Z> out = {Z(norm), Z(dot)};
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

// Runs the same sequence on the same real data through the double and the complex faces, then
// compares the results and the budgets.
TEST_F(ComplexSuite, TheFaceMapsEachCallToOneRoutineAndRealDataGivesTheRealResultsAsComplex) {
  const int n = 4;
  std::vector<double> a(n * n), v(n);
  for (int j = 0; j < n; ++j) {
    v[j] = 1.0 + 0.5 * j;
    // Diagonal 3 + i, with off-diagonals 0.25 (i - j) that are small beside it, so the triangular
    // solve is well conditioned.
    for (int i = 0; i < n; ++i) a[ColIndex(i, j, n)] = i == j ? 3.0 + i : 0.25 * (i - j);
  }
  CallBudget real, cplx;
  const std::vector<Z> r = RunSequence<double>(a, v, &real);
  const std::vector<Z> z = RunSequence<Z>(a, v, &cplx);
  ASSERT_EQ(r.size(), z.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Real parts agree to rounding, with a relative tolerance of 1e-13.
    EXPECT_NEAR(z[i].real(), r[i].real(), 1e-13 * (1 + std::abs(r[i].real()))) << "result " << i;
    // Real data through the complex routines must give imaginary parts that are exactly zero, not
    // merely small.
    EXPECT_EQ(z[i].imag(), 0.0) << "result " << i;
  }
  // The same calls: launches and round trips alike, every byte twice.
  EXPECT_EQ(real.launches, 9u);
  // Nine launches: Nrm2, Copy, ScalReal, Dot, Axpy, Scal, Gemv, Trsv and Dgmm; the complex face
  // needs as many and as many round trips.
  EXPECT_EQ(cplx.launches, real.launches);
  EXPECT_EQ(cplx.roundTrips, real.roundTrips);
  // The same elements are touched and uploaded, but at 16 bytes each instead of 8.
  EXPECT_EQ(cplx.bytesTouched, 2 * real.bytesTouched);
  EXPECT_EQ(cplx.bytesUp, 2 * real.bytesUp);
  static_assert(DeviceBlas<double>::kElementBytes == 8 && DeviceBlas<Z>::kElementBytes == 16);
}

TEST_F(ComplexSuite, TheRealFaceCallsTheRealRoutines) {
  // Needs per-entry call counters, so it is skipped without the emulator.
  REQUIRE_HOST_DEVICE_BEHIND();
  std::vector<double> a = {2, 0, 1, 4};
  std::vector<double> v = {1, 2};
  CallBudget used;
  // Counters start at zero here, so only the sequence's own calls are counted.
  dev_->resetCounters();
  (void)RunSequence<double>(a, v, &used);
  // Each of these real routines is reached once by the sequence.
  for (const Entry e : {Entry::cublasDnrm2_v2, Entry::cublasDdot_v2, Entry::cublasDaxpy_v2, Entry::cublasDcopy_v2,
                        Entry::cublasDgemv_v2, Entry::cublasDtrsv_v2, Entry::cublasDdgmm}) {
    EXPECT_EQ(dev_->calls(e), 1u) << hostdev::EntryName(e);
  }
  // Twice, because both ScalReal and Scal map to the real scaling for double.
  EXPECT_EQ(dev_->calls(Entry::cublasDscal_v2), 2u);
  // The real face must not reach any complex entry point.
  for (const Entry e : {Entry::cublasDznrm2_v2, Entry::cublasZdotc_v2, Entry::cublasZscal_v2, Entry::cublasZdscal_v2,
                        Entry::cublasZaxpy_v2, Entry::cublasZcopy_v2, Entry::cublasZgemv_v2, Entry::cublasZtrsv_v2,
                        Entry::cublasZdgmm}) {
    EXPECT_EQ(dev_->calls(e), 0u) << hostdev::EntryName(e);
  }
}

}  // namespace
}  // namespace gpugmres
