#!/usr/bin/env bash
# The Python wheel as a user gets it: built with no package index (Debian's wheels of
# setuptools and wheel stand in for one), installed into a fresh venv away from the source
# tree, used from another folder with nothing in the environment pointing at the library,
# then uninstalled without a trace, here or in the source tree.
# usage: python_wheel_test.sh PYTHON BUILD_DIR
set -euo pipefail
python=${1:?usage: python_wheel_test.sh PYTHON BUILD_DIR}
build=$(cd "${2:?usage: python_wheel_test.sh PYTHON BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
wheels=/usr/share/python-wheels

fail() { printf 'python_wheel_test: %s\n' "$*" >&2; exit 1; }

# nothing of the caller's may lead the package to a library or pip to an index
unset QUILLON_LIBRARY LD_LIBRARY_PATH PYTHONPATH PYTHONHOME
while read -r name; do unset "$name"; done < <(env | sed -n 's/^\(PIP_[A-Z_]*\)=.*/\1/p')
export PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
export QUILLON_BUILD_DIR=$build QUILLON_THREADS=${QUILLON_THREADS:-2}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/elsewhere" "$tmp/dist" "$tmp/unpacked"
cd "$tmp/elsewhere"

untracked() {
    if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$top" status --porcelain --untracked-files=all -- python/ | grep '^??' || true
    fi
}
untracked_before=$(untracked)

"$python" -m venv "$tmp/venv"
venv_python=$tmp/venv/bin/python
site=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
listing() { (cd "$site" && find . | LC_ALL=C sort); }
site_before=$(listing)

# --- the wheel ----------------------------------------------------------------------
"$venv_python" -m pip wheel --quiet --no-index --find-links "$wheels" --no-deps \
    --wheel-dir "$tmp/dist" "$top/python" >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log" >&2; fail "building the wheel failed"; }
platform=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
version=$(cat "$build/quillon-version.txt")
wheel=$tmp/dist/quillon-$version-py3-none-$platform.whl
[ -f "$wheel" ] || fail "expected $(basename "$wheel"), got: $(ls "$tmp/dist")"

"$venv_python" - "$wheel" "$tmp/unpacked" "$version" "$top/python/quillon" <<'EOF'
import pathlib, sys, zipfile
wheel, dest, version, source = sys.argv[1:]
with zipfile.ZipFile(wheel) as z:
    names = set(z.namelist())
    expected = {"quillon/" + n for n in (
        "__init__.py", "py.typed", "libquillon.so.1", "libyyjson.so.0", "libomp.so.5",
        "ggml-quillon-digits.bin", "LICENSE", "THIRD-PARTY-NOTICES.md", "libomp5.copyright",
        "media-formats.txt", "quillon-quantize")}
    # every module of the package, those of its subpackages too
    expected |= {"quillon/" + p.relative_to(source).as_posix() for p in pathlib.Path(source).rglob("*.py")}
    missing = expected - names
    assert not missing, "the wheel lacks %s" % sorted(missing)
    meta = z.read("quillon-%s.dist-info/WHEEL" % version).decode()
    for line in ("Root-Is-Purelib: false", "Tag: " + wheel.rsplit("/", 1)[1][len("quillon-%s-" % version):-len(".whl")]):
        assert line in meta.splitlines(), "WHEEL lacks %r:\n%s" % (line, meta)
    z.extractall(dest)
EOF
# shellcheck disable=SC2016 # the literal $ORIGIN, as the loader reads it
readelf -d "$tmp/unpacked/quillon/libquillon.so.1" | grep -q 'R.*PATH.*\[\$ORIGIN\]' ||
    fail "the bundled libquillon.so.1 does not look beside itself: $(readelf -d "$tmp/unpacked/quillon/libquillon.so.1" | grep PATH)"
for notice in LICENSE THIRD-PARTY-NOTICES.md; do
    cmp -s "$top/$notice" "$tmp/unpacked/quillon/$notice" || fail "the wheel's $notice differs from the tree's"
done

# --- installed, and used from elsewhere ---------------------------------------------
"$venv_python" -m pip install --quiet --no-index --no-deps "$wheel"
"$venv_python" -I - "$top/samples/en-90482.wav" "$site/quillon" <<'EOF'
import os, sys
import quillon
sample, package = sys.argv[1:]
assert os.path.dirname(os.path.realpath(quillon.__file__)) == os.path.realpath(package), quillon.__file__
with quillon.Model() as model:
    text = model.transcribe_file(sample)["text_full"]
assert text == " nine zero four eight two", repr(text)
# the process runs on the bundled libraries, not copies the system happens to have
with open("/proc/self/maps") as maps:
    loaded = {os.path.basename(p): os.path.dirname(p)
              for p in (line.split()[-1] for line in maps) if p.startswith("/")}
for name in ("libquillon.so.1", "libyyjson.so.0", "libomp.so.5"):
    assert name in loaded, "%s is not loaded" % name
    assert os.path.realpath(loaded[name]) == os.path.realpath(package), \
        "%s came from %s" % (name, loaded[name])
EOF
# the installed quillon-models finds no model in an empty cache, without the models extra
said=$(QUILLON_MODELS_DIR=$tmp/models "$tmp/venv/bin/quillon-models" path --no-download tiny 2>&1) &&
    fail "quillon-models path found a model in an empty cache: $said"
[ "$said" = "quillon-models: model tiny is not pulled: quillon-models pull tiny" ] ||
    fail "the installed quillon-models said: $said"
# and quantizes with the quillon-quantize of the wheel
found=$(env -u QUILLON_QUANTIZE "$venv_python" -I -c 'from quillon.models._quantize import find_tool; print(find_tool())')
[ "$found" = "$site/quillon/quillon-quantize" ] || fail "quillon.models finds $found, not the wheel's quillon-quantize"

# the bundled quantizer runs from where pip put it, on the OpenMP runtime beside it
rc=0
"$site/quillon/quillon-quantize" >/dev/null 2>"$tmp/quantize.err" || rc=$?
[ "$rc" -eq 2 ] && grep -q '^usage: quillon-quantize INPUT OUTPUT TYPE' "$tmp/quantize.err" ||
    fail "the installed quillon-quantize with no arguments: exit $rc, $(head -c 300 "$tmp/quantize.err")"
omp=$(ldd "$site/quillon/quillon-quantize" | awk '$1 == "libomp.so.5" { print $3 }')
[ "$(dirname "$(realpath "$omp")")" = "$(realpath "$site/quillon")" ] ||
    fail "the installed quillon-quantize finds libomp.so.5 at '$omp', not beside it"

# --- python/README.md's install commands, as written, another python3 first on PATH ---
# (pyenv's, say, whose pip cannot build with Debian's setuptools wheel)
commands=$(awk '/^## Installing/ { section = 1 } section && /^```sh$/ { block = 1; next }
                block && /^```$/ { exit } block' "$top/python/README.md" | grep -v '^sudo ' || true)
[ -n "$commands" ] || fail "python/README.md shows no install commands"
mkdir "$tmp/decoy" "$tmp/readme"
for name in python3 python; do
    printf '#!/bin/sh\necho "the %s first on PATH was run" >&2\nexit 97\n' "$name" >"$tmp/decoy/$name"
    chmod +x "$tmp/decoy/$name"
done
ln -s "$top/python" "$tmp/readme/python"
(cd "$tmp/readme" && PATH=$tmp/decoy:$PATH bash -euo pipefail -c "$commands") >"$tmp/readme.log" 2>&1 ||
    { cat "$tmp/readme.log" >&2; fail "python/README.md's install commands failed: $commands"; }
PATH=$tmp/decoy:$PATH "$tmp/readme/v/bin/python" -I - "$top/samples/en-90482.wav" <<'EOF'
import sys
import quillon
with quillon.Model() as model:
    text = model.transcribe_file(sys.argv[1])["text_full"]
assert text == " nine zero four eight two", repr(text)
EOF

# --- uninstalled ----------------------------------------------------------------------
"$venv_python" -m pip uninstall --quiet --yes quillon
site_after=$(listing)
[ "$site_before" = "$site_after" ] ||
    fail "uninstalling left site-packages changed: $(diff <(echo "$site_before") <(echo "$site_after") || true)"

leftovers=$(find "$top/python" -maxdepth 2 \( -name build -o -name dist -o -name '*.egg-info' \) -print)
[ -z "$leftovers" ] || fail "building left $leftovers in the source tree"
untracked_after=$(untracked)
[ "$untracked_before" = "$untracked_after" ] ||
    fail "building left untracked files: $(diff <(echo "$untracked_before") <(echo "$untracked_after") || true)"
echo "python_wheel_test: $(basename "$wheel") built, installed, used and removed"
