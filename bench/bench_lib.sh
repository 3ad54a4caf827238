# shellcheck shell=bash
# Helpers of the benchmark scripts that run deze on loopback; sourced, not run. The script sets
# ROOT (the checkout), BENCH_NAME (its log prefix), BUILD_DIR and WORK (its temporary folder) and
# stops what it started in its EXIT trap.

readonly START_TIMEOUT_TENTHS=200   # 20 s for a server to report it listens
readonly STOP_TIMEOUT_TENTHS=100    # 10 s from SIGTERM to exit

log() { echo "$BENCH_NAME: $*" >&2; }
die() { log "$*"; exit 1; }

stop_pid() {  # pid name
  local pid=$1 name=$2 i
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < STOP_TIMEOUT_TENTHS; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "$name (pid $pid) ignored SIGTERM for $((STOP_TIMEOUT_TENTHS / 10)) s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local rc=0
  wait "$pid" 2>/dev/null || rc=$?
  [[ $rc -eq 0 ]] || log "$name exited with code $rc"
}

# Builds the load driver and the other bench targets named, and deze unless DEZE_BIN names another
# binary; sets DRIVER and DEZE. Build output goes to stderr, so stdout carries only the report.
build() {  # [target...]
  "$ROOT/scripts/install-deps.sh" >&2
  if [[ ! -f $BUILD_DIR/build.ninja ]]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF >&2
  fi
  local targets=(load_driver "$@")
  [[ -n ${DEZE_BIN:-} ]] || targets+=(deze)
  cmake --build "$BUILD_DIR" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}" >&2
  DRIVER=$BUILD_DIR/bench/load_driver
  DEZE=${DEZE_BIN:-$BUILD_DIR/src/server/deze}
  [[ -x $DRIVER ]] || die "no load driver at $DRIVER"
  [[ -x $DEZE ]] || die "no service binary at $DEZE"
}

# The servers and the driver started from here hold one descriptor per connection: raises the
# soft limit to `need`, and the hard one too where it is lower (root only).
raise_descriptor_limit() {  # need
  local need=$1 hard
  hard=$(ulimit -Hn)
  if [[ $hard != unlimited && $hard -lt $need ]]; then
    ulimit -Hn "$need" 2>/dev/null || die "descriptor limit $hard is below $need and cannot be raised"
  fi
  [[ $(ulimit -Sn) == unlimited || $(ulimit -Sn) -ge $need ]] || ulimit -Sn "$need"
}

# A loopback port nobody listens on, outside the ephemeral range the driver's connections use.
free_port() {
  local port i
  for ((i = 0; i < 500; i++)); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "no free loopback port found"
}

wait_for_line() {  # file text pid name
  local file=$1 text=$2 pid=$3 name=$4 i
  for ((i = 0; i < START_TIMEOUT_TENTHS; i++)); do
    [[ -f $file ]] && grep -qF -- "$text" "$file" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      [[ -f $file ]] && tail -n 20 "$file" >&2
      die "$name exited before \"$text\""
    fi
    sleep 0.1
  done
  die "$name did not write \"$text\" within $((START_TIMEOUT_TENTHS / 10)) s"
}

# Starts a copy of $DEZE in a folder of its own under $WORK, through the command given after the
# label when there is one (taskset -c 3); sets DEZE_PORT and DEZE_PID.
start_deze() {  # label [command...]
  local dir=$WORK/deze-$1
  shift
  mkdir -p "$dir"
  cp "$DEZE" "$dir/deze"
  DEZE_PORT=$(free_port)
  printf '[common]\nclient_port=%d\n' "$DEZE_PORT" >"$dir/deze.ini"
  (cd "$dir" && exec "$@" "$dir/deze" </dev/null >"$dir/output.txt" 2>&1) &
  DEZE_PID=$!
  wait_for_line "$dir/log/deze.log" "Server started on $DEZE_PORT port" "$DEZE_PID" deze
}
