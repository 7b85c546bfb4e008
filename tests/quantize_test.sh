#!/bin/sh
# quillon-quantize as quillon-models and a user run it: small models that make_model writes
# (64 wide, which takes only the 32-value types, and 256 wide, which takes all ten), each
# type loaded by the tool through the library's model check and whisper.cpp's loader; the
# same bytes as make_model's own quantised files and at any thread count; and every
# refusal with its message, its exit status and nothing left in the output's folder.
# usage: sh tests/quantize_test.sh QUANTIZE MAKE_MODEL QUILLON SAMPLES_DIR TEST_MODEL
#   TEST_MODEL is the build's f16 test model, quantised twice to the same bytes.

if [ $# -ne 5 ]; then
    echo "usage: sh $0 QUANTIZE MAKE_MODEL QUILLON SAMPLES_DIR TEST_MODEL" >&2
    exit 2
fi
Q=$1 MAKE=$2 TOOL=$3 SAMPLES=$4 TEST_MODEL=$5

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
trap 'exit 1' INT TERM
OUT=$T/out
mkdir "$OUT"

pass=0 fail=0
ok() { pass=$((pass + 1)); echo "ok   $1"; }
bad() { fail=$((fail + 1)); echo "FAIL $1: $2"; }
# nothing in the output's folder: no output, no temporary file
empty_out() { [ -z "$(ls -A "$OUT")" ]; }

# a 3 s window instead of whisper's 30, and 32 text positions instead of 448: the types that
# blur make_model's hand-laid paths (q4_1, q2_k) decode noise to the end of the context
small="--n-audio-ctx 150 --n-text-ctx 32"
# shellcheck disable=SC2086
"$MAKE" $small "$T/w64.bin" &&
    "$MAKE" $small --state 256 --heads 4 "$T/w256.bin" &&
    "$MAKE" $small --state 256 --heads 4 --ftype 0 "$T/w256-f32.bin" &&
    "$MAKE" $small --state 384 --heads 6 "$T/w384.bin" || { echo "make_model failed"; exit 1; }

# --- every type from f16, loaded: the header's type (whisper.cpp logs it without the
# quantisation version, which it logs apart) and a transcription ---------------------
# type | file type | the widths that take it
types() {
cat <<'TABLE'
q4_0 2 64 256
q4_1 3 64 256
q5_0 8 64 256
q5_1 9 64 256
q8_0 7 64 256
q2_k 10 256
q3_k 11 256
q4_k 12 256
q5_k 13 256
q6_k 14 256
TABLE
}
types >"$T/types"
while read -r type ftype widths; do
    for w in $widths; do
        name="f16 ${w} wide to $type"
        if ! "$Q" "$T/w$w.bin" "$OUT/m.bin" "$type" 2>"$T/err" || [ -s "$T/err" ]; then
            bad "$name" "$(cat "$T/err")"
            continue
        fi
        "$TOOL" -v -t 2 -f json -m "$OUT/m.bin" "$SAMPLES/en-371.wav" >"$T/doc" 2>"$T/log"
        rc=$?
        if [ $rc -eq 0 ] && grep -q "ftype *= $ftype\$" "$T/log" && grep -q "qntvr *= 2\$" "$T/log" &&
            grep -q '"segments"' "$T/doc"; then ok "$name"
        else bad "$name" "exit $rc, $(grep -E 'ftype|qntvr|error|failed' "$T/log" | head -5)"; fi
        rm -f "$OUT/m.bin"
    done
done <"$T/types"

# --- from f32: make_model's own quantised file of the same seed, byte for byte but for
# the header's file type (make_model writes it without the quantisation version) --------
while read -r type ftype widths; do
    case $widths in *256*) ;; *) continue ;; esac
    name="f32 to $type is make_model's $type"
    # shellcheck disable=SC2086
    "$MAKE" $small --state 256 --heads 4 --ftype "$type" "$T/made.bin" &&
        "$Q" "$T/w256-f32.bin" "$OUT/m.bin" "$type" 2>"$T/err"
    differs=$(cmp -l "$T/made.bin" "$OUT/m.bin" 2>&1 | awk '$1 < 45 || $1 > 48')
    if [ -f "$OUT/m.bin" ] && [ -z "$differs" ]; then ok "$name"
    else bad "$name" "$(cat "$T/err") $(echo "$differs" | head -3)"; fi
    rm -f "$OUT/m.bin" "$T/made.bin"
done <"$T/types"

# --- the same bytes twice, on one thread and on three -------------------------------
for case in "$TEST_MODEL q8_0" "$T/w256.bin q5_k"; do
    set -- $case
    "$Q" "$1" "$T/a.bin" "$2" --threads 1 && "$Q" --threads 3 "$1" "$T/b.bin" "$2"
    if cmp -s "$T/a.bin" "$T/b.bin"; then ok "$(basename "$1") to $2 twice: the same bytes"
    else bad "$(basename "$1") to $2 twice" "the files differ"; fi
    rm -f "$T/a.bin" "$T/b.bin"
done

# --- refusals: the message whole, exit 1 (2 for usage), nothing left behind ----------
"$Q" "$T/w64.bin" "$T/quantized.bin" q8_0
head -c 20 "$T/w64.bin" >"$T/cut-header.bin"
head -c 1000 "$T/w64.bin" >"$T/cut-filters.bin"
head -c 100000 "$T/w64.bin" >"$T/cut-vocabulary.bin"
size=$(wc -c <"$T/w64.bin")
head -c $((size - 100)) "$T/w64.bin" >"$T/cut-tensor.bin"
: >"$T/empty.bin"
printf 'GGUF\003\000\000\000' >"$T/model.gguf"
cp "$T/w64.bin" "$T/no-heads.bin"
printf '\000\000\000\000' | dd of="$T/no-heads.bin" bs=1 seek=16 conv=notrunc 2>/dev/null
: >"$T/plain-file"
# the tensor the cut one ends in: the last record's name, as the file lists it
last=$(strings -n 8 "$T/w64.bin" | grep -E '^(encoder|decoder)\.' | tail -n 1)
w=$T/w64.bin
o=$OUT/m.bin
# name | arguments, split at spaces | exit | standard error's first line
refusals() {
cat <<TABLE
missing input|$T/nothing.bin $o q8_0|1|quillon-quantize: cannot read $T/nothing.bin: No such file or directory
input a folder|$T $o q8_0|1|quillon-quantize: $T is not a regular file
empty input|$T/empty.bin $o q8_0|1|quillon-quantize: $T/empty.bin is not a whisper.cpp model: it is empty
not a model|$SAMPLES/en-371.wav $o q8_0|1|quillon-quantize: $SAMPLES/en-371.wav is not a whisper.cpp model: it does not begin with ggml's magic number
a GGUF file|$T/model.gguf $o q8_0|1|quillon-quantize: $T/model.gguf is a GGUF file, not a whisper.cpp model
zero heads|$T/no-heads.bin $o q8_0|1|quillon-quantize: $T/no-heads.bin is not a whisper.cpp model: its header gives n_audio_head = 0
cut in the header|$T/cut-header.bin $o q8_0|1|quillon-quantize: $T/cut-header.bin is cut short: it ends inside its header
cut in the filter bank|$T/cut-filters.bin $o q8_0|1|quillon-quantize: $T/cut-filters.bin is cut short: it ends inside its mel filter bank
cut in the vocabulary|$T/cut-vocabulary.bin $o q8_0|1|quillon-quantize: $T/cut-vocabulary.bin is cut short: it ends inside its vocabulary
cut in a tensor|$T/cut-tensor.bin $o q8_0|1|quillon-quantize: $T/cut-tensor.bin is cut short: it ends inside its tensor $last
already quantized|$T/quantized.bin $o q4_0|1|quillon-quantize: $T/quantized.bin is already quantized (q8_0); quantize the f16 or f32 model it was made from
unknown type|$w $o q3_0|1|quillon-quantize: unknown type q3_0; the types are q4_0 q4_1 q5_0 q5_1 q8_0 q2_k q3_k q4_k q5_k q6_k
k-quant 64 wide|$w $o q4_k|1|quillon-quantize: q4_k stores rows in blocks of 256 values, and this model's rows are 64 wide: of the types here it takes q4_0, q4_1, q5_0, q5_1, q8_0
k-quant tiny-wide|$T/w384.bin $o q2_k|1|quillon-quantize: q2_k stores rows in blocks of 256 values, and this model's rows are 384 wide: of the types here it takes q4_0, q4_1, q5_0, q5_1, q8_0
output's folder missing|$w $OUT/nowhere/m.bin q8_0|1|quillon-quantize: cannot write in $OUT/nowhere: No such file or directory
output's folder a file|$w $T/plain-file/m.bin q8_0|1|quillon-quantize: cannot write in $T/plain-file: Not a directory
output a folder|$w $OUT q8_0|1|quillon-quantize: $OUT is a folder; give the output file's path
no arguments||2|quillon-quantize: INPUT, OUTPUT and TYPE are needed
no type|$w $o|2|quillon-quantize: INPUT, OUTPUT and TYPE are needed
four operands|$w $o q8_0 extra|2|quillon-quantize: too many arguments
no thread count|$w $o q8_0 --threads|2|quillon-quantize: --threads needs a value
zero threads|$w $o q8_0 --threads 0|2|quillon-quantize: --threads takes a count from 1 to 1024, not 0
unknown option|$w $o q8_0 --fast|2|quillon-quantize: unknown option --fast
TABLE
}
refusals >"$T/refusals"
while IFS='|' read -r name args want_rc want_err; do
    # shellcheck disable=SC2086
    "$Q" $args 2>"$T/err" >"$T/stdout"
    rc=$?
    got=$(head -n 1 "$T/err")
    if [ $rc -eq "$want_rc" ] && [ "$got" = "$want_err" ] && [ ! -s "$T/stdout" ] && empty_out; then ok "$name"
    else bad "$name" "exit $rc, '$got', left: $(ls -A "$OUT")"; fi
    rm -rf "${OUT:?}"/* "$OUT"/.[!.]*
done <"$T/refusals"

# a refusal leaves a file already at the output as it was
cp "$w" "$OUT/kept.bin"
"$Q" "$T/quantized.bin" "$OUT/kept.bin" q8_0 2>/dev/null
if cmp -s "$w" "$OUT/kept.bin" && [ "$(ls -A "$OUT")" = kept.bin ]; then ok "a refusal leaves the old output"
else bad "a refusal leaves the old output" "$(ls -A "$OUT")"; fi
rm -f "$OUT/kept.bin"

# interrupted while it writes: SIGTERM once the temporary file is there (q4_k on one
# thread takes the better part of a second here), and the folder is empty after
"$Q" "$T/w256.bin" "$OUT/m.bin" q4_k --threads 1 &
pid=$!
for _ in $(seq 500); do
    ls -A "$OUT" | grep -q '^\.m\.bin\.part-' && break
    sleep 0.01
done
kill -TERM $pid 2>/dev/null
wait $pid
rc=$?
if [ $rc -eq 143 ] && empty_out; then ok "SIGTERM while writing leaves nothing"
else bad "SIGTERM while writing leaves nothing" "exit $rc, left: $(ls -A "$OUT")"; fi
rm -rf "${OUT:?}"/* "$OUT"/.[!.]*

# --help on standard output, exit 0
if "$Q" --help 2>/dev/null | grep -q '^usage: quillon-quantize INPUT OUTPUT TYPE'; then ok "--help"
else bad "--help" "no usage on standard output"; fi

echo "$pass passed, $fail failed"
[ $fail -eq 0 ]
