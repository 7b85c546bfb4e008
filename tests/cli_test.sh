#!/bin/sh
# Black-box checks of the quillon command-line tool.
# usage: sh tests/cli_test.sh PATH_TO_QUILLON_BINARY MODEL WAV

if [ $# -ne 3 ]; then
    echo "usage: sh $0 PATH_TO_QUILLON_BINARY MODEL WAV" >&2
    exit 2
fi
BIN=$1
MODEL=$2
WAV=$3

TMP=${TMPDIR:-/tmp}/quillon-cli-test.$$
mkdir -p "$TMP" || exit 2
trap 'rm -rf "$TMP"' EXIT
trap 'exit 1' INT TERM

# A test environment that already sets these would silently change what runs.
unset QUILLON_CLI_DOCUMENT QUILLON_MODEL

TIME_RE='[0-9]{2}:[0-9]{2}:[0-9]{2}'

# name | arguments | environment (NAME=VALUE or -) | exit code | stream | check | wanted
#   line:N  line N equals wanted      re:N  line N matches the ERE wanted
#   hasline some line equals wanted   lines line count equals wanted   -  exit code only
# @MODEL@ and @WAV@ in arguments, and @MODEL@ ending the environment, stand for the
# paths given on the command line.
cases() {
cat <<'TABLE'
version|--version|-|0|out|line:1|quillon 1.0.0
help to stdout|--help|-|0|out|re:1|^usage: quillon
bad option|--bogus @WAV@|-|2|err|re:1|^quillon: unknown option: --bogus$
option without value|@WAV@ --format|-|2|err|hasline|quillon: option needs a value: --format
unknown format|--format xml @WAV@|-|2|err|hasline|quillon: unknown format: xml
no input file|--model @MODEL@|-|2|err|hasline|quillon: no input file
two input files|@WAV@ @WAV@|-|2|-|-|
missing wav|--model @MODEL@ /nonexistent/none.wav|-|1|err|hasline|quillon: cannot open file: /nonexistent/none.wav
missing model|--model /nonexistent/none.bin @WAV@|-|1|err|hasline|quillon: failed to load whisper model: /nonexistent/none.bin
model from QUILLON_MODEL|@WAV@|QUILLON_MODEL=/nonexistent/env.bin|1|err|hasline|quillon: failed to load whisper model: /nonexistent/env.bin
json is one document line|--model @MODEL@ @WAV@|-|0|out|lines|1
json starts with language|--model @MODEL@ --format json @WAV@|-|0|out|re:1|^\{"language":".*"segments":\[\{"t0_ms":[0-9]+,"t1_ms":[0-9]+,"text":
text has no leading space|--model @MODEL@ --format text @WAV@|-|0|out|re:1|^[^[:space:]]
srt numbers cues from 1|--model @MODEL@ --format=srt @WAV@|-|0|out|line:1|1
srt cue timing|--model @MODEL@ --format srt @WAV@|-|0|out|re:2|^@T@,[0-9]{3} --> @T@,[0-9]{3}$
vtt header|--model @MODEL@ --language auto --format vtt @WAV@|-|0|out|line:1|WEBVTT
vtt cue timing|--model @MODEL@ --format vtt @WAV@|-|0|out|re:3|^@T@\.[0-9]{3} --> @T@\.[0-9]{3}$
doc: srt times 0 and 250|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":" a","segments":[{"t0_ms":0,"t1_ms":250,"text":" a "},{"t0_ms":360000,"t1_ms":5999999,"text":"b"}]}|0|out|line:2|00:00:00,000 --> 00:00:02,500
doc: srt times 360000 and 5999999|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":" a","segments":[{"t0_ms":0,"t1_ms":250,"text":" a "},{"t0_ms":360000,"t1_ms":5999999,"text":"b"}]}|0|out|line:6|01:00:00,000 --> 16:39:59,990
doc: srt second cue number|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":" a","segments":[{"t0_ms":0,"t1_ms":250,"text":" a "},{"t0_ms":360000,"t1_ms":5999999,"text":"b"}]}|0|out|line:5|2
doc: srt whole layout|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":" a","segments":[{"t0_ms":0,"t1_ms":250,"text":" a "},{"t0_ms":360000,"t1_ms":5999999,"text":"b"}]}|0|out|lines|8
doc: vtt uses a dot|--format vtt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":" a","segments":[{"t0_ms":360000,"t1_ms":5999999,"text":" a"}]}|0|out|line:3|01:00:00.000 --> 16:39:59.990
doc: vtt with no cues is header and blank line|--format vtt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":" a","segments":[]}|0|out|lines|2
doc: escaped newline splits the cue|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"x","segments":[{"t0_ms":0,"t1_ms":1,"text":" one\ntwo\t"}]}|0|out|line:4|two
doc: quote, e-acute and surrogate pair|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"x","segments":[{"t0_ms":0,"t1_ms":1,"text":"\"q\" \u00e9 \ud83d\ude00 \/"}]}|0|out|line:3|"q" é 😀 /
doc: text trims only leading space|--format text|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"  hi \u00E9 ","segments":[]}|0|out|line:1|hi é 
doc: json printed verbatim|--format json|QUILLON_CLI_DOCUMENT={"language":"en", "text_full":"x","segments":[]}|0|out|line:1|{"language":"en", "text_full":"x","segments":[]}
doc: no segments, no srt output|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"","segments":[]}|0|out|lines|0
doc: error document|--format json|QUILLON_CLI_DOCUMENT={"error":"boom \u00e9"}|1|err|line:1|quillon: boom é
doc: error document, no stdout|--format srt|QUILLON_CLI_DOCUMENT={"error":"boom"}|1|out|lines|0
doc: truncated|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","segm|1|err|re:1|^quillon: malformed result document: 
doc: empty|--format text|QUILLON_CLI_DOCUMENT=|1|err|re:1|^quillon: malformed result document: 
doc: trailing garbage|--format json|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"","segments":[]}x|1|err|re:1|^quillon: malformed result document: 
doc: lone high surrogate|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"","segments":[{"t0_ms":0,"t1_ms":1,"text":"\ud83d"}]}|1|err|re:1|^quillon: malformed result document: 
doc: lone low surrogate|--format text|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"\ude00","segments":[]}|1|err|re:1|^quillon: malformed result document: 
doc: bad hex escape|--format text|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"\u00g0","segments":[]}|1|err|re:1|^quillon: malformed result document: 
doc: time is a string|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"","segments":[{"t0_ms":"0","t1_ms":1,"text":""}]}|1|err|re:1|^quillon: malformed result document: 
doc: negative time|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"","segments":[{"t0_ms":-1,"t1_ms":1,"text":""}]}|1|err|re:1|^quillon: malformed result document: 
doc: fractional time|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"","segments":[{"t0_ms":1.5,"t1_ms":2,"text":""}]}|1|err|re:1|^quillon: malformed result document: 
doc: time overflows|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"","segments":[{"t0_ms":99999999999999999999,"t1_ms":1,"text":""}]}|1|err|re:1|^quillon: malformed result document: 
doc: deep nesting|--format json|QUILLON_CLI_DOCUMENT=[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]|1|err|re:1|^quillon: malformed result document: 
doc: segments not an array|--format srt|QUILLON_CLI_DOCUMENT={"language":"en","text_full":"","segments":{}}|1|err|re:1|^quillon: malformed result document: 
TABLE
}

pass=0
fail=0
set -f
while IFS='|' read -r name args envset want_rc stream check want; do
    set --
    for w in $args; do
        case $w in
            @MODEL@) w=$MODEL ;;
            @WAV@) w=$WAV ;;
        esac
        set -- "$@" "$w"
    done
    case $envset in
        -) envset= ;;
        *=@MODEL@) envset=${envset%@MODEL@}$MODEL ;;
    esac
    if [ -n "$envset" ]; then
        env "$envset" "$BIN" "$@" >"$TMP/out" 2>"$TMP/err"
    else
        "$BIN" "$@" >"$TMP/out" 2>"$TMP/err"
    fi
    rc=$?
    file=$TMP/$stream
    why=
    if [ "$rc" != "$want_rc" ]; then
        why="exit code $rc, wanted $want_rc"
    else
        case $check in
            -) ;;
            line:*)
                got=$(sed -n "${check#line:}p" "$file")
                [ "$got" = "$want" ] || why="line ${check#line:} is '$got', wanted '$want'" ;;
            re:*)
                pat=$(printf '%s' "$want" | sed "s/@T@/$TIME_RE/g")
                got=$(sed -n "${check#re:}p" "$file")
                printf '%s\n' "$got" | grep -Eq -- "$pat" ||
                    why="line ${check#re:} is '$got', wanted /$pat/" ;;
            hasline)
                grep -Fxq -- "$want" "$file" || why="no line '$want' in std$stream" ;;
            lines)
                got=$(wc -l <"$file" | tr -d ' ')
                [ "$got" = "$want" ] || why="$got lines, wanted $want" ;;
            *) why="bad check '$check' in the table" ;;
        esac
    fi
    if [ -z "$why" ]; then
        pass=$((pass + 1))
        echo "ok   $name"
    else
        fail=$((fail + 1))
        echo "FAIL $name: $why"
    fi
done <<CASES
$(cases)
CASES

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
