#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice:
# a normal build (build/release) and an ASan + UBSan build (build/asan);
# then builds the libFuzzer targets with clang and runs them side by side,
# each for FUZZ_SECONDS (default 480, see fuzz/run.sh) on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of build jobs of the
# two suites; else one per core. It is a build setting: ctest runs as many
# tests at once as there are cores either way.
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$build_jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 300
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DKOV_SANITIZE=ON -DKOV_BUILD_BENCH=OFF
fuzz/run.sh "${FUZZ_SECONDS:-480}"
echo "All tests passed (release and sanitizer builds, fuzz targets)."
