#!/usr/bin/env bash
# Builds the Debian packages libquillon1, libquillon-dev, quillon and quillon-server into build-deb/
# (QUILLON_DEB_BUILD_DIR), from a portable build (ggml's CPU variants, chosen by the
# processor, so the packages run on any amd64 machine at its speed) for /usr. Extra CMake options may be given in QUILLON_CMAKE_ARGS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_DEB_BUILD_DIR:-$top/build-deb}

bash "$top/scripts/setup.sh"
mkdir -p "$build"
# Debian's own compiler and linker flags, hardening included; read at the first configure
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
# cpack installs only what is built below, not everything else the tree holds (test.sh
# builds its leak check here too)
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -DQUILLON_DEB=ON -DQUILLON_NATIVE=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
      -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BENCH=OFF ${QUILLON_CMAKE_ARGS:-} >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target quillon quillon_cli quillon_quantize quillon_server >"$build/build.log" 2>&1 ||
    { tail -n 50 "$build/build.log" >&2; exit 1; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
ls "$build"/*.deb
