#!/usr/bin/env bash
# The main job: builds if needed, then has the demo host transcribe the bundled WAV file
# (or the WAV file given) with the default model and print the library's JSON.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}

bash "$top/scripts/build.sh" >&2
exec "$build/quillon-demo" "${QUILLON_MODEL:-$build/models/test-tiny.bin}" "${1:-$top/samples/hello.wav}"
