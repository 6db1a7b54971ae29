// Inside the CSR reader (csr_read.cpp): the CSR of a block of rows as its passes assemble it (each
// thread's share of the counts, the placing of entries, the rows sorted and summed), and the
// running of two things at once that the passes share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "io/io_error.h"
#include "io/matrix_market.h"
#include "io/matrix_types.h"
#include "io/reader_common.h"

namespace gpugmres::io {

constexpr std::size_t kSortBuffer = std::size_t{1} << 20;  // entries: longer rows merge in place

inline bool Mirrored(const MatrixInfo& info) { return info.symmetry != "general"; }

// ---------------------------------------------------------------------------------------------
// Running two things at once

// Runs `first` here and `second` on another thread when `parallel` (here after `first` when it is
// not, or no thread can be had), and rethrows what either threw.
template <class F, class G>
void Both(bool parallel, F&& first, G&& second) {
  std::exception_ptr failure;
  std::thread worker;
  if (parallel) {
    try {
      worker = std::thread([&] {
        try {
          second();
        } catch (...) {
          failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  try {
    first();
  } catch (...) {
    if (worker.joinable()) worker.join();
    throw;
  }
  if (worker.joinable()) {
    worker.join();
  } else {
    second();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// The CSR being assembled

// The block of rows read, and where the entries of a file go in it.
struct Target {
  const MmHeader* h = nullptr;
  std::int64_t rowBegin = 0;
  std::int64_t rowEnd = 0;
  bool mirrored = false;   // a (skew-)symmetric or hermitian file: each entry off the diagonal also at (j, i)
  bool skew = false;       // ... negated
  bool hermitian = false;  // ... conjugated

  bool InBlock(std::int64_t i) const { return i >= rowBegin && i < rowEnd; }
};

inline Target TargetOf(const MmHeader& h, std::int64_t rowBegin, std::int64_t rowEnd) {
  Target t;
  t.h = &h;
  t.rowBegin = rowBegin;
  t.rowEnd = rowEnd;
  t.mirrored = Mirrored(h.info);
  t.skew = h.symmetry == MmSymmetry::Skew;
  t.hermitian = h.symmetry == MmSymmetry::Hermitian;
  return t;
}

// One thread's share of the entries: its count of each row of the block (pass 1), then the next
// free place of its entries in each row (pass 2). A cache line of its own: the two threads count
// on every line.
struct alignas(64) Share {
  std::int64_t* rows = nullptr;
  std::int64_t lines = 0;   // data lines (entries) read
  std::int64_t places = 0;  // places counted (pass 1) or filled (pass 2)

  // Pass 1.
  void Count(const Target& t, std::int64_t i, std::int64_t j) {
    ++lines;
    if (t.InBlock(i)) {
      ++rows[i - t.rowBegin];
      ++places;
    }
    if (t.mirrored && i != j && t.InBlock(j)) {
      ++rows[j - t.rowBegin];
      ++places;
    }
  }

  // Pass 2: false for a place at or beyond `limit`, the number of places counted in pass 1 (the
  // text changed between the passes; the CSR is then thrown away, unless the counts agree).
  template <class T>
  bool Place(const Target& t, std::int64_t i, std::int64_t j, T v, std::int32_t* col, T* val,
             std::int64_t limit) {
    ++lines;
    if (t.InBlock(i)) {
      const std::int64_t at = rows[i - t.rowBegin]++;
      if (at >= limit) return false;
      col[at] = static_cast<std::int32_t>(j);
      val[at] = v;
      ++places;
    }
    if (t.mirrored && i != j && t.InBlock(j)) {
      const std::int64_t at = rows[j - t.rowBegin]++;
      if (at >= limit) return false;
      col[at] = static_cast<std::int32_t>(i);
      val[at] = MirrorValue(v, t.skew, t.hermitian);
      ++places;
    }
    return true;
  }
};

// Sorts a row's (column, value) pairs by column, keeping the file order of equal columns.
template <class T>
class RowSorter {
 public:
  void Sort(std::int32_t* col, T* val, std::size_t n) {
    if (n <= kSortBuffer) {
      SortBuffered(col, val, n);
      return;
    }
    // A row longer than the buffer: runs of kSortBuffer sorted with it, then merged in place.
    for (std::size_t s = 0; s < n; s += kSortBuffer) SortBuffered(col + s, val + s, std::min(kSortBuffer, n - s));
    for (std::size_t width = kSortBuffer; width < n; width *= 2) {
      for (std::size_t lo = 0; lo + width < n; lo += 2 * width) {
        MergeInPlace(col, val, lo, lo + width, std::min(lo + 2 * width, n));
      }
    }
  }

 private:
  void SortBuffered(std::int32_t* col, T* val, std::size_t n) {
    constexpr std::size_t kRun = 32;
    for (std::size_t s = 0; s < n; s += kRun) Insertion(col + s, val + s, std::min(kRun, n - s));
    if (n <= kRun) return;
    tempCol_.resize(n);
    tempVal_.resize(n);
    std::int32_t* sc = col;
    T* sv = val;
    std::int32_t* dc = tempCol_.data();
    T* dv = tempVal_.data();
    for (std::size_t width = kRun; width < n; width *= 2) {
      for (std::size_t lo = 0; lo < n; lo += 2 * width) {
        const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
        std::size_t a = lo, b = mid, k = lo;
        while (a < mid && b < hi) {
          if (sc[b] < sc[a]) {
            dc[k] = sc[b];
            dv[k++] = sv[b++];
          } else {
            dc[k] = sc[a];
            dv[k++] = sv[a++];
          }
        }
        for (; a < mid; ++a, ++k) dc[k] = sc[a], dv[k] = sv[a];
        for (; b < hi; ++b, ++k) dc[k] = sc[b], dv[k] = sv[b];
      }
      std::swap(sc, dc);
      std::swap(sv, dv);
    }
    if (sc != col) {
      std::copy(sc, sc + n, col);
      std::copy(sv, sv + n, val);
    }
  }

  static void Insertion(std::int32_t* col, T* val, std::size_t n) {
    for (std::size_t k = 1; k < n; ++k) {
      const std::int32_t c = col[k];
      const T v = val[k];
      std::size_t m = k;
      for (; m > 0 && col[m - 1] > c; --m) {
        col[m] = col[m - 1];
        val[m] = val[m - 1];
      }
      col[m] = c;
      val[m] = v;
    }
  }

  // Merges the sorted runs [lo, mid) and [mid, hi) stably without a buffer: the larger run's
  // middle, its place in the other run, one rotation, and the two halves the same way.
  static void MergeInPlace(std::int32_t* col, T* val, std::size_t lo, std::size_t mid, std::size_t hi) {
    if (lo == mid || mid == hi) return;
    if (hi - lo == 2) {
      if (col[mid] < col[lo]) {
        std::swap(col[lo], col[mid]);
        std::swap(val[lo], val[mid]);
      }
      return;
    }
    std::size_t cut1 = 0, cut2 = 0;
    if (mid - lo > hi - mid) {
      cut1 = lo + (mid - lo) / 2;
      cut2 = static_cast<std::size_t>(std::lower_bound(col + mid, col + hi, col[cut1]) - col);
    } else {
      cut2 = mid + (hi - mid) / 2;
      cut1 = static_cast<std::size_t>(std::upper_bound(col + lo, col + mid, col[cut2]) - col);
    }
    std::rotate(col + cut1, col + mid, col + cut2);
    std::rotate(val + cut1, val + mid, val + cut2);
    const std::size_t middle = cut1 + (cut2 - mid);
    MergeInPlace(col, val, lo, cut1, middle);
    MergeInPlace(col, val, middle, cut2, hi);
  }

  std::vector<std::int32_t> tempCol_;
  std::vector<T> tempVal_;
};

// What the summing of a range of rows found.
struct Summed {
  std::int64_t end = 0;  // one past the last entry kept
  std::int64_t duplicates = 0;
  std::int64_t zeros = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> overflows;  // zero-based places
};

// The CSR of a block being assembled from its counts.
template <class T>
class Assembly {
 public:
  Assembly(const Target& target, CsrBlockOf<T>& csr, bool twoShares) : t_(target), csr_(csr) {
    const std::int64_t rows = t_.rowEnd - t_.rowBegin;
    csr_.rowPtr.assign(static_cast<std::size_t>(rows + 1), 0);
    shares_[0].rows = csr_.rowPtr.data();
    if (twoShares) {
      second_.assign(static_cast<std::size_t>(rows), 0);
      shares_[1].rows = second_.data();
    }
  }

  Share& share(int k) { return shares_[k]; }
  bool twoShares() const { return shares_[1].rows != nullptr; }

  // After pass 1: where each share's entries of each row begin; the CSR's arrays allocated
  // (the two at once, so that each thread takes the first touch of its pages).
  void Allocate(bool parallel) {
    const std::int64_t rows = t_.rowEnd - t_.rowBegin;
    std::int64_t* first = csr_.rowPtr.data();
    std::int64_t* second = twoShares() ? second_.data() : nullptr;
    std::int64_t at = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t c0 = first[r];
      first[r] = at;
      at += c0;
      if (second != nullptr) {
        const std::int64_t c1 = second[r];
        second[r] = at;
        at += c1;
      }
    }
    total_ = at;
    for (Share& s : shares_) {
      expected_[&s - shares_] = s.places;
      s.lines = 0;
      s.places = 0;
    }
    Both(parallel, [&] { csr_.values.resize(static_cast<std::size_t>(total_)); },
         [&] { csr_.colInd.resize(static_cast<std::size_t>(total_)); });
  }

  bool Place(int k, std::int64_t i, std::int64_t j, const T& v) {
    return shares_[k].Place(t_, i, j, v, csr_.colInd.data(), csr_.values.data(), total_);
  }
  std::int32_t* colInd() { return csr_.colInd.data(); }
  T* values() { return csr_.values.data(); }
  std::int64_t places() const { return total_; }

  // After pass 2: false when a share placed other than it counted (the text changed between the
  // passes). Then rowPtr in place, the rows sorted and summed, the places whose sums overflow
  // listed in `overflows` (the CSR then of no use).
  bool Finish(const CsrOptions& options, bool parallel, std::vector<std::pair<std::int64_t, std::int64_t>>& overflows) {
    for (int k = 0; k < 2; ++k) {
      if (shares_[k].places != expected_[k]) return false;
    }
    const std::int64_t rows = t_.rowEnd - t_.rowBegin;
    std::vector<std::int64_t>& ptr = csr_.rowPtr;
    // Each share's cursor ends where the next one's entries of the row (or the next row) begin.
    if (twoShares()) {
      for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) ptr[r + 1] = second_[r];
      second_ = {};
    } else {
      for (std::int64_t r = rows; r > 0; --r) ptr[static_cast<std::size_t>(r)] = ptr[static_cast<std::size_t>(r - 1)];
    }
    ptr[0] = 0;

    // Two ranges of rows of about half the entries each, summed apart, the second then moved
    // down to follow the first.
    const std::int64_t split =
        parallel && rows > 1
            ? static_cast<std::int64_t>(std::lower_bound(ptr.begin(), ptr.end(), total_ / 2) - ptr.begin())
            : rows;
    const std::int64_t mid = std::min(split, rows);
    const std::int64_t midBegin = ptr[static_cast<std::size_t>(mid)];
    Summed low, high;
    Both(parallel && mid < rows, [&] { low = SumRows(0, mid, 0, midBegin, options); },
         [&] { high = SumRows(mid, rows, midBegin, total_, options); });
    std::int64_t end = low.end;
    if (mid < rows) {
      const std::int64_t shift = midBegin - low.end;
      if (shift > 0) {
        std::copy(csr_.colInd.begin() + midBegin, csr_.colInd.begin() + high.end, csr_.colInd.begin() + low.end);
        std::copy(csr_.values.begin() + midBegin, csr_.values.begin() + high.end, csr_.values.begin() + low.end);
        for (std::int64_t r = mid; r < rows; ++r) ptr[static_cast<std::size_t>(r)] -= shift;
      }
      end = high.end - shift;
    }
    ptr[static_cast<std::size_t>(rows)] = end;
    csr_.colInd.resize(static_cast<std::size_t>(end));
    csr_.values.resize(static_cast<std::size_t>(end));
    csr_.duplicatesSummed = low.duplicates + high.duplicates;
    csr_.explicitZeros = low.zeros + high.zeros;
    overflows = std::move(low.overflows);
    overflows.insert(overflows.end(), high.overflows.begin(), high.overflows.end());
    return true;
  }

 private:
  // Rows [r0, r1), whose entries lie in [begin, end): each sorted, the entries of one place summed
  // in file order from zero, zeros counted (and dropped when asked), written from `begin` on.
  // rowPtr[r] of these rows becomes where each now begins.
  Summed SumRows(std::int64_t r0, std::int64_t r1, std::int64_t begin, std::int64_t end, const CsrOptions& options) {
    std::int64_t* ptr = csr_.rowPtr.data();
    std::int32_t* col = csr_.colInd.data();
    T* val = csr_.values.data();
    RowSorter<T> sorter;
    Summed out;
    std::int64_t w = begin;
    std::int64_t a = begin;
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::int64_t b = r + 1 < r1 ? ptr[r + 1] : end;
      ptr[r] = w;
      bool increasing = true;
      for (std::int64_t k = a + 1; k < b; ++k) increasing &= col[k - 1] < col[k];
      if (increasing && w == a && !options.dropZeros) {
        // One entry a place, nothing moved yet: each sum is 0 + v, which is v but for -0 (in
        // either part of a complex value).
        for (std::int64_t k = a; k < b; ++k) {
          if constexpr (kIsComplex<T>) val[k] = T(0.0) + val[k];
          if (val[k] == T(0.0)) {
            val[k] = T(0.0);
            ++out.zeros;
          }
        }
        w = a = b;
        continue;
      }
      if (!increasing) {
        bool sorted = true;
        for (std::int64_t k = a + 1; k < b && sorted; ++k) sorted = col[k - 1] <= col[k];
        if (!sorted) sorter.Sort(col + a, val + a, static_cast<std::size_t>(b - a));
      }
      for (std::int64_t k = a; k < b;) {
        const std::int32_t c = col[k];
        T sum(0.0);
        std::int64_t m = k;
        for (; m < b && col[m] == c; ++m) sum += val[m];
        out.duplicates += m - k - 1;
        k = m;
        if (!IsFinite(sum)) {
          out.overflows.emplace_back(t_.rowBegin + r, c);
          continue;
        }
        if (sum == T(0.0)) {
          ++out.zeros;
          if (options.dropZeros) continue;
        }
        col[w] = c;
        val[w] = sum;
        ++w;
      }
      a = b;
    }
    out.end = w;
    return out;
  }

  const Target& t_;
  CsrBlockOf<T>& csr_;
  std::vector<std::int64_t> second_;  // the second share's counts, then cursors
  Share shares_[2];
  std::int64_t expected_[2] = {0, 0};
  std::int64_t total_ = 0;
};

}  // namespace gpugmres::io
