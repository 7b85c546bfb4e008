#!/usr/bin/env bash
# The whole test suite: builds if needed, then runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_BUILD_DIR:-$top/build}

bash "$top/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
