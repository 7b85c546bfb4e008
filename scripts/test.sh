#!/usr/bin/env bash
# The whole test suite: sets up and builds if needed, then
#   1. the fuzzers (WAV reader, model loading, the server's requests), for
#      QUILLON_FUZZ_SECONDS each (default 60; 0 skips them),
#   2. every test on the plain, optimised build,
#   3. the suite under the address and undefined-behaviour sanitizers, and the stress
#      test under the thread sanitizer (QUILLON_SANITIZERS=0 skips both),
#   4. the portable build that the Debian packages are made of: the leak check under
#      valgrind, on the library that they ship, then the
#      packages themselves, installed with apt and removed again (QUILLON_DEB_TEST=0 skips
#      the packages, not the leak check).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}

# the weight type test's models, made once by the plain build's generator and read by
# both suites
export QUILLON_MODEL_CACHE=${QUILLON_MODEL_CACHE:-$build/models/weights}

# stage NAME COMMAND...: runs one stage and keeps its wall time for the summary at the end,
# printed whether the suite passes or not, so a slow stage shows in every log
stages=()
stage() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    stages+=("$(printf '%-10s %5d s' "$name" $((SECONDS - start)))")
}
summary() {
    local s
    echo "test: stage times (of ${SECONDS} s in all, on $(nproc) processors):" >&2
    for s in "${stages[@]}"; do echo "test:   $s" >&2; done
}
trap summary EXIT

stage build bash "$top/scripts/build.sh"
fuzz_seconds=${QUILLON_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
    stage fuzz bash "$top/scripts/fuzz.sh" "$fuzz_seconds"
fi
plain_suite() { (cd "$build" && ctest --output-on-failure -j "$(nproc)"); }
stage ctest plain_suite
if [ "${QUILLON_SANITIZERS:-1}" != 0 ]; then
    stage asan bash "$top/scripts/sanitize.sh" asan
    stage tsan bash "$top/scripts/sanitize.sh" tsan
fi

deb_build=${QUILLON_DEB_BUILD_DIR:-$top/build-deb}
portable_leaks() {
    QUILLON_CMAKE_ARGS="-DQUILLON_BUILD_TESTS=ON ${QUILLON_CMAKE_ARGS:-}" \
        bash "$top/scripts/package-deb.sh" >/dev/null
    cmake --build "$deb_build" -j "$(nproc)" --target leak_host >/dev/null
    (cd "$deb_build" && ctest --output-on-failure --no-tests=error -L valgrind)
}
stage valgrind portable_leaks
if [ "${QUILLON_DEB_TEST:-1}" != 0 ]; then
    stage deb bash "$top/tests/deb_test.sh" "$deb_build" "$top"
fi
