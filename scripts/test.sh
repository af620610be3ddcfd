#!/usr/bin/env bash
# Installs what is missing, checks the format, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors), builds the benchmarks in Release and runs each once briefly, then runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${KIVO_TEST_BUILD_DIR:-$here/build/test}"
bench_build="${KIVO_BENCH_BUILD_DIR:-$here/build/bench}"
jobs="$(nproc)"

# ccache keeps its cache in ~/.cache/ccache (or CCACHE_DIR) between runs; paths under the checkout are hashed
# relative to it, so a fresh clone in another folder reuses what an earlier run compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"

# Format: every tracked C/C++ source must already be as clang-format (the repository's .clang-format) writes it.
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "test: checking the format"
  (cd "$here" && git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!:third_party_build/**' |
    xargs -0 -r -n 50 -P "$jobs" clang-format --dry-run -Werror)
else
  echo "test: not a git checkout, format check skipped"
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DKIVO_BUILD_TESTS=ON \
  -DKIVO_BUILD_BENCH=OFF -DKIVO_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1"
cmake --build "$build" -j "$jobs"

# Benchmarks mean something only in Release: built there, and each run once with a tiny time so that none rots.
# Their figures are not checked here; measure them with the Release build of scripts/run.sh.
cmake -S "$here" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_SANITIZE=OFF -DKIVO_BUILD_TESTS=OFF \
  -DKIVO_BUILD_BENCH=ON -DKIVO_WERROR=ON
cmake --build "$bench_build" -j "$jobs" --target kivo_benchmarks
bench_run="$(mktemp -d)"
trap 'rm -rf "$bench_run"' EXIT
while IFS= read -r program; do
  [ -n "$program" ] || continue
  echo "test: smoke run of $(basename "$program")"
  (cd "$bench_run" && "$program" --benchmark_min_time=0.001 >"$bench_run/out.txt" 2>&1) || {
    cat "$bench_run/out.txt"
    echo "test: benchmark $(basename "$program") failed" >&2
    exit 1
  }
done <"$bench_build/bin/benchmarks.txt"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 600

# ThreadSanitizer: the concurrency-heavy suites (CTest label "tsan") in a build of their own, without the other
# sanitizers, which cannot be combined with it.
tsan_build="${KIVO_TSAN_BUILD_DIR:-$here/build/tsan}"
cmake -S "$here" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=OFF -DKIVO_BUILD_TESTS=ON \
  -DKIVO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1"
cmake --build "$tsan_build" -j "$jobs" --target kivo_tsan_tests
(cd "$tsan_build" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest -L tsan -j "$jobs" --output-on-failure --timeout 600)
