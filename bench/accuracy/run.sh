#!/usr/bin/env bash
# The whole accuracy evaluation: speech, models, both sides' transcripts, the scores and the
# tables in docs/accuracy.md. Each step skips what an earlier run already made, so it can be
# stopped and run again.
#   bash bench/accuracy/run.sh [MODELS [TYPES [EVERY]]]
# default: "tiny base small" "f16 q8_0 q5_1" 1; EVERY=N transcribes only every N-th short
# recording of each set (and every long one), for a shorter run.
# Run setup.sh once first; QUILLON_LIBRARY defaults to build/libquillon.so, PYTHONPATH to
# python/. Run it under taskset to keep it off processors others measure on.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
scratch="${QUILLON_ACCURACY_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillon/accuracy}"
models=${1:-tiny base small}
types=${2:-f16 q8_0 q5_1}
every=${3:-1}
export QUILLON_LIBRARY="${QUILLON_LIBRARY:-$top/build/libquillon.so}"
export PYTHONPATH="${PYTHONPATH:-$top/python}"
export QUILLON_ACCURACY_DIR="$scratch"
python="$scratch/venv-reference/bin/python"
evaluate() { "$python" "$here/evaluate.py" "$@"; }

[ -f "$scratch/sets.json" ] || "$scratch/venv-piper/bin/python" "$here/speech.py"
for model in $models; do
    evaluate models "$model" --types "${types// /,}"
    evaluate transcribe reference "$model" --every "$every"
    evaluate transcribe reference "$model" --auto --every "$every"
    evaluate transcribe reference "$model" --timestamps --every "$every"
    for type in $types; do
        evaluate transcribe quillon "$model" --type "$type" --every "$every"
        evaluate transcribe quillon "$model" --type "$type" --auto --every "$every"
        evaluate score "$model" --type "$type"
        evaluate table
    done
done
