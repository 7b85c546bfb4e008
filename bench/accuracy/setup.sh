#!/usr/bin/env bash
# Installs what the accuracy evaluation needs, none of which the library, its tests or CI use:
# espeak-ng and sox from apt, a venv for the reference decoder (transformers on torch, on the CPU)
# and a throwaway venv for piper, whose GPL code only ever makes test audio and is never linked
# or shipped. Rerunnable: an existing venv is brought up to the pinned versions.
set -euo pipefail

scratch="${QUILLON_ACCURACY_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillon/accuracy}"
python="${PYTHON:-python3}"
mkdir -p "$scratch"

if ! command -v espeak-ng >/dev/null || ! command -v sox >/dev/null; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends espeak-ng sox
fi

# torch from PyPI brings its CUDA libraries along (the Linux wheel loads them at import), a few
# GB; nothing here runs on a GPU
if [ ! -x "$scratch/venv-reference/bin/python" ]; then
    "$python" -m venv "$scratch/venv-reference"
fi
"$scratch/venv-reference/bin/pip" install --quiet -r "$(dirname "$0")/requirements-reference.txt"

if [ ! -x "$scratch/venv-piper/bin/python" ]; then
    "$python" -m venv "$scratch/venv-piper"
fi
"$scratch/venv-piper/bin/pip" install --quiet -r "$(dirname "$0")/requirements-piper.txt"

echo "venvs ready in $scratch"
