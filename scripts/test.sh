#!/usr/bin/env bash
# The whole test suite: sets up and builds if needed, runs the WAV reader's fuzzer for a
# bounded time (QUILLON_FUZZ_SECONDS, default 60; 0 skips it), then every ctest test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}

bash "$top/scripts/build.sh"
fuzz_seconds=${QUILLON_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
    bash "$top/scripts/fuzz.sh" "$fuzz_seconds"
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)"
