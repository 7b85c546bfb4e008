#!/usr/bin/env bash
# Fills DEST with what a self-contained copy of the library needs, for the Python wheel
# and the Node package, from a portable build (the default, QUILLON_NATIVE=OFF):
#   libquillon.so.1      the library as installed (RUNPATH $ORIGIN, so it finds the next two)
#   libyyjson.so.0       copied from the system: Debian 12 has no yyjson package
#   libomp.so.5          copied from the system: LLVM's OpenMP runtime is not installed by default
#   ggml-quillon-digits.bin, LICENSE, THIRD-PARTY-NOTICES.md, libomp5.copyright
#   media-formats.txt    the demuxers the packages let the ffmpeg program use (hostlib/)
#   quillon-quantize     the tool as installed (RUNPATH $ORIGIN, for libomp.so.5 beside it),
#                        which the Python package runs to make quantised models
# usage: scripts/bundle.sh DEST [BUILD_DIR]   (BUILD_DIR defaults to build/; build it first
# with scripts/build.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: bundle.sh DEST [BUILD_DIR]}
build=${2:-${QUILLON_BUILD_DIR:-$top/build}}

die() { printf 'bundle: %s\n' "$*" >&2; exit 1; }
[ -f "$build/cmake_install.cmake" ] || die "no build in $build (run scripts/build.sh first)"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" --component runtime >/dev/null
cmake --install "$build" --prefix "$stage" --component tool >/dev/null
lib=$(find "$stage" -name 'libquillon.so.1.*' -type f | head -n 1)
[ -n "$lib" ] || die "the installed tree has no libquillon.so.1"
readelf -d "$lib" | grep -q 'RUNPATH.*\$ORIGIN' ||
    die "$build was configured with QUILLON_RELOCATABLE=OFF; the bundle needs RUNPATH \$ORIGIN"
# a bundle leaves this machine, and a library compiled for this processor only may stop with
# an illegal instruction on the next one
! grep -q '^QUILLON_NATIVE:BOOL=ON' "$build/CMakeCache.txt" ||
    die "$build was configured with QUILLON_NATIVE=ON, for this processor only; a bundle needs the portable build"

mkdir -p "$dest"
cp "$lib" "$dest/libquillon.so.1"
# the exact files the library was linked against, as the loader resolves them now
for soname in libyyjson.so.0 libomp.so.5; do
    path=$(ldd "$lib" | awk -v n="$soname" '$1 == n { print $3 }')
    [ -n "$path" ] && [ -f "$path" ] || die "$soname not found for $lib"
    cp -L "$path" "$dest/$soname"
done
cp "$(find "$stage" -name ggml-quillon-digits.bin | head -n 1)" "$dest/"
quantize=$(find "$stage" -name quillon-quantize -type f | head -n 1)
[ -n "$quantize" ] || die "the installed tree has no quillon-quantize"
cp "$quantize" "$dest/quillon-quantize"
cp "$top/LICENSE" "$top/THIRD-PARTY-NOTICES.md" "$top/hostlib/media-formats.txt" "$dest/"
# libomp's licence asks that its notice travel with every copy
omp_package=$(dpkg-query -S "$(readlink -f "$(ldd "$lib" | awk '$1 == "libomp.so.5" { print $3 }')")" | cut -d: -f1 | head -n 1)
[ -f "/usr/share/doc/$omp_package/copyright" ] || die "no copyright file of $omp_package"
cp "/usr/share/doc/$omp_package/copyright" "$dest/libomp5.copyright"
