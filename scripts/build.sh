#!/usr/bin/env bash
# Sets up what is missing, then configures and builds into build/.
# Extra CMake options may be given in QUILLON_CMAKE_ARGS (for example
# "-DQUILLON_NATIVE=ON", for this processor only, or "-DQUILLON_WHISPER_DIR=/path/to/whisper.cpp").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}

bash "$top/scripts/setup.sh"
mkdir -p "$build"
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" ${QUILLON_CMAKE_ARGS:-} >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)"
