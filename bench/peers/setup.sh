#!/usr/bin/env bash
# Installs the peers the side-by-side benchmark measures, none of which the library, its tests
# or CI use: a venv with faster-whisper (CTranslate2), CTranslate2's converter beside it for the
# accuracy evaluation's reference venv (transformers and torch, which the converter needs only
# while converting), the checkpoints converted into CTranslate2's format, and quillon's own
# model files pulled by name. Run bench/accuracy/setup.sh first: its reference venv is the
# transformers peer and its long recordings are the audio. Rerunnable: what exists is kept.
#   bash bench/peers/setup.sh [MODELS]        default: "tiny base small"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/quillon"
scratch="${QUILLON_PEERS_DIR:-$cache/peers}"
accuracy="${QUILLON_ACCURACY_DIR:-$cache/accuracy}"
python="${PYTHON:-python3}"
models=${1:-tiny base small}
reference="$accuracy/venv-reference/bin/python"
mkdir -p "$scratch"

[ -x "$reference" ] || { echo "no $reference: run bench/accuracy/setup.sh first" >&2; exit 1; }
if [ ! -x "$scratch/venv/bin/python" ]; then
    "$python" -m venv "$scratch/venv"
fi
"$scratch/venv/bin/pip" install --quiet -r "$here/requirements.txt"

# the converter alone, without its dependencies, so that the reference venv stays as the
# evaluation made it: its numpy, pyyaml, torch and transformers are the ones imported
ctranslate2=$(grep '^ctranslate2==' "$here/requirements.txt")
if [ ! -f "$scratch/converter/.$ctranslate2" ]; then
    rm -rf "$scratch/converter"
    "$reference" -m pip install --quiet --no-deps --target "$scratch/converter" "$ctranslate2"
    touch "$scratch/converter/.$ctranslate2"
fi

for model in $models; do
    for quantization in int8 float32; do
        out="$scratch/models/ct2-$model-$quantization"
        [ -f "$out/model.bin" ] && continue
        PYTHONPATH="$scratch/converter" "$reference" -c \
            'import sys; from ctranslate2.converters.transformers import main; sys.exit(main())' \
            --model "openai/whisper-$model" --output_dir "$out.part" --force \
            --copy_files tokenizer.json preprocessor_config.json --quantization "$quantization"
        rm -rf "$out" && mv "$out.part" "$out"
    done
    for name in "$model" "$model-q8_0" "$model-q5_1"; do
        PATH="$top/build/bin:$PATH" "$top/build/models-command/quillon-models" pull "$name"
    done
done
echo "peers ready in $scratch"
