#!/usr/bin/env bash
# Runs the libFuzzer targets (built with clang's address and undefined-behaviour
# sanitizers in build-asan/) for a bounded time each, starting from the committed seed
# corpora: the WAV reader, and model loading.
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...]
# A failure stops with a non-zero status and leaves its input in build-asan/crash-*.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-asan
seconds=${1:-60}
shift || true
extra=("$@")

bash "$top/scripts/sanitize.sh" build-asan

run_fuzzer() {  # NAME CORPUS MAX_LEN
    # each run grows its own corpus in the build folder; the committed seeds stay as they are
    local work="$build/corpus-$1"
    mkdir -p "$work"
    "$build/$1_fuzzer" -max_total_time="$seconds" -max_len="$3" -print_final_stats=1 \
        -artifact_prefix="$build/" "${extra[@]}" "$work" "$top/fuzz/corpus/$2" 2>"$build/$1_fuzzer.log" ||
        { tail -n 60 "$build/$1_fuzzer.log" >&2; echo "fuzz: $1_fuzzer found a failure" >&2; exit 1; }
    echo "fuzz: $1_fuzzer: $(grep -E '^stat::number_of_executed_units' "$build/$1_fuzzer.log" | awk '{print $2}') executions in $seconds s, no failure" >&2
}
run_fuzzer wav wav 4096
run_fuzzer model model 2048
