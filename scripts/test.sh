#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${KIVO_TEST_BUILD_DIR:-$here/build/test}"
jobs="$(nproc)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1"
cmake --build "$build" -j "$jobs"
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
