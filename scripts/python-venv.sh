#!/usr/bin/env bash
# Makes a venv (VENV) holding REQUIREMENTS, from the package index the machine's pip is
# configured with, and does nothing when it already holds them.
# usage: python-venv.sh VENV REQUIREMENTS
set -euo pipefail
venv=${1:?usage: python-venv.sh VENV REQUIREMENTS}
requirements=${2:?usage: python-venv.sh VENV REQUIREMENTS}
requirements=$(cd "$(dirname "$requirements")" && pwd)/$(basename "$requirements")
stamp=$venv/.quillon-requirements
# a requirements file may name another (-r): the stamp holds them all
wanted() {
    cat "$requirements"
    sed -n 's/^-r[ \t]*//p' "$requirements" | while read -r other; do cat "$(dirname "$requirements")/$other"; done
}
if [ -f "$stamp" ] && [ "$(wanted)" = "$(cat "$stamp")" ] && [ -x "$venv/bin/python" ]; then
    exit 0
fi
rm -rf "$venv"
/usr/bin/python3 -m venv "$venv"
if ! "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"; then
    rm -rf "$venv"
    echo "python-venv: pip could not install $requirements (is a package index reachable?)" >&2
    exit 1
fi
wanted >"$stamp"
