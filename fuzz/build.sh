# Sourced by fuzz/run and fuzz/explore: builds the fuzzers with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into the build directory given as the first argument and sets the
# sanitizers' options. Defines root, build, targets, runs (the fixed budgets) and seed_list.
set -uo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${FUZZ_JOBS:-2}
targets=(value_text_fuzzer gmres_fuzzer host_device_fuzzer host_device_sparse_fuzzer mm_reader_fuzzer
         npy_reader_fuzzer)
# FUZZ_TARGETS="a b": only these are built and run.
[ -n "${FUZZ_TARGETS:-}" ] && read -r -a targets <<<"$FUZZ_TARGETS"

# Executions per target in fuzz/run (corpus replay included): about 20-30 s each on one core of
# the CI machine. fuzz/coverage runs the same.
declare -A runs=([value_text_fuzzer]=40000 [gmres_fuzzer]=15000 [host_device_fuzzer]=25000
                 [host_device_sparse_fuzzer]=25000 [mm_reader_fuzzer]=30000 [npy_reader_fuzzer]=50000)

# FUZZ_COVERAGE=1 (fuzz/coverage): clang's source-based coverage instead of the sanitizers.
flavour=(-DGG_SANITIZE=ON)
if [ -n "${FUZZ_COVERAGE:-}" ]; then
  flavour=(-DGG_SANITIZE=OFF "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping"
           "-DCMAKE_C_FLAGS=-fprofile-instr-generate -fcoverage-mapping")
fi
echo "== fuzzers: configure and build in $build" >&2
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DGG_FUZZ=ON -DGG_GUI=OFF -DGG_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Debug "${flavour[@]}" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 1
fi
if ! cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log" >&2
  exit 1
fi

export OPENBLAS_NUM_THREADS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}

# seed_list TARGET: the target's seed corpus (fuzz/corpus/TARGET/) as a comma-separated list of
# files in byte order of their names, for -seed_inputs. libFuzzer reads a corpus directory in the
# file system's order, which differs between clones; a list fixes the order of the replay.
seed_list() {
  local dir=$root/fuzz/corpus/$1
  [ -d "$dir" ] || return 0
  find "$dir" -type f | LC_ALL=C sort | paste -sd, -
}
