#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs them all at once,
# each for a bounded time on its seed corpus (fuzz/corpus/<target>/, left
# unchanged: new inputs go to build/fuzz/work/<target>/). Fails on any crash,
# leak, sanitizer report or broken property; the input that did it is kept in
# build/fuzz/artifacts/<target>/, each run's output in build/fuzz/logs/.
#
#   fuzz/run.sh [seconds per target, default 480]
#
# The eight targets run side by side, one process each (a core each on an
# 8-core machine), so the run takes about the given seconds after the build.
# scripts/test.sh passes FUZZ_SECONDS, 480 by default: on 8 cores its two
# suite builds and runs and the fuzz build take under 4 minutes, so the
# whole test command ends after about 12 minutes, within 15 with room for a
# slower or busier machine.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-480}
build=build/fuzz

targets=(memory_tagged_reader nio_tagged_reader encodings base64 ini_file inet_mask login_file inflate)

# Options of one target besides the common ones.
options() {
  case $1 in
    # Inflating streams its output: memory held stays bounded whatever the
    # input inflates to.
    inflate) echo "-max_len=16384 -rss_limit_mb=1024 -malloc_limit_mb=8" ;;
    # The reference order is quadratic in the number of masks.
    inet_mask) echo "-max_len=4096" ;;
    *) echo "-max_len=16384" ;;
  esac
}

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOV_BUILD_FUZZ=ON -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=OFF
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of build jobs; else one per core.
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]/%/_fuzz}"

mkdir -p "$build/logs"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' INT TERM
echo "== ${#targets[@]} targets side by side: ${seconds}s"
for target in "${targets[@]}"; do
  work="$build/work/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  # shellcheck disable=SC2046  # the options are words
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 $(options "$target") -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || failed+=("${targets[$i]}")
done
for target in "${targets[@]}"; do
  echo "$target: $(grep -m1 -E '^#[0-9]+[[:space:]]+DONE' "$build/logs/$target.log" || echo 'no final line')"
done
if [[ ${#failed[@]} -ne 0 ]]; then
  for target in "${failed[@]}"; do
    echo "== $target failed ($build/logs/$target.log, input in $build/artifacts/$target/):"
    tail -n 40 "$build/logs/$target.log"
  done
  exit 1
fi
echo "Fuzzing found nothing in ${seconds}s per target."
