#!/usr/bin/env bash
# The Debian packages as a user meets them: lintian, x86-64 baseline instructions only in
# the programs, then apt installs them, the tool runs on a bundled sample with its default
# model (also on an emulated baseline processor), so does the server (started as its unit would, answering curl), a C program builds against them through pkg-config and runs, and apt purges them,
# leaving nothing of theirs. The use is tried twice: on this machine (find_package(quillon)
# too), and in a minimal Debian 12 root that mmdebstrap makes from this machine's own apt
# sources and throws away after, where nothing of ours is installed and apt knows Debian
# 12's archive only, which shows that the packages need nothing else.
# usage: deb_test.sh DEB_BUILD_DIR SOURCE_DIR   (needs root or sudo, for apt and mmdebstrap)
set -euo pipefail
packages=(libquillon1 libquillon-dev quillon quillon-server)
fail() { echo "deb: $*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; }
apt_get() {
    local out
    out=$(as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" 2>&1) || { echo "$out" >&2; return 1; }
}

# use_packages DIR [cmake]: on the system this runs on, apt installs DIR's packages, which
# are used on DIR's sample and consumer.c (also through find_package with "cmake"), then
# purged again
use_packages() {
    local dir=$1 model=/usr/share/quillon/ggml-quillon-digits.bin out owned f
    for p in "${packages[@]}"; do
        if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
            fail "$p is installed already; this test would remove it"
        fi
    done
    # local files are given with a path, so apt installs these and takes their dependencies
    # from the configured archive
    apt_get install "$dir"/*.deb
    owned=$(dpkg-query -L "${packages[@]}")
    cd "$dir"
    out=$(/usr/bin/quillon --format text en-90482.wav 2>/dev/null) || fail "/usr/bin/quillon failed"
    [ "$out" = "nine zero four eight two" ] || fail "/usr/bin/quillon printed '$out'"
    if [ "${2:-}" = cmake ]; then
        # on this machine, also on an emulated processor of the x86-64 baseline (qemu64: SSE2
        # at most), where the library takes ggml's baseline variant of its CPU backend
        out=$(qemu-x86_64 -cpu qemu64 /usr/bin/quillon --format text en-90482.wav 2>/dev/null) ||
            fail "/usr/bin/quillon failed on an emulated baseline processor (qemu-x86_64 -cpu qemu64)"
        [ "$out" = "nine zero four eight two" ] || fail "/usr/bin/quillon printed '$out' under qemu64"
    fi
    local rc=0
    /usr/bin/quillon-quantize >/dev/null 2>&1 || rc=$?
    [ "$rc" -eq 2 ] || fail "/usr/bin/quillon-quantize with no arguments exited $rc, not 2 (usage)"
    serve_a_request
    # shellcheck disable=SC2046
    cc -o consumer-pc consumer.c $(pkg-config --cflags --libs quillon)
    ./consumer-pc "$model" >consumer.log 2>&1 || { cat consumer.log; fail "the pkg-config program failed"; }
    if [ "${2:-}" = cmake ]; then
        cmake -S . -B consumer-build >/dev/null
        cmake --build consumer-build >/dev/null
        consumer-build/consumer "$model" >consumer.log 2>&1 || { cat consumer.log; fail "the find_package program failed"; }
    fi
    apt_get purge "${packages[@]}"
    # no file of theirs is left, nor a folder that no other package holds
    while IFS= read -r f; do
        # /lib, where Debian 12 keeps units, is the system's link to /usr/lib, no package's
        [ "$f" = /lib ] && [ "$(readlink /lib)" = usr/lib ] && continue
        if [ -f "$f" ] || [ -L "$f" ] || { [ -d "$f" ] && ! dpkg-query -S "$f" >/dev/null 2>&1; }; then
            fail "$f is left after removal"
        fi
    done <<<"$owned"
}

# The packaged server with its packaged settings and default model, on a free port: one
# request through curl, then SIGTERM, which it must answer by exiting 0.
serve_a_request() {
    local log=server.log pid port="" i out mode
    [ -f /lib/systemd/system/quillon-server.service ] || fail "no quillon-server.service"
    mode=$(stat -c %a /etc/default/quillon-server)
    [ "$mode" = 600 ] || fail "/etc/default/quillon-server has mode $mode, readable by others"
    /usr/bin/quillon-server --port 0 2>"$log" &
    pid=$!
    for i in $(seq 100); do
        port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$log")
        [ -n "$port" ] || ! kill -0 "$pid" 2>/dev/null || { sleep 0.1; continue; }
        break
    done
    [ -n "$port" ] || { cat "$log"; kill "$pid" 2>/dev/null; fail "/usr/bin/quillon-server did not start"; }
    out=$(curl -sS -F file=@en-90482.wav -F response_format=text "http://127.0.0.1:$port/v1/audio/transcriptions") ||
        { kill "$pid"; fail "curl to /usr/bin/quillon-server failed"; }
    kill -TERM "$pid"
    wait "$pid" || { cat "$log"; fail "/usr/bin/quillon-server did not exit 0 on SIGTERM"; }
    [ "$out" = "nine zero four eight two" ] || fail "/usr/bin/quillon-server answered '$out'"
}

if [ "${1:-}" = --clean-root ]; then
    echo "deb: in a clean Debian 12 root"
    suites=$(apt-cache policy | grep -o 'n=[^,]*' | sort -u)
    echo "$suites" | grep -q -x n=bookworm || fail "the clean root's apt has no bookworm: $suites"
    others=$(echo "$suites" | grep -v -x -E 'n=bookworm(-updates|-security)?' || true)
    [ -z "$others" ] || fail "the clean root's apt knows more than Debian 12: $others"
    use_packages "$2"
    echo "deb: installed with apt, used and removed in a clean Debian 12 root: ${packages[*]}"
    exit 0
fi

debs=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
shopt -s nullglob
files=("$debs"/*.deb)
[ "${#files[@]}" -eq "${#packages[@]}" ] || fail "expected ${#packages[@]} packages in $debs, found ${#files[@]}"

# The library holds ggml's CPU variants for newer processors beside its baseline one and
# takes the one that the processor can run (tried on an emulated baseline one below); the
# programs hold baseline instructions only.
for program in quillon quillon-server quillon-quantize; do
    sh "$src/tests/check_baseline.sh" "$debs/bin/$program"
done

# Findings accepted, each for a reason given in packaging/lintian-accepted.txt
accepted=$(grep -v '^#' "$src/packaging/lintian-accepted.txt" | awk 'NF { print $1 }')
report=$(lintian --tag-display-limit 0 "${files[@]}" 2>/dev/null || true)
echo "$report"
unexpected=$(echo "$report" | awk -F': ' 'NF >= 3 { split($3, t, " "); print t[1] }' |
             grep -v -x -F "$accepted" || true)
[ -z "$unexpected" ] || fail "lintian findings not accepted: $unexpected"

work=$(mktemp -d)
cleanup() {
    apt_get purge "${packages[@]}" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
stage=$work/quillon-test
mkdir "$stage"
cp "${files[@]}" "$src/samples/en-90482.wav" "$src/tests/install_consumer/consumer.c" \
   "$src/tests/install_consumer/CMakeLists.txt" "${BASH_SOURCE[0]}" "$stage/"
cp -r "$stage" "$work/host"
(use_packages "$work/host" cmake)
echo "deb: installed with apt, used and removed on this machine: ${packages[*]}"

command -v mmdebstrap >/dev/null || fail "no mmdebstrap (scripts/setup.sh installs it), so no clean root"
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
done
[ "${#sources[@]}" -gt 0 ] || fail "no apt sources on this machine to make a clean root from"
# format null: mmdebstrap makes the root in a folder of its own and removes it at the end,
# also when a hook fails. The hooks' "$1" is that folder.
log=$debs/clean-root.log
# shellcheck disable=SC2016
if ! as_root mmdebstrap --variant=apt --include=gcc,libc6-dev,pkg-config,curl \
        --customize-hook="copy-in $stage /root" \
        --customize-hook='chroot "$1" bash /root/quillon-test/deb_test.sh --clean-root /root/quillon-test' \
        bookworm /dev/null "${sources[@]}" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    grep -q '^deb: in a clean Debian 12 root' "$log" || fail "no clean Debian 12 root could be made (log: $log)"
    fail "the packages failed in the clean Debian 12 root (log: $log)"
fi
grep '^deb: installed' "$log"
