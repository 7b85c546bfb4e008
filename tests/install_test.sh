#!/bin/sh
# Installs the built library under a fresh prefix, then builds a small C program against
# that tree both ways a user would (pkg-config, and CMake's find_package) and runs it.
# usage: install_test.sh BUILD_DIR SOURCE_DIR MODEL
set -eu
build=$1 src=$2 model=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libquillon.so.1.0.0')")
for f in libquillon.so libquillon.so.1 libquillon.so.1.0.0; do
    [ -e "$libdir/$f" ] || { echo "install: $f missing"; exit 1; }
done
[ -f "$prefix/include/quillon.h" ] || { echo "install: header missing"; exit 1; }

# pkg-config
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
cc -o "$prefix/consumer-pc" "$src/tests/install_consumer/consumer.c" $(pkg-config --cflags --libs quillon)
LD_LIBRARY_PATH="$libdir" "$prefix/consumer-pc" "$model"

# find_package(quillon)
cmake -S "$src/tests/install_consumer" -B "$prefix/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
"$prefix/consumer-build/consumer" "$model"
echo "install: pkg-config and find_package(quillon) both build and run against $prefix"
