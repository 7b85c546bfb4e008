#!/bin/sh
# Installs the built library and tool under a fresh prefix, moves the installed tree, and
# then uses it as a user would, with the source and build trees out of sight: the tool on
# its default model, and a C program built against it through pkg-config and through
# CMake's find_package. Finally configures a project that takes quillon in with
# add_subdirectory.
# usage: install_test.sh BUILD_DIR SOURCE_DIR MODEL
set -eu
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) model=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install: $*"; exit 1; }

cmake --install "$build" --prefix "$work/first" >/dev/null
for f in lib/libquillon.so lib/libquillon.so.1 lib/libquillon.so.1.0.0 include/quillon.h \
         lib/pkgconfig/quillon.pc lib/cmake/quillon/quillonConfig.cmake bin/quillon bin/quillon-quantize \
         share/quillon/ggml-quillon-digits.bin share/doc/quillon/LICENSE \
         share/doc/quillon/THIRD-PARTY-NOTICES.md; do
    [ -e "$work/first/$f" ] || fail "$f missing"
done
# nothing that is installed may lead back to where it was built
for f in bin/quillon lib/pkgconfig/quillon.pc lib/cmake/quillon/*.cmake; do
    if grep -q -F -e "$src" -e "$build" "$work/first/"$f; then fail "$f names the source or build tree"; fi
done
mv "$work/first" "$work/moved"
prefix=$work/moved
cp "$src/samples/en-90482.wav" "$model" "$work/"
model=$work/$(basename "$model")

# Hides the source and build trees (a private mount namespace, when we may make one) and
# runs the command from the work folder.
hidden() {
    if unshare --mount true 2>/dev/null; then
        empty=$work/empty; mkdir -p "$empty"
        # the build tree first: it may lie inside the source tree
        unshare --mount sh -c 'for d in "$1" "$0"; do mount --bind "$2" "$d" || exit 1; done
                               cd "$3" && shift 3 && exec "$@"' "$src" "$build" "$empty" "$work" "$@"
    else
        echo "install: (cannot hide the trees here; running from the moved prefix only)"
        (cd "$work" && "$@")
    fi
}

out=$(hidden "$prefix/bin/quillon" --format text en-90482.wav 2>/dev/null) || fail "installed tool failed"
[ "$out" = "nine zero four eight two" ] || fail "installed tool printed '$out'"
hidden "$prefix/bin/quillon" --help | grep -q -F "$prefix/bin/../share/quillon/ggml-quillon-digits.bin" ||
    fail "--help does not name the installed default model"
rc=0
hidden "$prefix/bin/quillon-quantize" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "the installed quillon-quantize with no arguments exited $rc, not 2 (usage)"

# pkg-config, then find_package(quillon), both against the moved prefix
PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
export PKG_CONFIG_PATH
cc -o "$work/consumer-pc" "$src/tests/install_consumer/consumer.c" $(pkg-config --cflags --libs quillon)
hidden env LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-pc" "$model"
cmake -S "$src/tests/install_consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
hidden "$work/consumer-build/consumer" "$model"

# add_subdirectory: the alias exists, and quillon's tests and benchmarks stay out
cmake -S "$src/tests/subproject" -B "$work/subproject" -DQUILLON_SOURCE_DIR="$src" \
      -DQUILLON_WHISPER_DIR="${QUILLON_WHISPER_DIR:-$src/deps/whisper.cpp}" >"$work/subproject.log" 2>&1 ||
    { cat "$work/subproject.log"; fail "a project that adds quillon with add_subdirectory does not configure"; }
echo "install: the moved tree runs on its own; pkg-config, find_package and add_subdirectory all work"
