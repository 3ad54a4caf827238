#!/usr/bin/env bash
# Installs what is missing, builds a Release binary and starts the service.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=OFF
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of build jobs; else one per core.
cmake --build build/run -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The settings (deze.ini), the login file (deze.sec) and the log folder sit
# beside the executable.
folder=$PWD/build/run/src/server
# SIGTERM sent to this script stops the service as it would stop it
# directly. Ctrl-C reaches the service from the terminal itself: passed on
# as well, it could come after the service has put back the default action.
service=""
trap 'kill -TERM "$service" 2>/dev/null || true' TERM
trap : INT
"$folder/deze" "$@" <&0 &
service=$!
# A trapped signal ends a wait early; the last wait gives the exit code.
while kill -0 "$service" 2>/dev/null; do wait "$service" || true; done
status=0
wait "$service" || status=$?
# Above 128 a signal ended it, and no log line says why.
((status == 0 || status > 128)) && exit "$status"
# A failed start is the last ERR line of the .err file beside the log.
errors=$folder/log/deze.err
[[ -d $folder/log ]] || errors=$folder/deze.err
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  if [[ ${args[i]} == --log ]]; then
    errors="the .err file named by --log ${args[i + 1]}"
    break
  fi
done
echo "deze ended with exit code $status; the reason is the last ERR line of $errors" >&2
exit "$status"
