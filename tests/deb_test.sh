#!/usr/bin/env bash
# The Debian packages as a user meets them: lintian, then apt installs them, the tool runs
# on a bundled sample with its default model, C programs build against them through
# pkg-config and find_package(quillon), and apt removes them again, leaving nothing.
# The library must hold x86-64 baseline instructions only.
# usage: deb_test.sh DEB_BUILD_DIR SOURCE_DIR   (needs root or sudo, for apt)
set -euo pipefail
debs=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
packages=(libquillon1 libquillon-dev quillon)
fail() { echo "deb: $*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; }

shopt -s nullglob
files=("$debs"/*.deb)
[ "${#files[@]}" -eq 3 ] || fail "expected three packages in $debs, found ${#files[@]}"

sh "$src/tests/check_baseline.sh" "$debs/libquillon.so.1.0.0"

# Findings accepted, each for a reason given in packaging/lintian-accepted.txt
accepted=$(grep -v '^#' "$src/packaging/lintian-accepted.txt" | awk 'NF { print $1 }')
report=$(lintian --tag-display-limit 0 "${files[@]}" 2>/dev/null || true)
echo "$report"
unexpected=$(echo "$report" | awk -F': ' 'NF >= 3 { split($3, t, " "); print t[1] }' |
             grep -v -x -F "$accepted" || true)
[ -z "$unexpected" ] || fail "lintian findings not accepted: $unexpected"

for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        fail "$p is installed already; this test would remove it"
    fi
done
work=$(mktemp -d)
cleanup() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
# local files are given with a path, so apt installs these and takes their dependencies
# from the configured archive
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${files[@]}" >/dev/null

cd "$work"
cp "$src/samples/en-90482.wav" .
out=$(/usr/bin/quillon --format text en-90482.wav 2>/dev/null) || fail "/usr/bin/quillon failed"
[ "$out" = "nine zero four eight two" ] || fail "/usr/bin/quillon printed '$out'"

model=/usr/share/quillon/ggml-quillon-digits.bin
cc -o consumer-pc "$src/tests/install_consumer/consumer.c" $(pkg-config --cflags --libs quillon)
./consumer-pc "$model" >consumer.log 2>&1 || { cat consumer.log; fail "the pkg-config program failed"; }
cmake -S "$src/tests/install_consumer" -B consumer-build >/dev/null
cmake --build consumer-build >/dev/null
consumer-build/consumer "$model" >consumer.log 2>&1 || { cat consumer.log; fail "the find_package program failed"; }

as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
for f in /usr/bin/quillon /usr/include/quillon.h "$model" /usr/share/doc/libquillon1; do
    [ ! -e "$f" ] || fail "$f is left after removal"
done
echo "deb: installed with apt, used, and removed: ${packages[*]}"
