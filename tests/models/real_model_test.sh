#!/usr/bin/env bash
# whisper's tiny from the model hub, as a user meets it: pulled by name into an empty
# models cache (converted from openai's checkpoint, quantized by quillon-quantize), then
# a recording it has never heard, transcribed to its words through the library from
# Python, the tool and Node; offline, the pulled model needs no hub and a missing one
# fails at once. Where the hub cannot be reached the test is skipped (exit 77) saying
# why, and fails instead under CI=true, where it must be reachable.
# usage: real_model_test.sh VENV BUILD_DIR NODE
set -euo pipefail
venv=$(cd "${1:?usage: real_model_test.sh VENV BUILD_DIR NODE}" && pwd)
build=$(cd "${2:?usage: real_model_test.sh VENV BUILD_DIR NODE}" && pwd)
node=${3:-}
top=$(cd "$(dirname "$0")/../.." && pwd)
speech=$top/samples/speech/en-report.wav
expected="please send the report to my office before the meeting on friday"

fail() { printf 'real_model_test: %s\n' "$*" >&2; exit 1; }

# The hub, asked once with a bound on the wait (this machine's client would wait hours).
if ! reason=$(timeout 90 "$venv/bin/python" -c '
from huggingface_hub import HfApi
HfApi().model_info("openai/whisper-tiny", timeout=60)' 2>&1); then
    why="the model hub cannot be reached: $(printf '%s' "$reason" | tail -n 1)"
    [ "${CI:-}" = true ] && fail "$why (CI must reach it)"
    printf 'real_model_test: skipped: %s\n' "$why"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUILLON_MODELS_DIR=$work/models QUILLON_THREADS=${QUILLON_THREADS:-2}
export QUILLON_LIBRARY=$build/libquillon.so QUILLON_QUANTIZE=$build/bin/quillon-quantize
unset QUILLON_MODEL
# quillon-models as the hosts find it on PATH, running the package of this tree
mkdir "$work/bin"
printf '#!/bin/sh\nPYTHONPATH=%s exec %s -m quillon.models.cli "$@"\n' "$top/python" "$venv/bin/python" \
    >"$work/bin/quillon-models"
chmod +x "$work/bin/quillon-models"
export PATH=$work/bin:$PATH

# lower case, letters, digits and single spaces: the words, not their punctuation
words() { tr 'A-Z' 'a-z' | tr -c 'a-z0-9\n' ' ' | tr -s ' ' | sed 's/^ //; s/ $//'; }
check() {  # check WHAT TEXT
    [ "$(printf '%s\n' "$2" | words)" = "$expected" ] || fail "$1 heard \"$2\", not \"$expected\""
    printf 'real_model_test: %s: %s\n' "$1" "$2"
}

# Python pulls tiny on first use
text=$(PYTHONPATH=$top/python "$venv/bin/python" -c '
import sys, quillon
print(quillon.Model("tiny").transcribe_file(sys.argv[1])["text_full"])' "$speech") || fail "Python: Model(\"tiny\") failed"
check 'Python Model("tiny")' "$text"
grep -q '"repo": "openai/whisper-tiny"' "$QUILLON_MODELS_DIR/tiny.json" || fail "the manifest names no source: $(cat "$QUILLON_MODELS_DIR/tiny.json")"

# the tool by name, the quantized forms pulled (made from tiny) on first use
for name in tiny tiny-q8_0 tiny-q5_1; do
    text=$("$build/quillon" -f text -m "$name" "$speech") || fail "quillon -m $name failed"
    check "quillon -m $name" "$text"
done

# Node by name
if [ -n "$node" ] && [ -d "$top/node/node_modules" ]; then
    text=$(cd "$top/node" && "$node" -e '
const q = require("./index.js");
(async () => {
  await q.load("tiny");
  const r = await q.transcribeFile(process.argv[1], "en");
  console.log(r.text_full);
})().catch((e) => { console.error(e.message); process.exit(1); });' "$speech") || fail "Node: load(\"tiny\") failed"
    check "Node load(\"tiny\")" "$text"
fi

# offline: the pulled model needs no hub, a missing one fails at once naming the pull
text=$(HF_HUB_OFFLINE=1 HF_ENDPOINT=http://127.0.0.1:9 "$build/quillon" -f text -m tiny "$speech") ||
    fail "offline, quillon -m tiny failed"
check "offline quillon -m tiny" "$text"
if HF_HUB_OFFLINE=1 timeout 60 "$build/quillon" -m base "$speech" >"$work/out" 2>"$work/err"; then
    fail "offline, quillon -m base (never pulled) succeeded"
fi
grep -q 'quillon-models pull base' "$work/err" || fail "offline, a missing model does not name the pull: $(cat "$work/err")"
echo "real_model_test: ok"
