#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each one for a
# bounded time on its seed corpus (fuzz/corpus/<target>/, left unchanged: new
# inputs go to build/fuzz/work/<target>/). Fails on any crash, leak,
# sanitizer report or broken property; the input that did it is kept in
# build/fuzz/artifacts/<target>/.
#
#   fuzz/run.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build/fuzz

targets=(memory_tagged_reader nio_tagged_reader)

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOV_BUILD_FUZZ=ON -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

for target in "${targets[@]}"; do
  work="$build/work/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  echo "== $target: ${seconds}s"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$target"
done
echo "Fuzzing found nothing in ${seconds}s per target."
