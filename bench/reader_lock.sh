#!/usr/bin/env bash
# What a reader's lock on deze's log costs a good client on loopback: one client's ping round trips
# per second while peers loop valid sessions (each session's end is a line in log/deze.log), alone
# and beside bench/read_lock_cycler, which holds a read lock on log/deze.log for HOLD_MS, lets go for
# GAP_MS and takes it again. Any user who may read the log can do that: run as root, the cycler runs
# as nobody. The two sides alternate in rounds on one deze, started in a temporary folder, stopped
# and removed at the end. The rates come from bench/load_driver --versus errors, whose control side
# is the peers looping valid sessions; its other side (wrong handshakes) is not reported.
#
# Environment (all optional):
#   BUILD_DIR       Release build folder (default build/bench-release)
#   DEZE_BIN        service binary to test instead of the one built here
#   RUN_SECONDS     measured seconds of each round (default 10)
#   WARMUP_SECONDS  warm-up seconds before each round (default 2)
#   ROUNDS          rounds of each side, alternating with the other side's (default 2)
#   SESSION_PEERS   peers looping valid sessions (default 4)
#   HOLD_MS         how long the cycler holds its lock (default 510)
#   GAP_MS          how long it lets go between two holds (default 1)
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: one per core)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=reader_lock
# shellcheck source=bench/bench_lib.sh
source "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench-release}
RUN_SECONDS=${RUN_SECONDS:-10}
WARMUP_SECONDS=${WARMUP_SECONDS:-2}
ROUNDS=${ROUNDS:-2}
SESSION_PEERS=${SESSION_PEERS:-4}
HOLD_MS=${HOLD_MS:-510}
GAP_MS=${GAP_MS:-1}

readonly NOBODY=nobody
readonly NOBODY_GROUP=nogroup

WORK=""
DEZE_PID=""
CYCLER_PID=""

cleanup() {
  [[ -n $CYCLER_PID ]] && stop_pid "$CYCLER_PID" read_lock_cycler
  [[ -n $DEZE_PID ]] && stop_pid "$DEZE_PID" deze
  [[ -n $WORK ]] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The cycler as another user when this one is root, who could take any lock anyway.
start_cycler() {  # log output
  local as=()
  if [[ $(id -u) -eq 0 ]]; then
    command -v setpriv >/dev/null || die "setpriv is needed to run the cycler as $NOBODY"
    as=(setpriv --reuid="$NOBODY" --regid="$NOBODY_GROUP" --clear-groups)
  fi
  "${as[@]}" "$CYCLER" "$1" "$HOLD_MS" "$GAP_MS" >"$2" 2>&1 &
  CYCLER_PID=$!
  wait_for_line "$2" locked "$CYCLER_PID" read_lock_cycler
}

# One round of the driver; appends "round_trips seconds peer_sessions_per_s" of its valid-sessions
# side to the file `totals`.
measure() {  # totals
  local out
  out=$("$DRIVER" --port "$DEZE_PORT" --versus errors --peers "$SESSION_PEERS" --rounds 1 \
    --seconds "$RUN_SECONDS" --warmup "$WARMUP_SECONDS") || die "the driver failed: $out"
  echo "$out" >&2
  awk '/beside=valid-sessions/ {
         for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         print v["round_trips"], v["seconds"], v["peer_sessions_per_s"]
       }' <<<"$out" >>"$1"
}

# "round_trips=... seconds=... rate=... peer_sessions_per_s=..." over the rounds in `totals`.
summary() {  # totals
  awk '{ trips += $1; seconds += $2; sessions += $3 * $2 }
       END { printf "round_trips=%d seconds=%.3f rate=%.1f peer_sessions_per_s=%.1f", trips, seconds,
             trips / seconds, sessions / seconds }' "$1"
}

rate_of() {  # totals
  awk '{ trips += $1; seconds += $2 } END { printf "%.6f", trips / seconds }' "$1"
}

main() {
  build read_lock_cycler
  CYCLER=$BUILD_DIR/bench/read_lock_cycler
  [[ -x $CYCLER ]] || die "no cycler at $CYCLER"
  # The log is as the service makes it for its users: readable by all.
  umask 022
  WORK=$(mktemp -d /tmp/reader_lock.XXXXXX)
  chmod 755 "$WORK"
  start_deze one
  local logFile=$WORK/deze-one/log/deze.log
  log "deze on port $DEZE_PORT (pid $DEZE_PID): $ROUNDS rounds alone and beside a read lock on" \
    "$logFile held ${HOLD_MS} ms, let go ${GAP_MS} ms"
  local alone=$WORK/alone.txt beside=$WORK/beside.txt cycles=0 r
  : >"$alone"
  : >"$beside"
  for ((r = 0; r < ROUNDS; r++)); do
    measure "$alone"
    start_cycler "$logFile" "$WORK/cycler.txt"
    measure "$beside"
    stop_pid "$CYCLER_PID" read_lock_cycler
    CYCLER_PID=""
    cycles=$((cycles + $(sed -n 's/^cycles=//p' "$WORK/cycler.txt")))
  done
  echo "reader_lock side=alone peers=$SESSION_PEERS rounds=$ROUNDS $(summary "$alone")"
  echo "reader_lock side=beside-read-lock hold_ms=$HOLD_MS gap_ms=$GAP_MS cycles=$cycles" \
    "peers=$SESSION_PEERS rounds=$ROUNDS $(summary "$beside")"
  awk -v a="$(rate_of "$alone")" -v b="$(rate_of "$beside")" \
    'BEGIN { printf "reader_lock ratio=%.3f\n", (a > 0 ? b / a : 0) }'
}

main "$@"
