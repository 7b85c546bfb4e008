#!/bin/sh
# The shared library's dynamic symbol table must define the seven quillon_ functions and
# nothing else: no symbol of whisper.cpp, ggml, yyjson or the C++ runtime.
set -eu
lib=$1
expected="quillon_free_string
quillon_last_error
quillon_load
quillon_transcribe_file
quillon_transcribe_pcm
quillon_unload
quillon_version"
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the interface:"
    printf '%s\n' "$actual" | diff -u - /dev/fd/3 3<<EOF2 || true
$expected
EOF2
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libquillon.so.1" ] || { echo "soname is '$soname', expected libquillon.so.1"; exit 1; }
echo "exports: the seven quillon_ functions, soname $soname"
