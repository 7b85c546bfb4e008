#!/bin/sh
# The Debian package's unit for quillon-server, as systemd reads it: no error, no warning
# (systemd only warns about a key it does not know, which would silently drop a hardening
# setting), and an exposure of at most 2.0 in systemd-analyze's rating (threshold 20: it counts tenths).
# usage: systemd_unit_test.sh UNIT SERVER_BINARY; exits 77 (skipped) without systemd-analyze
set -eu
unit=$1 server=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "no systemd-analyze here"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# the unit as installed, with the program it starts where this build has it
sed "s|/usr/bin/quillon-server|$server|" "$unit" >"$work/quillon-server.service"
if ! out=$(systemd-analyze verify --man=no "$work/quillon-server.service" 2>&1) || [ -n "$out" ]; then
    echo "$out"
    echo "systemd-analyze verify found fault with the unit" >&2
    exit 1
fi
if ! systemd-analyze security --offline=yes --threshold=20 "$work/quillon-server.service" >"$work/security" 2>&1; then
    tail -n 3 "$work/security"
    echo "the unit's exposure is over 2.0" >&2
    exit 1
fi
tail -n 1 "$work/security"
