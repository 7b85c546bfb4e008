#!/usr/bin/env bash
# The main job: builds if needed, then has the command-line tool transcribe a bundled WAV
# file (or the arguments given, e.g. "--format srt FILE.wav") with the default model and
# print the result.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}

bash "$top/scripts/build.sh" >&2
if [ "$#" -eq 0 ]; then set -- "$top/samples/en-90482.wav"; fi
exec "$build/quillon" "$@"
