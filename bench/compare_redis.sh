#!/usr/bin/env bash
# Compares deze with Debian's redis-server on loopback, both driven by bench/load_driver:
# ping round trips per second and latency at several connection counts, then resident memory per
# idle connection. Starts both servers in a temporary folder, stops them and removes it at the end.
#
# Environment (all optional):
#   BUILD_DIR       Release build folder (default build/bench-release)
#   DEZE_BIN        service binary to test instead of the one built here
#   LEVELS          connection counts of the load runs (default "1 50 500")
#   RUN_SECONDS     measured seconds of each load run (default 10)
#   WARMUP_SECONDS  warm-up seconds before each load run (default 2)
#   IDLE_CONNS      connections held for the memory reading (default 10000)
#   ROUNDS          load runs per server and level, alternating; the median is shown (default 3)
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: one per core)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=compare_redis
# shellcheck source=bench/bench_lib.sh
source "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench-release}
LEVELS=${LEVELS:-"1 50 500"}
RUN_SECONDS=${RUN_SECONDS:-10}
WARMUP_SECONDS=${WARMUP_SECONDS:-2}
IDLE_CONNS=${IDLE_CONNS:-10000}
ROUNDS=${ROUNDS:-3}

readonly IDLE_TIMEOUT_TENTHS=1200   # 120 s to set up the idle connections
readonly SPARE_DESCRIPTORS=1024
readonly REDIS_SPARE_CLIENTS=100

WORK=""
DEZE_PID=""
REDIS_PID=""
DRIVER_PID=""
POLICY_CREATED=""

cleanup() {
  [[ -n $DRIVER_PID ]] && stop_pid "$DRIVER_PID" load_driver
  [[ -n $DEZE_PID ]] && stop_pid "$DEZE_PID" deze
  [[ -n $REDIS_PID ]] && stop_pid "$REDIS_PID" redis-server
  [[ -n $POLICY_CREATED ]] && rm -f /usr/sbin/policy-rc.d
  [[ -n $WORK ]] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

install_redis() {
  command -v redis-server >/dev/null && return 0
  if [[ $(id -u) -ne 0 ]]; then
    die "redis-server is missing. Run as root: apt-get update && apt-get install -y redis-server"
  fi
  # The package would start a system-wide server; only the one started below may run.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    POLICY_CREATED=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update >&2
  apt-get install -y --no-install-recommends redis-server >&2
  if [[ -n $POLICY_CREATED ]]; then
    rm -f /usr/sbin/policy-rc.d
    POLICY_CREATED=""
  fi
}

start_redis() {  # label
  local dir=$WORK/redis-$1
  mkdir -p "$dir"
  REDIS_PORT=$(free_port)
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
    --dir "$dir" --logfile "$dir/redis.log" --maxclients $((IDLE_CONNS + REDIS_SPARE_CLIENTS)) \
    </dev/null >"$dir/output.txt" 2>&1 &
  REDIS_PID=$!
  wait_for_line "$dir/redis.log" "Ready to accept connections" "$REDIS_PID" redis-server
}

stop_servers() {
  stop_pid "$DEZE_PID" deze
  DEZE_PID=""
  stop_pid "$REDIS_PID" redis-server
  REDIS_PID=""
}

field() {  # name line
  sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"
}

rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# User and system CPU time of a process in clock ticks (the fields after the command name).
cpu_ticks() {  # pid
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# The driver's line with cpu_us_per_rt= added: the server's CPU time in the measured seconds
# per round trip, which machine noise sways far less than the rate.
load_run() {  # proto port conns server_pid
  local ticks=$WORK/ticks-$1 line end
  (sleep "$WARMUP_SECONDS" && cpu_ticks "$4" >"$ticks") &
  local sampler=$!
  line=$("$DRIVER" --proto "$1" --port "$2" --conns "$3" --seconds "$RUN_SECONDS" --warmup "$WARMUP_SECONDS") ||
    die "load run failed: $1 with $3 connections"
  end=$(cpu_ticks "$4")
  wait "$sampler" || die "no CPU reading of $1 after the warm-up"
  awk -v line="$line" -v from="$(cat "$ticks")" -v to="$end" -v hz="$CLOCK_TICKS" 'BEGIN {
    match(line, /round_trips=[0-9]+/); n = substr(line, RSTART + 12, RLENGTH - 12)
    printf "%s cpu_us_per_rt=%.2f\n", line, (n > 0 ? (to - from) * 1e6 / hz / n : 0) }'
}

# Of ROUNDS driver lines on stdin, the one with the median rate.
median_run() {
  awk '{ match($0, /rate=[0-9.]+/); print substr($0, RSTART + 5, RLENGTH - 5), $0 }' |
    sort -n | awk '{ lines[NR] = $0 } END { line = lines[int((NR + 1) / 2)]; sub(/^[^ ]+ /, "", line); print line }'
}

# Sets IDLE_BEFORE and IDLE_AFTER to the server's VmRSS in KiB around IDLE_CONNS idle connections.
# Runs in the main shell (not in $(...)) so that cleanup knows the driver's pid.
idle_memory() {  # proto port pid
  local out=$WORK/idle-$1.out i
  IDLE_BEFORE=$(rss_kib "$3")
  "$DRIVER" --proto "$1" --port "$2" --conns "$IDLE_CONNS" --idle >"$out" &
  DRIVER_PID=$!
  for ((i = 0; i < IDLE_TIMEOUT_TENTHS; i++)); do
    grep -qs '^ready' "$out" && break
    kill -0 "$DRIVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$out" || die "the driver did not set up $IDLE_CONNS connections to $1"
  IDLE_AFTER=$(rss_kib "$3")
  kill -TERM "$DRIVER_PID"
  local rc=0
  wait "$DRIVER_PID" || rc=$?
  DRIVER_PID=""
  [[ $rc -eq 0 ]] || die "idle connections to $1 failed (driver exit $rc)"
}

per_conn_bytes() {  # before_kib after_kib
  awk -v a="$1" -v b="$2" -v n="$IDLE_CONNS" 'BEGIN { printf "%.0f", (b - a) * 1024 / n }'
}

main() {
  install_redis
  build
  raise_descriptor_limit $((IDLE_CONNS + SPARE_DESCRIPTORS))
  WORK=$(mktemp -d /tmp/compare_redis.XXXXXX)
  CLOCK_TICKS=$(getconf CLK_TCK)

  start_deze load
  start_redis load
  log "deze on port $DEZE_PORT (pid $DEZE_PID), redis-server on port $REDIS_PORT (pid $REDIS_PID)"

  local rows=() level d r round deze_runs redis_runs
  for level in $LEVELS; do
    log "load: $level connections, $ROUNDS rounds of ${WARMUP_SECONDS} s warm-up and ${RUN_SECONDS} s measured"
    deze_runs=""
    redis_runs=""
    for ((round = 0; round < ROUNDS; round++)); do
      d=$(load_run deze "$DEZE_PORT" "$level" "$DEZE_PID")
      r=$(load_run redis "$REDIS_PORT" "$level" "$REDIS_PID")
      echo "$d" >&2
      echo "$r" >&2
      deze_runs+="$d"$'\n'
      redis_runs+="$r"$'\n'
    done
    d=$(printf '%s' "$deze_runs" | median_run)
    r=$(printf '%s' "$redis_runs" | median_run)
    rows+=("$level $(field rate "$d") $(field p50_us "$d") $(field p99_us "$d") $(field cpu_us_per_rt "$d")\
 $(field rate "$r") $(field p50_us "$r") $(field p99_us "$r") $(field cpu_us_per_rt "$r")")
  done
  stop_servers

  # Fresh servers, so memory freed by the load runs does not hide the cost of new connections.
  start_deze idle
  start_redis idle
  log "memory: $IDLE_CONNS idle connections on each server"
  idle_memory deze "$DEZE_PORT" "$DEZE_PID"
  local deze_mem=("$IDLE_BEFORE" "$IDLE_AFTER")
  idle_memory redis "$REDIS_PORT" "$REDIS_PID"
  local redis_mem=("$IDLE_BEFORE" "$IDLE_AFTER")
  stop_servers

  echo
  echo "Ping round trips on loopback, one request in flight per connection (median of $ROUNDS runs;"
  echo "cpu us: the server's CPU time per round trip)"
  printf '%7s %12s %8s %8s %7s %12s %8s %8s %7s %11s\n' \
    conns "deze rt/s" "p50 us" "p99 us" "cpu us" "redis rt/s" "p50 us" "p99 us" "cpu us" "deze/redis"
  local row
  for row in "${rows[@]}"; do
    # shellcheck disable=SC2086
    set -- $row
    printf '%7s %12s %8s %8s %7s %12s %8s %8s %7s %11s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$9" \
      "$(awk -v a="$2" -v b="$6" 'BEGIN { printf "%.2f", a / b }')"
  done
  echo
  echo "Resident memory with $IDLE_CONNS idle connections (VmRSS)"
  printf '%7s %12s %12s %16s\n' server "before KiB" "after KiB" "per conn bytes"
  local deze_per redis_per
  deze_per=$(per_conn_bytes "${deze_mem[@]}")
  redis_per=$(per_conn_bytes "${redis_mem[@]}")
  printf '%7s %12s %12s %16s\n' deze "${deze_mem[@]}" "$deze_per"
  printf '%7s %12s %12s %16s\n' redis "${redis_mem[@]}" "$redis_per"
  echo "deze/redis per connection: $(awk -v a="$deze_per" -v b="$redis_per" \
    'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }')"
}

main "$@"
