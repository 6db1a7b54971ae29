// The sparse vector's gather, written once and run against every device (blas_host_tests and,
// through the stand-in libcusparse.so.12, blas_cuda_tests): results against a plain loop, the
// emulator's refusals when the vector is made and when it is gathered into, and the wrapper
// SparseGather. Its fault sweep is the sparse suite's (a gather's life).
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/blas.h"
#include "device/device.h"
#include "device/device_error.h"
#include "sparse_suite.h"
#include "device/sparse.h"
#include "suite_device.h"

namespace gpugmres {
namespace {

using testing_support::DevVec;
using testing_support::kNaN;
using testing_support::kSentinel;
using testing_support::Narrow;
using testing_support::Ramp;
using testing_support::SparseSuite;

// values[k] = y[indices[k] - base] as a plain loop.
std::vector<double> Reference(const std::vector<double>& y, const std::vector<std::int64_t>& indices,
                              std::int64_t base) {
  // Nothing checks bounds: callers must pass indices i with base <= i < base + y.size(). For
  // example, base 1 and index 6 read y[5].
  std::vector<double> v;
  for (std::int64_t i : indices) v.push_back(y[static_cast<std::size_t>(i - base)]);
  return v;
}

// --- results ---

TEST_F(SparseSuite, GathersMatchAPlainLoopForBothIndexWidthsWithRepeatedAndUnsortedIndices) {
  const std::vector<double> y = Ramp(11, 0.75, 0.5);
  // Eleven positions over a y of 11: 3 appears three times and 7 twice. Duplicates and disorder
  // must each read their own entry.
  const std::vector<std::int64_t> indices = {3, 0, 10, 3, 7, 7, 1, 3, 2, 9, 4};  // repeated, unsorted
  for (const bool index64 : {false, true}) {
    SCOPED_TRACE(std::string(index64 ? "64" : "32") + "-bit indices");
    // Only the array of the width under test holds the indices; the other is an empty DevVec.
    DevVec<std::int32_t> i32(index64 ? std::vector<std::int32_t>{} : Narrow<std::int32_t>(indices));
    DevVec<std::int64_t> i64(index64 ? indices : std::vector<std::int64_t>{});
    // values starts as NaN, and NaN never compares equal. Any entry the gather leaves unwritten
    // therefore fails the comparison with Reference.
    DevVec<double> dy(y), values(std::vector<double>(indices.size(), kNaN));
    void* dIndices = index64 ? static_cast<void*>(i64.get()) : static_cast<void*>(i32.get());
    SparseGather g(11, static_cast<std::int64_t>(indices.size()), dIndices, values.get(), index64, dy.get());
    // The difference of two budgets covers just this Run. It must be exactly one launch, touching
    // the bytes GatherBytes predicts for that index width.
    const CallBudget start = ThreadCallBudget();
    g.Run(dy.get());
    const CallBudget used = ThreadCallBudget() - start;
    EXPECT_EQ(used.launches, 1u);
    EXPECT_EQ(used.bytesTouched, GatherBytes(static_cast<std::int64_t>(indices.size()), index64));
    EXPECT_EQ(values.Get(), Reference(y, indices, 0));
    EXPECT_EQ(dy.Get(), y) << "y changed";
  }
  // The per-entry cost grows by 4 bytes from 32- to 64-bit indices, the difference in index width:
  // 11 × 20 against 11 × 24.
  EXPECT_EQ(GatherBytes(11, false), 11u * 20);
  EXPECT_EQ(GatherBytes(11, true), 11u * 24);
}

TEST_F(SparseSuite, AOneBasedGatherAndAnEmptyOne) {
  const std::vector<double> y = Ramp(6, -1.0, 0.25);
  DevVec<double> dy(y);
  cusparseDnVecDescr_t vy = nullptr;
  // One dense descriptor of y serves both the one-based gather and the empty one, and is destroyed
  // last.
  ASSERT_EQ(cusparseCreateDnVec(&vy, 6, dy.get(), CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);

  // One-based: 1 is y[0], 6 is y[5].
  const std::vector<std::int64_t> indices = {6, 1, 3};
  DevVec<std::int32_t> di(Narrow<std::int32_t>(indices));
  DevVec<double> values(std::vector<double>(3, kNaN));
  cusparseSpVecDescr_t x = nullptr;
  ASSERT_EQ(cusparseCreateSpVec(&x, 6, 3, di.get(), values.get(), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ONE,
                                CUDA_R_64F),
            CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseGather(cusparseGetCurrentCtx(), vy, x), CUSPARSE_STATUS_SUCCESS);
  // Base one shifts each index down by one: {6, 1, 3} reads y[5], y[0], y[2].
  EXPECT_EQ(values.Get(), Reference(y, indices, 1));
  EXPECT_EQ(cusparseDestroySpVec(x), CUSPARSE_STATUS_SUCCESS);

  // No entries: no arrays needed, nothing read or written.
  cusparseSpVecDescr_t empty = nullptr;
  // With nnz 0 both arrays may be null. Creation and the gather still succeed.
  ASSERT_EQ(cusparseCreateSpVec(&empty, 6, 0, nullptr, nullptr, CUSPARSE_INDEX_64I, CUSPARSE_INDEX_BASE_ZERO,
                                CUDA_R_64F),
            CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseGather(cusparseGetCurrentCtx(), vy, empty), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseDestroySpVec(empty), CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseDestroyDnVec(vy), CUSPARSE_STATUS_SUCCESS);
  // Neither gather may write into y.
  EXPECT_EQ(dy.Get(), y);
}

// --- the emulator's refusals ---

// The arguments of one cusparseGather call of 3 entries of a vector of 5, which a case spoils.
// Every descriptor it made is destroyed with it.
class GatherCall {
 public:
  // The unspoilt call gathers indices {4, 0, 2} from y {10..14} into values filled with kSentinel.
  // big_ is a separate 8-double block for the cases that need addresses near a block's end.
  GatherCall()
      : indices_(std::vector<std::int32_t>{4, 0, 2}),
        y_(std::vector<double>{10, 11, 12, 13, 14}),
        values_(std::vector<double>(3, kSentinel)),
        big_(std::vector<double>(8, 1.0)) {
    // A failed setup here is caught by the HasFailure() check in the test loop before Run.
    EXPECT_EQ(MakeX(5, indices_.get(), values_.get(), CUSPARSE_INDEX_BASE_ZERO), CUSPARSE_STATUS_SUCCESS);
    y = MakeY(5, y_.get());
    handle = cusparseGetCurrentCtx();
  }
  // Only descriptors still on the lists are destroyed. DestroyX and DestroyY remove theirs first,
  // so nothing is destroyed twice.
  ~GatherCall() {
    for (cusparseSpVecDescr_t v : sparse_) cusparseDestroySpVec(v);
    for (cusparseDnVecDescr_t v : dense_) cusparseDestroyDnVec(v);
  }
  GatherCall(const GatherCall&) = delete;
  GatherCall& operator=(const GatherCall&) = delete;

  // Reads the handle, y and x fields at call time, after any spoiler has overwritten them.
  cusparseStatus_t Run() { return cusparseGather(handle, y, x); }
  std::vector<double> Values() const { return values_.Get(); }

  // --- spoilers ---
  void Indices(const std::vector<std::int32_t>& i) { indices_.Put(i); }
  // x becomes a vector of `size` over other arrays; the creation's status.
  cusparseStatus_t MakeX(std::int64_t size, void* indices, void* values, cusparseIndexBase_t base) {
    cusparseSpVecDescr_t v = nullptr;
    const cusparseStatus_t s =
        cusparseCreateSpVec(&v, size, 3, indices, values, CUSPARSE_INDEX_32I, base, CUDA_R_64F);
    // Only a created descriptor is tracked and becomes x. On failure x keeps the previous one.
    if (s == CUSPARSE_STATUS_SUCCESS) {
      sparse_.push_back(v);
      x = v;
    }
    return s;
  }
  // The new x still has nnz 3, 32-bit indices and base zero; only its size and arrays change.
  void OtherX(std::int64_t size, void* indices, void* values) {
    EXPECT_EQ(MakeX(size, indices, values, CUSPARSE_INDEX_BASE_ZERO), CUSPARSE_STATUS_SUCCESS);
  }
  // The earlier y stays in dense_ and is destroyed with the rest.
  void OtherY(std::int64_t size, void* values) { y = MakeY(size, values); }
  void DestroyX() {
    // x keeps the destroyed handle. That stale handle is the spoil that Run must refuse.
    std::erase(sparse_, x);
    EXPECT_EQ(cusparseDestroySpVec(x), CUSPARSE_STATUS_SUCCESS);
  }
  void DestroyY() {
    std::erase(dense_, y);
    EXPECT_EQ(cusparseDestroyDnVec(y), CUSPARSE_STATUS_SUCCESS);
  }
  void* IndicesPtr() const { return indices_.get(); }
  double* ValuesPtr() const { return values_.get(); }
  double* YPtr() const { return y_.get(); }
  // A device block of 8 doubles apart from the others.
  double* Big() const { return big_.get(); }

  cusparseHandle_t handle = nullptr;
  cusparseDnVecDescr_t y = nullptr;
  cusparseSpVecDescr_t x = nullptr;

 private:
  // Every descriptor made is tracked, so the destructor releases it whichever field last held it.
  cusparseDnVecDescr_t MakeY(std::int64_t size, void* values) {
    cusparseDnVecDescr_t v = nullptr;
    EXPECT_EQ(cusparseCreateDnVec(&v, size, values, CUDA_R_64F), CUSPARSE_STATUS_SUCCESS);
    dense_.push_back(v);
    return v;
  }

  DevVec<std::int32_t> indices_;
  DevVec<double> y_, values_, big_;
  // The descriptors this call owns. x and y may point at any one of them, or at a destroyed one.
  std::vector<cusparseSpVecDescr_t> sparse_;
  std::vector<cusparseDnVecDescr_t> dense_;
};

TEST_F(SparseSuite, TheEmulatorRefusesEveryBadGatherWithItsStatusAndWritesNothing) {
  REQUIRE_HOST_DEVICE_BEHIND();
  // Static, so the capture-less spoiler lambdas can name these host arrays. They lie outside any
  // device block.
  static double hostY[5] = {1, 2, 3, 4, 5};
  static std::int32_t hostIndices[3] = {4, 0, 2};
  struct Case {
    const char* what;
    cusparseStatus_t want;
    std::function<void(GatherCall&)> spoil;
  };
  // Each case spoils one thing of an otherwise good call and names the status it must produce.
  const Case cases[] = {
      {"no handle", CUSPARSE_STATUS_NOT_INITIALIZED, [](GatherCall& g) { g.handle = nullptr; }},
      {"a destroyed sparse vector", CUSPARSE_STATUS_INVALID_VALUE, [](GatherCall& g) { g.DestroyX(); }},
      {"a destroyed dense vector", CUSPARSE_STATUS_INVALID_VALUE, [](GatherCall& g) { g.DestroyY(); }},
      {"a dense vector for the sparse one", CUSPARSE_STATUS_INVALID_VALUE,
       [](GatherCall& g) { g.x = reinterpret_cast<cusparseSpVecDescr_t>(g.y); }},
      {"y of another size", CUSPARSE_STATUS_INVALID_VALUE, [](GatherCall& g) { g.OtherY(4, g.YPtr()); }},
      {"an index past y", CUSPARSE_STATUS_INVALID_VALUE, [](GatherCall& g) { g.Indices({4, 5, 2}); }},
      {"a negative index", CUSPARSE_STATUS_INVALID_VALUE, [](GatherCall& g) { g.Indices({4, 0, -1}); }},
      {"index 0 with base one", CUSPARSE_STATUS_INVALID_VALUE,
       [](GatherCall& g) {
         // The unchanged indices {4, 0, 2} under base one put 0 below the base.
         EXPECT_EQ(g.MakeX(5, g.IndicesPtr(), g.ValuesPtr(), CUSPARSE_INDEX_BASE_ONE), CUSPARSE_STATUS_SUCCESS);
       }},
      {"y in host memory", CUSPARSE_STATUS_EXECUTION_FAILED, [](GatherCall& g) { g.OtherY(5, hostY); }},
      {"y running past its block", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](GatherCall& g) { g.OtherY(5, g.Big() + 4); }},
      {"indices in host memory", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](GatherCall& g) { g.OtherX(5, hostIndices, g.ValuesPtr()); }},
      {"values running past their block", CUSPARSE_STATUS_EXECUTION_FAILED,
       [](GatherCall& g) { g.OtherX(5, g.IndicesPtr(), g.Big() + 6); }},
      {"values aligned to 8 bytes, not 16", CUSPARSE_STATUS_INVALID_VALUE,
       [](GatherCall& g) { g.OtherX(5, g.IndicesPtr(), g.Big() + 1); }},
      {"values over y", CUSPARSE_STATUS_INVALID_VALUE,
       [](GatherCall& g) {
         // y spans Big()[0..4] and the values span Big()[2..4], so the output overlaps the input.
         g.OtherY(5, g.Big());
         g.OtherX(5, g.IndicesPtr(), g.Big() + 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatherCall g;
    c.spoil(g);
    // A spoiler whose own setup failed stops the test, so no refusal is credited to a broken
    // setup.
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(g.Run(), c.want);
    // A second identical run must give the same status, so a refusal leaves no state that changes
    // the next call.
    EXPECT_EQ(g.Run(), c.want) << "the second time";
    EXPECT_EQ(g.Values(), std::vector<double>(3, kSentinel)) << "values were written";
  }
  // Unspoilt, the same call succeeds: each refusal was its spoiler's.
  GatherCall fine;
  EXPECT_EQ(fine.Run(), CUSPARSE_STATUS_SUCCESS);
  // {y[4], y[0], y[2]} = {14, 10, 12}.
  EXPECT_EQ(fine.Values(), (std::vector<double>{14, 10, 12}));
}

TEST_F(SparseSuite, TheEmulatorRefusesBadSparseVectorsWhenTheyAreMade) {
  REQUIRE_HOST_DEVICE_BEHIND();
  DevVec<std::int64_t> indices(std::vector<std::int64_t>{0, 1, 2});
  DevVec<double> values(std::vector<double>(3, 0.0));
  struct Case {
    const char* what;
    std::int64_t size, nnz;
    void* indices;
    cusparseIndexType_t type;
    cusparseIndexBase_t base;
    cudaDataType valueType;
    cusparseStatus_t want;
  };
  void* i = indices.get();
  const auto z = CUSPARSE_INDEX_BASE_ZERO;
  // Each case breaks one argument of an otherwise valid creation.
  for (const Case c : {
           Case{"a negative size", -1, 3, i, CUSPARSE_INDEX_64I, z, CUDA_R_64F, CUSPARSE_STATUS_INVALID_VALUE},
           Case{"a negative nnz", 4, -1, i, CUSPARSE_INDEX_64I, z, CUDA_R_64F, CUSPARSE_STATUS_INVALID_VALUE},
           Case{"more values than positions", 2, 3, i, CUSPARSE_INDEX_64I, z, CUDA_R_64F, CUSPARSE_STATUS_INVALID_VALUE},
           Case{"no indices", 4, 3, nullptr, CUSPARSE_INDEX_64I, z, CUDA_R_64F, CUSPARSE_STATUS_INVALID_VALUE},
           Case{"an unknown index type", 4, 3, i, static_cast<cusparseIndexType_t>(9), z, CUDA_R_64F,
                CUSPARSE_STATUS_INVALID_VALUE},
           Case{"an unknown base", 4, 3, i, CUSPARSE_INDEX_64I, static_cast<cusparseIndexBase_t>(2), CUDA_R_64F,
                CUSPARSE_STATUS_INVALID_VALUE},
           Case{"a size past 32-bit indices", std::int64_t{1} << 31, 3, i, CUSPARSE_INDEX_32I, z, CUDA_R_64F,
                CUSPARSE_STATUS_INVALID_VALUE},
           Case{"16-bit indices", 4, 3, i, CUSPARSE_INDEX_16U, z, CUDA_R_64F, CUSPARSE_STATUS_NOT_SUPPORTED},
           Case{"single-precision values", 4, 3, i, CUSPARSE_INDEX_64I, z, CUDA_R_32F,
                CUSPARSE_STATUS_NOT_SUPPORTED},
       }) {
    // A non-null marker, never dereferenced, shows whether a refused creation wrote the output
    // anyway.
    cusparseSpVecDescr_t v = reinterpret_cast<cusparseSpVecDescr_t>(0x1);
    EXPECT_EQ(cusparseCreateSpVec(&v, c.size, c.nnz, c.indices, values.get(), c.type, c.base, c.valueType), c.want)
        << c.what;
    EXPECT_EQ(v, reinterpret_cast<cusparseSpVecDescr_t>(0x1)) << c.what << ": the descriptor was written";
  }
  // A null output pointer is refused as well.
  EXPECT_EQ(cusparseCreateSpVec(nullptr, 4, 3, i, values.get(), CUSPARSE_INDEX_64I, z, CUDA_R_64F),
            CUSPARSE_STATUS_INVALID_VALUE);
  // Releasing: twice is a bad descriptor, null is nothing to do.
  cusparseSpVecDescr_t v = nullptr;
  ASSERT_EQ(cusparseCreateSpVec(&v, 4, 3, i, values.get(), CUSPARSE_INDEX_64I, z, CUDA_R_64F),
            CUSPARSE_STATUS_SUCCESS);
  EXPECT_EQ(cusparseDestroySpVec(v), CUSPARSE_STATUS_SUCCESS);
  // Destroying twice is refused, while destroying null succeeds and does nothing.
  EXPECT_EQ(cusparseDestroySpVec(v), CUSPARSE_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusparseDestroySpVec(nullptr), CUSPARSE_STATUS_SUCCESS);
}

// --- the wrapper ---

TEST_F(SparseSuite, SparseGatherReportsAFailedCallByNameAndLeavesNothingBehind) {
  // Indices {1, 3} over a y of 4 entries.
  DevVec<std::int32_t> indices(std::vector<std::int32_t>{1, 3});
  DevVec<double> dy(std::vector<double>{5, 6, 7, 8}), values(std::vector<double>(2, kSentinel));
  try {
    // The constructor throws DeviceError carrying the failed call's name and its status, whose
    // number is 3.
    SparseGather g(-1, 2, indices.get(), values.get(), false, dy.get());
    ADD_FAILURE() << "a negative size was accepted";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "cusparseCreateSpVec failed with CUSPARSE_STATUS_INVALID_VALUE (3)");
    EXPECT_EQ(e.sparseStatus(), CUSPARSE_STATUS_INVALID_VALUE);
  }
  SparseGather g(4, 2, indices.get(), values.get(), false, dy.get());
  // As with the emulator tests above, the out-of-range refusal is checked only when dev_ is set.
  if (dev_ != nullptr) {
    indices.Put({1, 4});  // one past y: refused, nothing written
    try {
      g.Run(dy.get());
      ADD_FAILURE() << "an index past y was accepted";
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), "cusparseGather failed with CUSPARSE_STATUS_INVALID_VALUE (3)");
    }
    EXPECT_EQ(values.Get(), std::vector<double>(2, kSentinel));
    // Putting back the valid indices lets the moved gather below read y[1], y[3] = {6, 8}.
    indices.Put({1, 3});
  }
  // Moved, the gather keeps working in its new home; the old one is empty.
  SparseGather h = std::move(g);
  h.Run(dy.get());
  EXPECT_EQ(values.Get(), (std::vector<double>{6, 8}));
  EXPECT_FALSE(g.Described());                             // NOLINT(bugprone-use-after-move)
  // Running an empty gather throws logic_error.
  EXPECT_THROW(g.Run(dy.get()), std::logic_error);         // NOLINT(bugprone-use-after-move)
  // Move assignment makes g usable again and leaves h empty.
  g = std::move(h);
  g.Run(dy.get());
}

}  // namespace
}  // namespace gpugmres
