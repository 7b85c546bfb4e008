#!/usr/bin/env bash
# The suite again under clang's sanitizers:
#   build-asan/  address and undefined behaviour (errors fatal): every test but the
#                memory curve, which measures the plain build, and valgrind's run;
#   build-tsan/  threads: the stress test, with one speech thread, since the speech
#                library's OpenMP runtime is not built for the thread sanitizer.
#   build-fuzz/  the fuzzers, with the speech library instrumented for them as well
#                (built only, by scripts/fuzz.sh).
# Usage: scripts/sanitize.sh [all|asan|tsan|build-asan|build-fuzz]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
what=${1:-all}

# These builds never leave this machine and test this tree's own code, so they are built
# for this processor: ggml's CPU variants, which the plain build and the packages carry and
# test, would only add fourteen builds of the engine to each of them.
configure() {  # DIR SANITIZERS FUZZERS(ON|OFF) [TARGET...]
    mkdir -p "$1"
    CC=clang CXX=clang++ cmake -S "$top" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_NATIVE=ON \
        -DQUILLON_SANITIZE="$2" -DQUILLON_FUZZ="$3" -DQUILLON_BENCH=OFF >"$1/configure.log" 2>&1 ||
        { cat "$1/configure.log" >&2; exit 1; }
    local dir=$1
    shift 3
    cmake --build "$dir" -j "$jobs" ${1:+--target} "$@"
}

bash "$top/scripts/setup.sh"
case $what in all|asan|build-asan) configure "$top/build-asan" address,undefined OFF ;; esac
case $what in build-fuzz) configure "$top/build-fuzz" address,undefined ON wav_fuzzer model_fuzzer request_fuzzer make_model ;; esac
case $what in all|asan)
    (cd "$top/build-asan" && ctest --output-on-failure -j "$jobs" -E '^Leaks\.ResidentMemory') ;;
esac
case $what in all|tsan)
    configure "$top/build-tsan" thread OFF stress_test
    (cd "$top/build-tsan" && QUILLON_THREADS=1 \
        TSAN_OPTIONS="halt_on_error=1 suppressions=$top/sanitizers/tsan.supp" \
        ctest --output-on-failure -j "$jobs" -L threads) ;;
esac
