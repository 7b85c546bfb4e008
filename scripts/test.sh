#!/usr/bin/env bash
# The whole test suite: sets up and builds if needed, then
#   1. the fuzzers, for QUILLON_FUZZ_SECONDS each (default 60; 0 skips them),
#   2. the suite under the address and undefined-behaviour sanitizers, and the stress
#      test under the thread sanitizer (QUILLON_SANITIZERS=0 skips both),
#   3. every test on the plain, optimised build,
#   4. the Debian packages, built portably and installed with apt, then removed again
#      (QUILLON_DEB_TEST=0 skips them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}

bash "$top/scripts/build.sh"
fuzz_seconds=${QUILLON_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
    bash "$top/scripts/fuzz.sh" "$fuzz_seconds"
fi
if [ "${QUILLON_SANITIZERS:-1}" != 0 ]; then
    bash "$top/scripts/sanitize.sh" asan
    bash "$top/scripts/sanitize.sh" tsan
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)"
if [ "${QUILLON_DEB_TEST:-1}" != 0 ]; then
    bash "$top/scripts/package-deb.sh" >/dev/null
    bash "$top/tests/deb_test.sh" "${QUILLON_DEB_BUILD_DIR:-$top/build-deb}" "$top"
fi
