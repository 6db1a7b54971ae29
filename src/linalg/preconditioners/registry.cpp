/*
 * Keeps the preconditioner table and the auto rule. Builders turn a source (the own rows of A,
 * dense or CSR) into a built preconditioner with its report figures. The table binds each name to
 * its real and complex builder and to auto's rank, and the name and help helpers read only the
 * table and AutoOrder. BuildAuto measures the own rows to decide whether AMG may lead, then walks
 * auto's order: it takes the first entry that builds within the ceiling and keeps the later ones
 * that build. AutoPreconditioner applies the current choice and, at a cycle start, moves to the
 * next one when the true residual did not fall.
 */
#include "linalg/preconditioners/registry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "device/blas.h"
#include "device/device_error.h"
#include "linalg/preconditioners/amg.h"
#include "linalg/preconditioners/ilu0.h"
#include "linalg/preconditioners/preconditioners.h"

namespace gpugmres {
namespace {

// --- the builders ---

// Each builder but AMG's is one template on the scalar of the system: the table takes its real and
// its complex instantiation.

template <class S>
BuiltPreconditionerOf<S> BuildNone(const PreconditionerSourceOf<S>&, const PreconditionerOptions&) {
  // Null M and used "none": the caller applies no preconditioner.
  return {};
}

// The inverse of the own block's diagonal (block Jacobi's exact block solve when the blocks are
// single rows; under a partition each rank's own diagonal).
template <class S>
BuiltPreconditionerOf<S> BuildJacobi(const PreconditionerSourceOf<S>& s, const PreconditionerOptions& o) {
  // The own block is square at the same offset, so row i's diagonal sits in column rowBegin + i.
  const std::int64_t c = s.rowBegin;
  std::vector<S> d;
  if (s.storage == MatrixStorage::Sparse) {
    d = BlockDiagonal(s.csr, c, s.rowBegin);
    // Only BuildAutoOf sets guarded; an explicit jacobi builds without the pivot check.
    if (o.guarded) CheckDiagonalPivots(s.csr, c, s.rowBegin, d);
  } else {
    d = BlockDiagonal(s.dense, c, s.rowBegin);
    if (o.guarded) CheckDiagonalPivots(s.dense, c, s.rowBegin, d);
  }
  BuiltPreconditionerOf<S> b;
  b.M = std::make_unique<JacobiPreconditionerOf<S>>(d);
  // The name comes from the built object, so it is read after M is made.
  b.used = b.M->Name();
  return b;
}

// ILU(0) of the own diagonal block (block ILU(0) under a partition).
template <class S>
BuiltPreconditionerOf<S> BuildIlu0(const PreconditionerSourceOf<S>& s, const PreconditionerOptions& o) {
  // Built from CSR only, as the table marks ILU(0) sparse-only; a negative iluSweeps is clamped to
  // 0 by the constructor.
  auto M = std::make_unique<Ilu0PreconditionerOf<S>>(Ilu0(s.csr, s.rowBegin, s.rowBegin), o.iluSweeps);
  BuiltPreconditionerOf<S> b;
  b.factorNonzeros = M->Factor().Nnz();
  b.lowerLevels = M->LowerLevels();
  b.upperLevels = M->UpperLevels();
  b.sweeps = M->Sweeps();
  b.used = M->Name();
  // For example "factor of 5000 nonzeros, 40 + 40 dependency levels, 2 Jacobi sweeps per
  // triangle".
  b.details = "factor of " + std::to_string(b.factorNonzeros) + " nonzeros, " + std::to_string(b.lowerLevels) +
              " + " + std::to_string(b.upperLevels) + " dependency levels" +
              (b.sweeps > 0 ? ", " + std::to_string(b.sweeps) + " Jacobi sweeps per triangle" : std::string());
  // The figures above are read through M before it is moved into b.
  b.M = std::move(M);
  return b;
}

// Smoothed-aggregation multigrid of the own diagonal block: one V-cycle per application (real
// systems only: the hierarchy's aggregation and smoothing are built for real values).
BuiltPreconditioner BuildAmgEntry(const PreconditionerSource& s, const PreconditionerOptions& o) {
  auto M = std::make_unique<AmgPreconditioner>(BuildAmg(s.csr, s.rowBegin, s.rowBegin, o.amg));
  const AmgReport& r = M->Report();
  char complexity[32];
  // Two decimals, for example 1.374 prints as "1.37".
  std::snprintf(complexity, sizeof complexity, "%.2f", r.operatorComplexity);
  BuiltPreconditioner b;
  b.used = M->Name();
  b.details = std::to_string(r.levels.size()) + " levels, operator complexity " + complexity +
              (r.note.empty() ? std::string() : "; " + r.note);
  b.M = std::move(M);
  return b;
}

// The table.
constexpr PreconditionerEntry kEntries[] = {
    {"none", "none", "no preconditioner", true, true, "none", 0, BuildNone<double>, BuildNone<Complex>},
    {"jacobi", "Jacobi", "the inverse of the diagonal", true, true, "each rank's own diagonal", 1,
     BuildJacobi<double>, BuildJacobi<Complex>},
    {"ilu0", "ILU(0)", "incomplete LU without fill, on A's own pattern", false, true,
     "each rank factors its own diagonal block (block Jacobi with ILU(0) blocks)", 2, BuildIlu0<double>,
     BuildIlu0<Complex>},
    {"amg", "AMG", "algebraic multigrid: smoothed aggregation, one V-cycle with ILU(0) smoothing", false, true,
     "each rank builds the hierarchy of its own diagonal block (block Jacobi with AMG blocks)", 3, BuildAmgEntry,
     nullptr},
};

}  // namespace

// The static table in declaration order: none, jacobi, ilu0, amg.
std::span<const PreconditionerEntry> Preconditioners() { return kEntries; }

BuiltComplexPreconditioner PreconditionerEntry::Build(const ComplexPreconditionerSource& s,
                                                      const PreconditionerOptions& o) const {
  // Refused by name before the builder reads any of the matrix.
  if (buildComplex == nullptr) {
    throw std::invalid_argument(std::string(name) + ": no complex form; use " + ComplexPreconditionerNames());
  }
  return buildComplex(s, o);
}

std::string ComplexPreconditionerNames() {
  // The complex sparse order, joined with ", " and a final " or ": three names give "a, b or c",
  // two give "a or b".
  const auto order = AutoOrder(MatrixStorage::Sparse, true);
  std::string text;
  for (std::size_t i = 0; i < order.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == order.size() ? " or " : ", ") + std::string(order[i]->name);
  }
  return text;
}

// Exact, case-sensitive match; "auto" is not an entry and gives null.
const PreconditionerEntry* FindPreconditioner(const std::string& name) {
  for (const PreconditionerEntry& e : kEntries) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

std::string PreconditionerNames(bool withAuto, bool withNone, const std::string& quote) {
  std::vector<std::string> names;
  if (withAuto) names.push_back("auto");
  for (const PreconditionerEntry& e : kEntries) {
    // "none" is dropped unless asked for; "auto", when asked, is already first.
    if (withNone || std::string(e.name) != "none") names.push_back(e.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + quote + names[i] + quote;
  }
  return text;
}

std::string PreconditionerHelp() {
  char rule[300];
  std::snprintf(rule, sizeof rule,
                "AMG first only when no row's |a_ii| reaches %g times the sum of its other |a_ij|, rows average at "
                "most %g entries and n >= %lld (rows of at most %g entries, or some |a_ii| below %g times the rest) "
                "or n >= %lld; ",
                kAutoDominance, kAutoAmgRowLength, static_cast<long long>(kAutoAmgRows), kAutoShortRows,
                kAutoConvection, static_cast<long long>(kAutoAmgRowsLong));
  std::string text = "Right preconditioner: auto (" + std::string(rule);
  // Sparse storage reads "AMG for sparse storage, falling back to ILU(0), then Jacobi, then none";
  // dense storage reads only "none for dense storage".
  for (MatrixStorage s : {MatrixStorage::Sparse, MatrixStorage::Dense}) {
    const auto order = AutoOrder(s);
    for (std::size_t i = 0; i < order.size(); ++i) {
      text += i == 0 ? std::string(order[i]->title) : (i == 1 ? ", falling back to " : ", then ") + std::string(order[i]->title);
      if (i == 0) text += s == MatrixStorage::Sparse ? " for sparse storage" : " for dense storage";
    }
    text += s == MatrixStorage::Sparse ? "; " : "";
  }
  text += "; a choice that cannot be built, or under which the true residual grows or stalls over a cycle, gives way to the next)";
  const auto entries = Preconditioners();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PreconditionerEntry& e = entries[i];
    // Entries without dense storage get "; sparse storage" after their help line.
    text += std::string(i + 1 == entries.size() ? " or " : ", ") + e.name + " (" + e.help +
            (e.dense ? "" : "; sparse storage") + ")";
  }
  std::string noComplex;
  // Collects the entries without a complex form (AMG in this table) for the note after the list.
  for (const PreconditionerEntry& e : kEntries) {
    if (!e.HasComplexForm()) noComplex += (noComplex.empty() ? "" : ", ") + std::string(e.name);
  }
  if (!noComplex.empty()) {
    text += ". A complex system takes " + ComplexPreconditionerNames() + " (" + noComplex +
            " has no complex form; auto leaves it out)";
  }
  return text + ". Under MPI each rank uses its own diagonal block (block Jacobi)";
}

// --- auto ---

std::vector<const PreconditionerEntry*> AutoOrder(MatrixStorage storage, bool complex) {
  // dense storage: none alone (a dense A is solved as the window solves it); sparse storage: the
  // entries auto tries, highest rank first, then none
  std::vector<const PreconditionerEntry*> order;
  // Dense storage skips the loop, so its order is none alone.
  if (storage == MatrixStorage::Sparse) {
    for (const PreconditionerEntry& e : kEntries) {
      if (e.autoRank > 0 && e.sparse && (!complex || e.HasComplexForm())) order.push_back(&e);
    }
    // Highest rank first; stable_sort keeps table order among equal ranks.
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->autoRank > b->autoRank; });
  }
  // none has rank 0 and is never picked by the loop, so it is appended here as the last fallback
  // for every storage.
  order.push_back(FindPreconditioner("none"));
  return order;
}

// Levels count from the end: for sparse, amg 3, ilu0 2, jacobi 1, none 0. The "-" prefix match
// makes "ilu0-sweeps" count as ilu0. An unknown name gives 0.
int AutoLevel(MatrixStorage storage, const std::string& used) {
  const auto order = AutoOrder(storage);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string name = order[i]->name;
    if (used == name || used.rfind(name + "-", 0) == 0) return static_cast<int>(order.size() - 1 - i);
  }
  return 0;
}

AutoFeatures MeasureAutoFeatures(const CsrView& A, std::int64_t rowBegin) {
  AutoFeatures f;
  // The whole system's size, since A's columns span every rank's rows.
  f.n = A.cols;
  f.meanRowLength = A.rows > 0 ? static_cast<double>(A.nnz) / static_cast<double>(A.rows) : 0.0;
  // Starts at infinity so the first row's ratio sets it; an empty block reports 0.
  f.dominance = A.rows > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  for (std::int64_t i = 0; i < A.rows; ++i) {
    double diag = 0, off = 0;
    for (std::int64_t k = A.RowPtr(i); k < A.RowPtr(i + 1); ++k) {
      (A.Col(k) == rowBegin + i ? diag : off) += std::fabs(A.values[k]);
    }
    // a row without off-diagonal entries is dominant however small its diagonal is, unless zero
    const double r = off > 0 ? diag / off : (diag > 0 ? std::numeric_limits<double>::infinity() : 0.0);
    // Example row: |a_ii| = 4 with two entries of |1| gives 4 / 2 = 2.0, which just reaches
    // kAutoDominance.
    f.dominance = std::min(f.dominance, r);
  }
  return f;
}

std::int64_t AutoAmgRows(const AutoFeatures& f) {
  // Mean row length 5 (at most 5.5) needs n >= 2000. Mean 7 with dominance 1.0 (not below 0.99)
  // needs n >= 300000.
  return f.meanRowLength <= kAutoShortRows || f.dominance < kAutoConvection ? kAutoAmgRows : kAutoAmgRowsLong;
}

// Example: n = 10000, dominance 1.0 and 5 entries a row are large (>= 2000), not dominant (< 2)
// and short (<= 32), so AMG leads.
bool AutoWantsAmg(const AutoFeatures& f, std::string* why) {
  const std::int64_t least = AutoAmgRows(f);
  const bool large = f.n >= least;
  const bool dominant = f.dominance >= kAutoDominance;
  const bool shortRows = f.meanRowLength <= kAutoAmgRowLength;
  const bool amg = large && !dominant && shortRows;
  if (why != nullptr) {
    char text[200];
    std::snprintf(text, sizeof text, "n = %lld %s %lld, min |a_ii|/sum|a_ij| = %.3g %s %g, %.1f entries a row %s %g",
                  static_cast<long long>(f.n), large ? ">=" : "<", static_cast<long long>(least), f.dominance,
                  dominant ? ">=" : "<", kAutoDominance, f.meanRowLength, shortRows ? "<=" : ">", kAutoAmgRowLength);
    *why = std::string(amg ? "AMG (" : "not AMG (") + text + ")";
  }
  return amg;
}

namespace {

// The AMG rule's verdict for the source (its figures in `why`): a complex system has no AMG.
bool AutoAmg(const PreconditionerSource& source, std::string* why) {
  // Dense storage is never measured and leaves `why` untouched.
  return source.storage == MatrixStorage::Sparse &&
         AutoWantsAmg(MeasureAutoFeatures(source.csr, source.rowBegin), why);
}
bool AutoAmg(const ComplexPreconditionerSource& source, std::string* why) {
  // For sparse storage `why` is set even though the answer is fixed.
  if (source.storage == MatrixStorage::Sparse) *why = "not AMG (it has no complex form)";
  return false;
}

template <class S>
AutoChoiceOf<S> BuildAutoOf(const PreconditionerSourceOf<S>& source, PreconditionerOptions options, int ceiling,
                            LevelMask allowedNext) {
  constexpr bool complex = !std::is_same_v<S, double>;
  // Forced on for every entry auto tries, so a build that would amplify rounding is refused and
  // auto falls past it.
  options.guarded = true;
  const auto order = AutoOrder(source.storage, complex);
  // level = top - i matches AutoLevel's numbering, which the ranks use to agree.
  const int top = static_cast<int>(order.size()) - 1;
  AutoChoiceOf<S> a;
  // the rule for AMG: its set-up pays off only on a large system that ILU(0) and Jacobi do not
  // already solve in a few steps (a strongly dominant diagonal), with rows short enough for the
  // Galerkin operators to stay sparse
  const bool amg = AutoAmg(source, &a.rule);
  bool chosen = false;
  for (int i = 0; i <= top; ++i) {
    const PreconditionerEntry& e = *order[static_cast<std::size_t>(i)];
    const int level = top - i;
    const auto tell = [&](const std::string& why) { a.fallback += (a.fallback.empty() ? "" : "; then ") + why; };
    // Skipped silently when the rule declined AMG, leaving no fallback note.
    if (!amg && std::string(e.name) == "amg") continue;
    // The ceiling is the level all ranks could reach; an entry above it counts as failed elsewhere
    // before this rank chooses.
    if (!chosen && level > ceiling) {
      tell(std::string(e.title) + " could not be built on another rank");
      continue;
    }
    // After the choice, only levels whose bit is set in allowedNext are kept; the default ~0u
    // keeps all.
    if (chosen && !(allowedNext & (1u << level))) continue;
    if (source.perRank && e.perRank == nullptr) {
      if (!chosen) tell(std::string(e.title) + " has no per-rank variant");
      continue;
    }
    try {
      // A failure before the choice goes into the fallback text; a failure after it just leaves
      // that entry out of next.
      BuiltPreconditionerOf<S> b = e.Build(source, options);
      if (!chosen) {
        a.chosen = std::move(b);
        chosen = true;
      } else {
        a.next.push_back(std::move(b));
        // Example: choosing ilu0 (level 2) and keeping jacobi and none sets bits 1 and 0, giving
        // 0b11.
        a.nextLevels |= 1u << level;
      }
    } catch (const PreconditionerError& err) {
      if (!chosen) tell(err.what());
    }
  }
  // auto's dense order ends at none, which never fails; a fallback to none from the top says why
  if (!chosen) a.chosen = BuildNone(source, options);
  return a;
}

}  // namespace

AutoChoice BuildAuto(const PreconditionerSource& source, PreconditionerOptions options, int ceiling,
                     LevelMask allowedNext) {
  return BuildAutoOf(source, options, ceiling, allowedNext);
}

ComplexAutoChoice BuildAuto(const ComplexPreconditionerSource& source, PreconditionerOptions options, int ceiling,
                            LevelMask allowedNext) {
  return BuildAutoOf(source, options, ceiling, allowedNext);
}

template <class S>
AutoPreconditionerOf<S>::AutoPreconditionerOf(std::int64_t rows, AutoChoiceOf<S> choice) : rows_(rows) {
  // The choice goes first and the kept entries follow in auto's order, so advancing current_ from
  // 0 walks down that order.
  choices_.push_back(std::move(choice.chosen));
  for (BuiltPreconditionerOf<S>& b : choice.next) choices_.push_back(std::move(b));
}

template <class S>
const char* AutoPreconditionerOf<S>::Name() const {
  const BuiltPreconditionerOf<S>& c = choices_[current_];
  return c.M ? c.M->Name() : "none";
}

template <class S>
std::uint64_t AutoPreconditionerOf<S>::DeviceBytes() const {
  std::uint64_t most = 0;
  // The largest, since any choice may be set up after a switch.
  for (const BuiltPreconditionerOf<S>& c : choices_) most = std::max<std::uint64_t>(most, c.M ? c.M->DeviceBytes() : 0);
  return most;
}

template <class S>
std::uint64_t AutoPreconditionerOf<S>::ApplyBytes() const {
  const BuiltPreconditionerOf<S>& c = choices_[current_];
  // For none, Apply copies, reading v and writing z: 2 * sizeof(S) * rows bytes.
  return c.M ? c.M->ApplyBytes() : SaturatedBytes(2.0L * sizeof(S) * static_cast<long double>(rows_));
}

template <class S>
void AutoPreconditionerOf<S>::Setup() {
  // Only the current choice is set up; a later one is set up when CycleStart switches to it.
  if (choices_[current_].M) choices_[current_].M->Setup();
  setUp_ = true;
}

template <class S>
void AutoPreconditionerOf<S>::Release() noexcept {
  // Every choice, not only the current one.
  for (BuiltPreconditionerOf<S>& c : choices_) {
    if (c.M) c.M->Release();
  }
  setUp_ = false;
}

template <class S>
void AutoPreconditionerOf<S>::Apply(const S* v, S* z) {
  PreconditionerOf<S>* M = choices_[current_].M.get();
  if (M != nullptr) return M->Apply(v, z);
  const int n = static_cast<int>(rows_);
  if (n == 0) return;
  // z = v
  DeviceBlas<S>::Copy(n, v, 1, z, 1);
}

template <class S>
void AutoPreconditionerOf<S>::CycleStart(int cycle, double trueResidual) {
  const double before = last_;
  last_ = trueResidual;
  // The first call only records the residual, and no switch is possible from the last choice.
  if (before < 0 || current_ + 1 >= choices_.size()) return;
  // With right preconditioning a cycle never raises the residual in exact arithmetic: a cycle
  // that raised it, or lowered it by less than a relative sqrt(eps) (which would take some 10^8
  // cycles to gain a factor e), made no progress beyond rounding with this M.
  constexpr double kProgress = 1.4901161193847656e-08;  // 2^-26
  // Keeps the choice only when the residual fell by more than a relative 2^-26; a NaN comparison
  // also keeps it. Example: 1e-3 to 0.99e-3 keeps it, while 1e-3 to 1e-3 switches.
  if (!(trueResidual >= before * (1.0 - kProgress))) return;
  PreconditionerSwitch s;
  s.cycle = cycle;
  s.from = Name();
  char from[32], to[32];
  if (trueResidual > before) {
    // as many digits as it takes to show the growth
    for (int digits = 3; digits <= 17; digits += 2) {
      std::snprintf(from, sizeof from, "%.*e", digits, before);
      std::snprintf(to, sizeof to, "%.*e", digits, trueResidual);
      if (std::string(from) != to) break;
    }
    s.why = std::string("the true residual grew from ") + from + " to " + to + " over cycle " + std::to_string(cycle - 1);
  } else {
    std::snprintf(from, sizeof from, "%.3e", trueResidual);
    std::snprintf(to, sizeof to, "%.1e", (before - trueResidual) / before);
    s.why = std::string("the true residual stalled at ") + from + " over cycle " + std::to_string(cycle - 1) +
            " (a relative decrease of " + to + ")";
  }
  // The next choice is set up only if the current one was, so a switch before Setup leaves Setup
  // to the caller.
  const bool wasSetUp = setUp_;
  if (choices_[current_].M) choices_[current_].M->Release();
  ++current_;
  // Read after the increment, so `to` names the new choice.
  s.to = Name();
  switches_.push_back(std::move(s));
  if (wasSetUp) Setup();
}

template class AutoPreconditionerOf<double>;
template class AutoPreconditionerOf<Complex>;

}  // namespace gpugmres
