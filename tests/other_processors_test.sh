#!/bin/sh
# The library as the Python wheel and the Node package carry it (scripts/bundle.sh; the
# build's own library where the build is not relocatable, as the Debian packages' is) on
# older processors than this one, through qemu's user-mode emulation: the x86-64 baseline
# (qemu64: SSE2 at most), Nehalem (SSE4.2, no AVX) and Haswell (AVX2, FMA, F16C). On each,
# and then on this processor itself, the Python package transcribes a one-second
# recording with the bundled digits model to its words, and the library says which of
# ggml's CPU variants it chose: the one for that processor.
# usage: other_processors_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)
fail() { echo "other_processors_test: $*" >&2; exit 1; }

if ! command -v qemu-x86_64 >/dev/null 2>&1; then
    [ "${CI:-}" = true ] && fail "qemu-x86_64 is missing (Debian: qemu-user; scripts/setup.sh installs it)"
    echo "other_processors_test: skipped, no qemu-x86_64 (Debian: qemu-user)"
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset QUILLON_LIBRARY LD_LIBRARY_PATH PYTHONPATH
mkdir "$tmp/quillon"
cp -R "$top/python/quillon/." "$tmp/quillon/"
if grep -q '^QUILLON_RELOCATABLE:BOOL=ON' "$build/CMakeCache.txt"; then
    # the bundle's files beside the package's modules, as in the wheel
    bash "$top/scripts/bundle.sh" "$tmp/quillon" "$build"
else
    export QUILLON_LIBRARY="$build/libquillon.so.1"
fi
export PYTHONPATH="$tmp" QUILLON_THREADS=2

# transcribe NAME RUN...: the words of en-371.wav under RUN, and the variant it chose
transcribe() {
    name=$1
    shift
    "$@" /usr/bin/python3 -c '
import sys, quillon
with quillon.Model(sys.argv[1]) as model:
    print(model.transcribe_file(sys.argv[2])["text_full"].strip())' \
        "$top/models/ggml-quillon-digits.bin" "$top/samples/en-371.wav" \
        >"$tmp/out" 2>"$tmp/err" || { cat "$tmp/err" >&2; fail "$name: the transcription failed"; }
    words=$(cat "$tmp/out")
    [ "$words" = "three seven one" ] || { cat "$tmp/err" >&2; fail "$name: heard '$words'"; }
    chosen=$(sed -n 's/^ggml_backend_cpu_reg: CPU backend variant //p' "$tmp/err")
    [ -n "$chosen" ] || { cat "$tmp/err" >&2; fail "$name: the library did not say which CPU variant it chose"; }
}

for entry in qemu64:x64 Nehalem:sse42 Haswell:haswell; do
    cpu=${entry%%:*} expected=${entry#*:}
    transcribe "$cpu" qemu-x86_64 -cpu "$cpu"
    [ "$chosen" = "$expected" ] || fail "$cpu: the library chose ggml's $chosen variant, not $expected"
    echo "$cpu (emulated): '$words', variant $chosen"
done
transcribe "this processor" env
echo "this processor: '$words', variant $chosen"
# nothing that this processor can run is refused it
if grep -qw avx2 /proc/cpuinfo; then
    case $chosen in
        x64 | sse42 | sandybridge | ivybridge | piledriver) fail "this processor has AVX2, yet got ggml's $chosen variant" ;;
    esac
fi
