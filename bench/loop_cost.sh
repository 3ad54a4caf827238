#!/usr/bin/env bash
# What peers cost a good client of deze on loopback, with bench/load_driver --versus: one client's
# ping round trips per second beside peers looping wrong handshakes against peers looping valid
# sessions, and beside connections that each left a ping open against connections that only
# finished the handshake. Each pair is measured in alternating rounds on a deze of its own,
# started in a temporary folder, stopped and removed at the end.
#
# The open-ping runs put deze and the driver on one CPU: one connection's round trip is otherwise
# bound by how fast an idle CPU wakes (tens of microseconds in a virtual machine), which hides what
# a loop pass costs; on one CPU the round trip is the CPU time of both sides. The peers looping
# sessions keep deze busy on a CPU of its own, so those runs are not pinned.
#
# Environment (all optional):
#   BUILD_DIR       Release build folder (default build/bench-release)
#   DEZE_BIN        service binary to test instead of the one built here
#   RUN_SECONDS     measured seconds of each round (default 10)
#   WARMUP_SECONDS  warm-up seconds before each round (default 2)
#   ROUNDS          rounds of each side, alternating with the other side's (default 3)
#   SESSION_PEERS   peers looping sessions (default 4)
#   WAITING_PEERS   connections holding a handshake, then an open ping (default 8000)
#   PIN_CPU         the CPU of the open-ping runs (default the last one; empty: not pinned)
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: one per core)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=loop_cost
# shellcheck source=bench/bench_lib.sh
source "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench-release}
RUN_SECONDS=${RUN_SECONDS:-10}
WARMUP_SECONDS=${WARMUP_SECONDS:-2}
ROUNDS=${ROUNDS:-3}
SESSION_PEERS=${SESSION_PEERS:-4}
WAITING_PEERS=${WAITING_PEERS:-8000}
PIN_CPU=${PIN_CPU-$(($(nproc) - 1))}

readonly SPARE_DESCRIPTORS=1024

WORK=""
DEZE_PID=""

cleanup() {
  [[ -n $DEZE_PID ]] && stop_pid "$DEZE_PID" deze
  [[ -n $WORK ]] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

versus() {  # kind peers [cpu]
  local pin=()
  [[ -n ${3:-} ]] && pin=(taskset -c "$3")
  start_deze "$1" "${pin[@]}"
  log "deze on port $DEZE_PORT (pid $DEZE_PID): --versus $1 with $2 peers${3:+, on CPU $3}"
  "${pin[@]}" "$DRIVER" --port "$DEZE_PORT" --versus "$1" --peers "$2" --rounds "$ROUNDS" \
    --seconds "$RUN_SECONDS" --warmup "$WARMUP_SECONDS" || die "the driver failed: --versus $1"
  stop_pid "$DEZE_PID" deze
  DEZE_PID=""
}

main() {
  build
  # The driver and deze each hold a descriptor per waiting peer.
  raise_descriptor_limit $((WAITING_PEERS + SPARE_DESCRIPTORS))
  WORK=$(mktemp -d /tmp/loop_cost.XXXXXX)
  versus errors "$SESSION_PEERS"
  versus open-pings "$WAITING_PEERS" "$PIN_CPU"
}

main "$@"
