#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in
# build-fuzz/ and runs the WAV reader's fuzzer for a bounded time, starting from the
# committed seed corpus. Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...]
# A crash stops with a non-zero status and leaves its input in build-fuzz/crash-*.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${1:-60}
shift || true

bash "$top/scripts/setup.sh"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DQUILLON_FUZZ=ON -DQUILLON_BUILD_TESTS=OFF \
    >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target wav_fuzzer

# the run grows its own corpus in the build folder; the committed seeds stay as they are
work="$build/corpus-wav"
mkdir -p "$work"
"$build/wav_fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$build/" "$@" "$work" "$top/fuzz/corpus/wav" 2>"$build/wav_fuzzer.log" ||
    { tail -n 60 "$build/wav_fuzzer.log" >&2; echo "fuzz: wav_fuzzer found a failure" >&2; exit 1; }
grep -E '^stat::number_of_executed_units|^Done' "$build/wav_fuzzer.log" >&2 || true
