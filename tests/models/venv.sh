#!/usr/bin/env bash
# Makes the venv the model tests run in (VENV), from the package index the machine's pip
# is configured with, and does nothing when it already holds these requirements.
# usage: venv.sh VENV
set -euo pipefail
venv=${1:?usage: venv.sh VENV}
requirements=$(cd "$(dirname "$0")" && pwd)/requirements.txt
stamp=$venv/.quillon-requirements
if [ -f "$stamp" ] && cmp -s "$stamp" "$requirements" && [ -x "$venv/bin/python" ]; then
    exit 0
fi
rm -rf "$venv"
/usr/bin/python3 -m venv "$venv"
if ! "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"; then
    rm -rf "$venv"
    echo "models venv: pip could not install $requirements (is a package index reachable?)" >&2
    exit 1
fi
cp "$requirements" "$stamp"
