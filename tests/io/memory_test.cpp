// Memory: a header declaring a huge matrix costs nothing to read, and reading its values fails
// with a clear error before anything of that size is allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "io_test_support.h"
#include "io/matrix_io.h"

namespace {

// The largest single allocation made while armed.
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_largest{0};

}  // namespace

// GCC sees malloc under operator new and free under operator delete as a mismatched pair; here
// they are the replacement pair itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (g_armed.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace gpugmres::io::test {
namespace {

constexpr std::size_t kSmall = std::size_t{1} << 21;  // line buffers and messages stay below this

// Runs f, counting the largest allocation it makes.
template <class F>
std::size_t LargestAllocation(F f) {
  g_largest = 0;
  g_armed = true;
  try {
    f();
  } catch (...) {
    g_armed = false;
    throw;
  }
  g_armed = false;
  return g_largest;
}

TEST(HugeHeader, ReadInfoGivesTheSizesAndAllocatesNothingOfThem) {
  TempDir dir;
  WriteBytes(dir / "huge.mtx", "%%MatrixMarket matrix coordinate real general\n1000000000 1000000000 3\n1 1 1\n");
  WriteBytes(dir / "huge.npy", Npy("<f8", true, "(1000000000, 1000000000)", {}));
  for (const char* name : {"huge.mtx", "huge.npy"}) {
    SCOPED_TRACE(name);
    MatrixInfo info;
    EXPECT_LT(LargestAllocation([&] { info = ReadInfo(dir / name); }), kSmall);
    EXPECT_EQ(info.rows, 1000000000);
    EXPECT_EQ(info.cols, 1000000000);
  }
}

TEST(HugeHeader, ReadDenseFailsBeforeAllocating) {
  TempDir dir;
  // every declared entry present: the dense block itself is what cannot be had
  WriteBytes(dir / "huge.mtx",
             "%%MatrixMarket matrix coordinate real general\n1000000000 1000000000 3\n1 1 1\n2 2 2\n3 3 3\n");
  std::string what;
  EXPECT_LT(LargestAllocation([&] {
              try {
                ReadDense(dir / "huge.mtx");
              } catch (const IoError& e) {
                what = e.what();
              }
            }),
            kSmall);
  EXPECT_EQ(what, dir / "huge.mtx" + ":2: a dense block of 1000000000 x 1000000000 doubles needs 8000000000000000000 "
                                     "bytes, beyond the limit of " + std::to_string(PhysicalMemoryBytes()) +
                      " bytes (the physical memory)");
}

TEST(HugeHeader, ABlockOfRowsIsReadWhenTheWholeIsBeyondMemory) {
  TempDir dir;
  // 10^8 x 1000 doubles: 800 GB in all, 80 KB for ten rows.
  WriteBytes(dir / "tall.mtx",
             "%%MatrixMarket matrix coordinate real general\n100000000 1000 3\n1 1 1\n100000000 1000 2\n10 7 3\n");
  EXPECT_THROW(ReadDense(dir / "tall.mtx"), IoError);
  const DenseBlock top = ReadDense(dir / "tall.mtx", 0, 10);
  EXPECT_EQ(top.rows, 10);
  EXPECT_EQ(top.at(0, 0), 1);
  EXPECT_EQ(top.at(9, 6), 3);
  double sum = 0;
  for (double v : top.values) sum += v;
  EXPECT_EQ(sum, 4);
}

TEST(HugeHeader, ReadCsrRefusesBeforeAllocatingAndReadsBlocksOfAHugeMatrix) {
  TempDir dir;
  // Far more entries declared than the rest of the file could hold.
  WriteBytes(dir / "count.mtx", "%%MatrixMarket matrix coordinate real general\n5 5 1000000000000\n1 1 1\n2 2 2\n");
  std::string what;
  EXPECT_LT(LargestAllocation([&] {
              try {
                ReadCsr(dir / "count.mtx");
              } catch (const IoError& e) {
                what = e.what();
              }
            }),
            kSmall);
  EXPECT_EQ(what, dir / "count.mtx" +
                      ":2: 1000000000000 entries are declared, but the 12 bytes after line 2 hold at most 2");

  // An order-10^9 matrix of three entries: its rows' counts alone would take 16 GB, so the whole
  // is refused for the limit given, before allocating; a block of ten rows is read.
  WriteBytes(dir / "tall.mtx",
             "%%MatrixMarket matrix coordinate real symmetric\n1000000000 1000000000 3\n"
             "1 1 1\n1000000000 1 2\n10 7 3\n");
  what.clear();
  EXPECT_LT(LargestAllocation([&] {
              try {
                ReadCsr(dir / "tall.mtx", 0, -1, ReadLimits{std::int64_t{1} << 30});
              } catch (const IoError& e) {
                what = e.what();
              }
            }),
            kSmall);
  EXPECT_NE(what.find(":2: reading 3 entries into CSR needs 16000000"), std::string::npos) << what;
  CsrBlock top;
  EXPECT_LT(LargestAllocation([&] { top = ReadCsr(dir / "tall.mtx", 0, 10); }), kSmall);
  EXPECT_EQ(top.rowPtr, (std::vector<std::int64_t>{0, 2, 2, 2, 2, 2, 2, 3, 3, 3, 4}));
  EXPECT_EQ(top.colInd, (std::vector<std::int32_t>{0, 999999999, 9, 6}));
  EXPECT_EQ(top.values, (std::vector<double>{1, 2, 3, 3}));
}

TEST(Limit, AppliesToTheBlockRead) {
  TempDir dir;
  WriteBytes(dir / "a.npy", Npy("<f8", false, "(4, 4)", std::vector<double>(16, 1.0)));
  WriteBytes(dir / "a.mtx", "%%MatrixMarket matrix coordinate real general\n4 4 1\n4 4 2\n");
  for (const char* name : {"a.npy", "a.mtx"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(ReadDense(dir / name, 0, -1, ReadLimits{127}), IoError);
    EXPECT_EQ(ReadDense(dir / name, 0, -1, ReadLimits{128}).values.size(), 16u);
    EXPECT_EQ(ReadDense(dir / name, 2, 4, ReadLimits{64}).values.size(), 8u);
  }
}

}  // namespace
}  // namespace gpugmres::io::test
