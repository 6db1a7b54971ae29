// The preconditioners by name: one table that every front end reads (gmres-solve's --precond and
// its help, the Python module's precond=, the benchmark's --precond, the ranks' agreement, the
// report). An entry says what the preconditioner is called, what it is in one line, which
// storages of A it is built from, what it becomes when every rank builds it from its own rows,
// and how it is built. A new preconditioner is its own files plus one entry in registry.cpp.
//
// `auto` is a rule kept here too: it tries the entries of its order for the storage, best first,
// falls back past one that cannot be built, and keeps the ones after its choice ready so that the
// solve can change to the next one at a restart where the true residual grew (AutoPreconditioner).
//
// A complex system (S = Complex) reads the same table: an entry builds it through buildComplex,
// null for an entry that has no complex form (AMG), which is then refused by name
// (PreconditionerEntry::Build); auto's order for a complex system leaves such entries out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "linalg/csr_view.h"
#include "linalg/preconditioners/amg.h"
#include "linalg/operators/dense_operator.h"
#include "linalg/operators/operator.h"

namespace gpugmres {

// How A is held: every element (column-major, MatrixView) or its entries (CSR, CsrView).
enum class MatrixStorage { Dense, Sparse };

// What a builder is given: this process's rows of A in one storage (rows x n), where they begin,
// and whether the rows are one rank's block of a larger system.
template <class S>
struct PreconditionerSourceOf {
  MatrixStorage storage = MatrixStorage::Sparse;
  CsrViewOf<S> csr;       // sparse storage
  MatrixViewOf<S> dense;  // dense storage
  std::int64_t rowBegin = 0;  // the first own row in the whole system's numbering
  bool perRank = false;       // under a partition: build the entry's per-rank variant
};
using PreconditionerSource = PreconditionerSourceOf<double>;
using ComplexPreconditionerSource = PreconditionerSourceOf<Complex>;

// The options of the preconditioners (each entry reads its own).
struct PreconditionerOptions {
  int iluSweeps = 0;     // ILU(0): 0 exact triangular solves, k > 0 k Jacobi sweeps per triangle
  AmgOptions amg;        // AMG: the hierarchy's and the cycle's options
  bool guarded = false;  // auto's build: refuse what would amplify rounding past 10^12 (kPivotTolerance)
};

// What was built, in figures for the report and the summary.
struct PreconditionerFigures {
  std::string used = "none";          // M's name: "none", "jacobi", "ilu0", "ilu0-sweeps", "amg"
  std::string details;                // the summary's figures, without the set-up time ("" for none)
  std::int64_t factorNonzeros = 0;    // a factor's nonzeros (ILU(0))
  std::int64_t lowerLevels = 0, upperLevels = 0;  // a factor's triangular solves' dependency levels
  int sweeps = 0;
};

// A built preconditioner and its figures.
template <class S>
struct BuiltPreconditionerOf : PreconditionerFigures {
  std::unique_ptr<PreconditionerOf<S>> M;  // null: none
};
using BuiltPreconditioner = BuiltPreconditionerOf<double>;
using BuiltComplexPreconditioner = BuiltPreconditionerOf<Complex>;

struct PreconditionerEntry {
  const char* name;     // as --precond and precond= take it
  const char* title;    // in messages: "Jacobi", "ILU(0)"
  const char* help;     // one line
  bool dense, sparse;   // the storages it is built from
  const char* perRank;  // what it is when each rank builds it from its own rows; null: not under MPI
  int autoRank;         // auto's order for sparse storage: tried from the highest down; 0: never by auto
  // Builds it from the source; host work only (the device work is the preconditioner's Setup).
  // Throws PreconditionerError (ilu0.h) naming the row when it cannot be built from this matrix.
  BuiltPreconditioner (*build)(const PreconditionerSource&, const PreconditionerOptions&);
  // The same for a complex system; null: the entry has no complex form.
  BuiltComplexPreconditioner (*buildComplex)(const ComplexPreconditionerSource&, const PreconditionerOptions&);

  bool Supports(MatrixStorage s) const { return s == MatrixStorage::Dense ? dense : sparse; }
  bool HasComplexForm() const { return buildComplex != nullptr; }
  // Builds it for the source's scalar (build or buildComplex). For a complex source an entry
  // without a complex form throws std::invalid_argument naming it and the names that have one
  // ("amg: no complex form; use ilu0, jacobi or none"), before reading the matrix.
  BuiltPreconditioner Build(const PreconditionerSource& s, const PreconditionerOptions& o) const { return build(s, o); }
  BuiltComplexPreconditioner Build(const ComplexPreconditionerSource& s, const PreconditionerOptions& o) const;
};

// The table, "none" first.
std::span<const PreconditionerEntry> Preconditioners();
// The entry of a name, null when there is none ("auto" is the rule, not an entry).
const PreconditionerEntry* FindPreconditioner(const std::string& name);
// The names, each quoted by `quote` ("" or "'"), joined "a, b, c or d"; "auto" first when asked,
// "none" left out when asked.
std::string PreconditionerNames(bool withAuto, bool withNone, const std::string& quote = "");
// The names of the entries with a complex form, in auto's order for a complex system: "ilu0,
// jacobi or none".
std::string ComplexPreconditionerNames();
// Help text for a command line: auto's rule, then every entry's name and help line.
std::string PreconditionerHelp();

// --- auto ---

// auto's order for a storage, best first, ending with "none"; for a complex system only the
// entries with a complex form (ILU(0), Jacobi, none for sparse storage).
std::vector<const PreconditionerEntry*> AutoOrder(MatrixStorage storage, bool complex = false);
// The level of an entry in auto's order (0 for none, its last), for ranks to agree on the lowest.
// The levels of the entries a complex system can use are the same in both orders.
int AutoLevel(MatrixStorage storage, const std::string& used);
// Bit l set: the entry of level l.
using LevelMask = unsigned;

// auto's rule for AMG, from what is cheap to know of the own rows. AMG comes first in the sparse
// order only when
//  - the diagonal is not strongly dominant (some row's |a_ii| is below kAutoDominance times the
//    sum of its other |a_ij|: with a strongly dominant diagonal ILU(0) converges in a few steps at
//    any n), and the rows average at most kAutoAmgRowLength entries (longer rows make the Galerkin
//    operators dense), and
//  - n >= kAutoAmgRows when the rows are short (at most kAutoShortRows entries on average: 2-D
//    stencils, whose ILU(0) steps grow like sqrt(n)) or the diagonal is outweighed by its row
//    (some |a_ii| below kAutoConvection times the rest, not even weakly dominant: convection,
//    where ILU(0)'s steps grow fastest); n >= kAutoAmgRowsLong otherwise (3-D stencils: ILU(0) needs few steps there, and
//    the coarse levels cost more to build).
// Otherwise auto starts at ILU(0) as before. docs/amg.md has the measurements behind the thresholds.
constexpr double kAutoDominance = 2.0;
constexpr double kAutoAmgRowLength = 32.0;
constexpr std::int64_t kAutoAmgRows = 2000;
constexpr std::int64_t kAutoAmgRowsLong = 300000;
constexpr double kAutoShortRows = 5.5;
constexpr double kAutoConvection = 0.99;

struct AutoFeatures {
  std::int64_t n = 0;          // the whole system's columns
  double dominance = 0;        // min over own rows of |a_ii| / sum_{j != i} |a_ij| (inf: no off-diagonals)
  double meanRowLength = 0;    // stored entries per own row
};
AutoFeatures MeasureAutoFeatures(const CsrView& A, std::int64_t rowBegin);
// Whether the rule puts AMG first; `why` (when given) gets the rule's figures, for the report.
bool AutoWantsAmg(const AutoFeatures& f, std::string* why);

// What auto chose, why it fell back, and what it may change to at a restart.
template <class S>
struct AutoChoiceOf {
  std::string rule;                     // the AMG rule's verdict with its figures (sparse storage)
  BuiltPreconditionerOf<S> chosen;
  std::string fallback;                 // why it fell back from what it tried; "" when it did not
  std::vector<BuiltPreconditionerOf<S>> next;  // below the choice in auto's order, best first (none last)
  LevelMask nextLevels = 0;             // the levels of `next`
};
using AutoChoice = AutoChoiceOf<double>;
using ComplexAutoChoice = AutoChoiceOf<Complex>;

// auto: the first entry of its order, at or below level `ceiling`, that can be built (guarded),
// then every entry after it that can be built, kept ready. `allowedNext` drops the next entries
// whose level bit is clear (those another rank could not build). An entry above the ceiling is
// said to have failed on another rank.
// For a complex system the order is auto's complex one (AMG has no complex form: the rule says so).
AutoChoice BuildAuto(const PreconditionerSource& source, PreconditionerOptions options, int ceiling,
                     LevelMask allowedNext = ~0u);
ComplexAutoChoice BuildAuto(const ComplexPreconditionerSource& source, PreconditionerOptions options, int ceiling,
                            LevelMask allowedNext = ~0u);

// A change of preconditioner made at a restart.
struct PreconditionerSwitch {
  int cycle = 0;  // the cycle that begins with the new one
  std::string from, to;
  std::string why;
};

// auto's preconditioner in a solve: it applies the current choice and, at the start of a cycle
// where the true residual grew or stalled over the cycle before, releases it and sets up the next one. With
// right preconditioning x stays the true iterate, so the next cycle simply goes on from it.
// Every rank sees the same residuals, so all switch together.
template <class S>
class AutoPreconditionerOf final : public PreconditionerOf<S> {
 public:
  // `rows`: the own rows (the length of v and z).
  AutoPreconditionerOf(std::int64_t rows, AutoChoiceOf<S> choice);

  const char* Name() const override;
  // The largest of the choices': one is set up at a time.
  std::uint64_t DeviceBytes() const override;
  std::uint64_t ApplyBytes() const override;
  void Setup() override;
  void Release() noexcept override;
  // z = M^-1 v with the current choice (a copy for none)
  void Apply(const S* v, S* z) override;

  // The start of a cycle with the true relative residual of x there (GmresSettings::cycleStart).
  void CycleStart(int cycle, double trueResidual);

  const std::vector<PreconditionerSwitch>& Switches() const { return switches_; }
  const BuiltPreconditionerOf<S>& Current() const { return choices_[current_]; }

 private:
  std::int64_t rows_;
  std::vector<BuiltPreconditionerOf<S>> choices_;
  std::size_t current_ = 0;
  bool setUp_ = false;
  double last_ = -1.0;  // the residual at the last cycle start (-1: none yet)
  std::vector<PreconditionerSwitch> switches_;
};
using AutoPreconditioner = AutoPreconditionerOf<double>;
using ComplexAutoPreconditioner = AutoPreconditionerOf<Complex>;
extern template class AutoPreconditionerOf<double>;
extern template class AutoPreconditionerOf<Complex>;

}  // namespace gpugmres
