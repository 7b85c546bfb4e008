#!/usr/bin/env bash
# The main job: builds if needed, then has the command-line tool transcribe a bundled WAV
# file (or the arguments given, e.g. "--format srt FILE.wav") with the default model and
# print the result. A model may be named: scripts/run.sh -m tiny talk.mp3
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}

bash "$top/scripts/build.sh" >&2
if [ "$#" -eq 0 ]; then set -- "$top/samples/en-90482.wav"; fi
# model names (-m tiny) are pulled by this tree's quillon-models, unless one is installed
command -v quillon-models >/dev/null || PATH=$build/models-command:$PATH
exec "$build/quillon" "$@"
