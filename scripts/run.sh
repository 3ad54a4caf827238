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
exec build/run/src/server/deze "$@"
