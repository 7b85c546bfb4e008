#!/usr/bin/env bash
# Runs the libFuzzer targets (built with clang's address and undefined-behaviour
# sanitizers in build-fuzz/, the speech library instrumented for the fuzzer as well) for a
# bounded time each: the WAV reader from its committed seeds, model loading from its
# committed seeds plus small generated models of every weight type, and the server's
# handling of a request (head, framing, form) from its committed seeds.
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer flags...]
#   QUILLON_FUZZ_TARGETS="model" runs only the named ones (default: wav model request);
#   fuzz/README.md has the campaign's command.
# A failure stops with a non-zero status and leaves its input in build-fuzz/crash-*.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-fuzz
seconds=${1:-60}
shift || true
extra=("$@")

bash "$top/scripts/sanitize.sh" build-fuzz

# One bare model per weight type whisper.cpp knows, as narrow as the type's blocks allow:
# 2 KB to 2 MB, where a real model takes hundreds of megabytes per load.
# They are written by the plain build's generator where there is one, as in the suite: the
# same code writes the same bytes, and uninstrumented it quantises the slow i-quants in a
# fraction of the time.
make_model=$build/make_model
plain_make_model=${QUILLON_BUILD_DIR:-$top/build}/make_model
[ -x "$plain_make_model" ] && make_model=$plain_make_model
seeds=$build/seeds-model
if [ ! -f "$seeds/.done" ] || [ "$make_model" -nt "$seeds/.done" ]; then
    rm -rf "$seeds"
    mkdir -p "$seeds"
    for ftype in 0 1 2 3 $(seq 7 28); do
        for state in 8 32 256; do
            "$make_model" --ftype "$ftype" --state "$state" --n-vocab 16 --mels 4 --n-audio-ctx 4 \
                --n-text-ctx 16 "$seeds/ftype-$ftype.bin" 2>/dev/null && break
        done
    done
    touch "$seeds/.done"
fi

run_fuzzer() {  # NAME MAX_LEN CORPUS...
    # each run grows its own corpus in the build folder; the seeds stay as they are
    local name=$1 max_len=$2 work="$build/corpus-$1"
    shift 2
    mkdir -p "$work"
    # ggml's own backtrace attaches gdb before an abort; the sanitizer prints the stack anyway
    GGML_NO_BACKTRACE=1 "$build/${name}_fuzzer" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
        -artifact_prefix="$build/" "${extra[@]}" "$work" "$@" 2>"$build/${name}_fuzzer.log" ||
        { tail -n 60 "$build/${name}_fuzzer.log" >&2; echo "fuzz: ${name}_fuzzer found a failure" >&2; return 1; }
    # the last status line has the executions so far, in a single process or across -fork jobs
    local runs cov
    runs=$(grep -oE '^#[0-9]+' "$build/${name}_fuzzer.log" | tail -n 1 | tr -d '#')
    cov=$(grep -oE 'cov: [0-9]+' "$build/${name}_fuzzer.log" | tail -n 1 | tr -dc 0-9)
    echo "fuzz: ${name}_fuzzer: ${runs:-?} executions in $seconds s, ${cov:-?} edges, no failure" >&2
}
run_target() {
    case $1 in
    wav) run_fuzzer wav 4096 "$top/fuzz/corpus/wav" ;;
    model) run_fuzzer model 4194304 "$top/fuzz/corpus/model" "$seeds" ;;
    request) run_fuzzer request 65536 "$top/fuzz/corpus/request" ;;
    *) echo "fuzz: no target $1" >&2; return 2 ;;
    esac
}

# Each fuzzer is one process on one processor, so as many run at once as there are
# processors: on two, the suite's fuzzing takes the time of one run per pair of targets.
targets=(${QUILLON_FUZZ_TARGETS:-wav model request})
slots=$(nproc)
pids=()
failed=0
for target in "${targets[@]}"; do
    if [ "${#pids[@]}" -ge "$slots" ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
    run_target "$target" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done
exit "$failed"
