#!/bin/sh
# The quillon tool as a user runs it: real media made here by Debian's ffmpeg from the
# committed digit recordings, several files in one run, output files, failures among good
# files, what reaches standard error, and the usage errors.
# usage: sh tests/cli_test.sh QUILLON MODEL SAMPLES_DIR TEST_MODEL VERSION
#   MODEL is the shipped digits model; TEST_MODEL a generated one, from which a model that
#   passes the library's checks but that whisper.cpp refuses is made. VERSION is the
#   project's, which --version must print.

if [ $# -ne 5 ]; then
    echo "usage: sh $0 QUILLON MODEL SAMPLES_DIR TEST_MODEL VERSION" >&2
    exit 2
fi
BIN=$1 MODEL=$2 SAMPLES=$3 VERSION=$5
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed (scripts/setup.sh installs it)"; exit 1; }

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
trap 'exit 1' INT TERM
export QUILLON_MODEL="$MODEL"
# one tensor renamed: whisper.cpp logs the model's shape, then "unknown tensor"
BROKEN=$T/unknown-tensor.bin
LC_ALL=C sed 's/encoder\.conv1\.weight/encoder.convX.weight/' "$4" >"$BROKEN"

pass=0 fail=0
ok() { pass=$((pass + 1)); echo "ok   $1"; }
bad() { fail=$((fail + 1)); echo "FAIL $1: $2"; }

# --- media: name | source recording | ffmpeg output options | expected text ----------
# (the 8 kHz rows are telephone audio: only 300-3400 Hz, some of it as mu-law)
media() {
cat <<'TABLE'
en-90482.mp3|en-90482.wav|-c:a libmp3lame -b:a 64k|nine zero four eight two
de-4096.m4a|de-4096.wav|-c:a aac -b:a 96k|vier null neun sechs
zh-2580.flac|zh-2580.wav|-c:a flac|二五八零
en-371.ogg|en-371.wav|-c:a libvorbis -q:a 4|three seven one
de-5813.opus|de-5813.wav|-c:a libopus -b:a 48k|fünf acht eins drei
zh-761.mp4|zh-761.wav|-c:a aac -b:a 96k -c:v mpeg4 -shortest|七六一
en-90482-44k-stereo.wav|en-90482.wav|-ar 44100 -ac 2 -c:a pcm_s16le|nine zero four eight two
zh-2580-8k.wav|zh-2580.wav|-ar 8000 -c:a pcm_s16le|二五八零
en-371-8k-mulaw.wav|en-371.wav|-af highpass=f=300,lowpass=f=3400 -ar 8000 -c:a pcm_mulaw|three seven one
de-4096-8k-mulaw.wav|de-4096.wav|-af highpass=f=300,lowpass=f=3400 -ar 8000 -c:a pcm_mulaw|vier null neun sechs
zh-761-8k.wav|zh-761.wav|-af highpass=f=300,lowpass=f=3400 -ar 8000 -c:a pcm_s16le|七六一
de-5813-float.wav|de-5813.wav|-c:a pcm_f32le|fünf acht eins drei
TABLE
}
media >"$T/media"
while IFS='|' read -r name src opts want; do
    video=
    case $name in *.mp4) video="-f lavfi -i color=c=black:s=64x48:r=5" ;; esac
    # shellcheck disable=SC2086
    if ! ffmpeg -nostdin -loglevel error -i "$SAMPLES/$src" $video $opts -y "$T/$name"; then
        bad "$name" "ffmpeg could not make it"
        continue
    fi
    got=$("$BIN" -f text -t 2 "$T/$name" 2>"$T/err")
    rc=$?
    if [ $rc -eq 0 ] && [ "$got" = "$want" ] && [ ! -s "$T/err" ]; then ok "$name"
    else bad "$name" "exit $rc, text '$got', stderr '$(head -c 300 "$T/err")'"; fi
done <"$T/media"

# WAV piped out of ffmpeg (sizes unknown), and any media on standard input
got=$(ffmpeg -nostdin -loglevel error -i "$SAMPLES/en-371.wav" -f wav - | "$BIN" -f text -t 2 - 2>"$T/err")
[ "$got" = "three seven one" ] && ok "piped WAV on stdin" || bad "piped WAV on stdin" "'$got' $(cat "$T/err")"
got=$("$BIN" -f text -t 2 - <"$T/en-90482.mp3" 2>"$T/err")
[ "$got" = "nine zero four eight two" ] && ok "MP3 on stdin" || bad "MP3 on stdin" "'$got' $(cat "$T/err")"
got=$("$BIN" -f text -t 2 - <"$T/zh-761.mp4" 2>"$T/err")
[ "$got" = "七六一" ] && ok "MP4 on stdin (index at the end)" || bad "MP4 on stdin" "'$got' $(cat "$T/err")"
got=$(cat "$T/zh-761.mp4" | "$BIN" -f text -t 2 - 2>"$T/err")
[ "$got" = "七六一" ] && ok "MP4 piped (index at the end)" || bad "MP4 piped" "'$got' $(cat "$T/err")"

# Standard input is decoded as it comes, under the same limit as a file: an endless
# stream stops at the limit, and endless zeros at FFmpeg's look at the first of them.
# name | the command whose output is standard input | the tool's arguments | stderr, whole
stdin_streams() {
cat <<'TABLE'
endless WAV past the limit|ffmpeg -nostdin -loglevel quiet -f lavfi -i anullsrc=r=16000:cl=mono -f wav -|--max-audio-seconds 2|quillon: -: longer than the limit of 2 s of audio
endless zeros|cat /dev/zero||quillon: -: Invalid data found when processing input
TABLE
}
stdin_streams >"$T/stdin-streams"
while IFS='|' read -r name source args want; do
    # shellcheck disable=SC2086
    sh -c "$source" 2>/dev/null </dev/null | timeout 60 "$BIN" -t 2 $args - >"$T/out" 2>"$T/err"
    rc=$?
    if [ $rc -eq 1 ] && [ "$(cat "$T/err")" = "$want" ] && [ ! -s "$T/out" ]; then ok "stdin as a stream: $name"
    else bad "stdin as a stream: $name" "exit $rc, stderr '$(head -c 300 "$T/err")'"; fi
done <"$T/stdin-streams"

# The same samples give the same document, read by the library or decoded by FFmpeg
"$BIN" -t 2 "$SAMPLES/de-5813.wav" >"$T/by-library.json" 2>/dev/null
"$BIN" -t 2 - <"$SAMPLES/de-5813.wav" >"$T/by-ffmpeg.json" 2>/dev/null
ffmpeg -nostdin -loglevel error -i "$SAMPLES/de-5813.wav" -c:a flac -y "$T/de-5813.flac"
"$BIN" -t 2 "$T/de-5813.flac" >"$T/by-flac.json" 2>/dev/null
if [ -s "$T/by-library.json" ] && cmp -s "$T/by-library.json" "$T/by-ffmpeg.json" &&
   cmp -s "$T/by-library.json" "$T/by-flac.json"; then ok "same samples, same document either way"
else bad "same samples, same document either way" "$(cat "$T/by-library.json" "$T/by-ffmpeg.json" "$T/by-flac.json")"; fi

# A WAV that FFmpeg reads but the library's strict reader refuses is decoded instead:
# name | what is done to the recording's header or data chunk
wav_refusals() {
cat <<'TABLE'
data chunk cut short|cut
data chunk of size 0, as a stream writes it|zero
RF64|rf64
TABLE
}
wav_refusals >"$T/wav-refusals"
while IFS='|' read -r name how; do
    src=$SAMPLES/en-371.wav out=$T/refused-$how.wav
    case $how in
        cut) head -c $(($(wc -c <"$src") - 2000)) "$src" >"$out" ;;
        zero) python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); i = d.index(b"data") + 4
open(sys.argv[2], "wb").write(d[:i] + bytes(4) + d[i + 4:])' "$src" "$out" ;;
        rf64) ffmpeg -nostdin -loglevel error -i "$src" -rf64 always -y "$out" ;;
    esac
    got=$("$BIN" -f text -t 2 "$out" 2>"$T/err")
    rc=$?
    if [ $rc -eq 0 ] && [ "$got" = "three seven one" ] && [ ! -s "$T/err" ]; then ok "refused WAV, decoded: $name"
    else bad "refused WAV, decoded: $name" "exit $rc, text '$got', stderr '$(head -c 300 "$T/err")'"; fi
done <"$T/wav-refusals"

# Any other failure of the library is its own message, with whisper.cpp's lines about it,
# and no second try on FFmpeg's samples: that try would fail again (an unknown language),
# or once whisper_full failed and took the model with it, say "no model loaded". One line
# of whisper.cpp's per call shows how many calls there were.
# name | model | language | the message's start | whisper.cpp's line of each call
library_failures() {
cat <<'TABLE'
unknown language|@MODEL@|xx|unknown language code: xx (use "auto" or e.g. "en","zh")|whisper_lang_id: unknown language 'xx'
failure inside whisper_full|@NO_SPACE@|auto|whisper_full threw an exception: |auto-detected language:
TABLE
}
library_failures >"$T/library-failures"
NO_SPACE=$(dirname "$4")/no-space.bin  # the fixture models are made beside the test model
while IFS='|' read -r name model lang want line; do
    case $model in @MODEL@) model=$MODEL ;; @NO_SPACE@) model=$NO_SPACE ;; esac
    wav=$SAMPLES/en-371.wav
    "$BIN" -t 2 -m "$model" -l "$lang" "$wav" >"$T/out" 2>"$T/err"
    rc=$?
    "$BIN" -t 2 -v -m "$model" -l "$lang" "$wav" >/dev/null 2>"$T/err-v"
    if [ $rc -eq 1 ] && [ ! -s "$T/out" ] &&
       sed -n 1p "$T/err" | grep -Fq -- "quillon: $wav: $want" &&
       [ "$(grep -c '^quillon: ' "$T/err")" -eq 1 ] &&
       [ "$(grep -Fc -- "$line" "$T/err")" -eq 1 ] && [ "$(grep -Fc -- "$line" "$T/err-v")" -eq 1 ]
    then ok "library failure, said once: $name"
    else bad "library failure, said once: $name" "exit $rc: $(head -c 400 "$T/err"); with -v $(grep -Fc -- "$line" "$T/err-v") calls"; fi
done <"$T/library-failures"

# --- several files, one model load ---------------------------------------------------
"$BIN" -t 2 "$SAMPLES/en-371.wav" "$T/de-4096.m4a" >"$T/lines.json" 2>"$T/err"
rc=$?
n=$(wc -l <"$T/lines.json")
if [ $rc -eq 0 ] && [ "$n" -eq 2 ] &&
   sed -n 1p "$T/lines.json" | grep -q "^{\"file\":\"$SAMPLES/en-371.wav\",\"language\":\"english\",\"text_full\":\" three seven one\",\"segments\":\[" &&
   sed -n 2p "$T/lines.json" | grep -q "^{\"file\":\"$T/de-4096.m4a\",\"language\":\"german\",\"text_full\":\" vier null neun sechs\""
then ok "several files: one JSON line each, naming the file"
else bad "several files: one JSON line each" "exit $rc: $(cat "$T/lines.json" "$T/err")"; fi

got=$("$BIN" -t 2 -f text "$SAMPLES/zh-2580.wav" "$SAMPLES/en-90482.wav" 2>/dev/null)
want="$SAMPLES/zh-2580.wav: 二五八零
$SAMPLES/en-90482.wav: nine zero four eight two"
[ "$got" = "$want" ] && ok "several files as text: FILE: TEXT" || bad "several files as text" "'$got'"

# names with a line feed, a tab or a backslash stay on one line each, written as C writes them
mkdir "$T/odd"
cp "$SAMPLES/en-371.wav" "$T/odd/two
lines.wav"
cp "$SAMPLES/zh-761.wav" "$T/odd/tab	and\\back.wav"
got=$("$BIN" -t 2 -f text "$T/odd/two
lines.wav" "$T/odd/tab	and\\back.wav" 2>/dev/null)
want="$T/odd/two\\nlines.wav: three seven one
$T/odd/tab\\tand\\\\back.wav: 七六一"
[ "$got" = "$want" ] && ok "several files as text: names escaped" || bad "several files as text: names escaped" "'$got'"

# names holding terminal escapes (one sets the window's title, one clears the screen) reach
# standard error as standard output writes them, inside a reason too
esc=$(printf '\033') bel=$(printf '\007')
title="$T/odd/title$esc]0;owned$bel.wav" clear="$T/odd/clear$esc[2J$esc[H.txt"
printf 'not audio\n' >"$clear"
"$BIN" -t 2 -f text -o "$T/odd/out$esc[2J" "$title" "$clear" "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
rc=$?
if [ $rc -eq 1 ] && ! grep -q "[$esc$bel]" "$T/err" &&
   grep -Fqx "quillon: $T/odd/title\\x1b]0;owned\\x07.wav: No such file or directory" "$T/err" &&
   grep -Fq "quillon: $T/odd/clear\\x1b[2J\\x1b[H.txt: " "$T/err" &&
   [ "$(cat "$T/odd/out$esc[2J/en-371.txt")" = "three seven one" ]
then ok "names with terminal escapes are escaped on stderr"
else bad "names with terminal escapes are escaped on stderr" "exit $rc: $(od -c "$T/err" | head -20)"; fi
touch "$T/odd/file$esc[2J"
"$BIN" -t 2 -m "$T/none.bin" -o "$T/odd/file$esc[2J/x" "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
[ "$(cat "$T/err")" = "quillon: $T/odd/file\\x1b[2J/x: $T/odd/file\\x1b[2J is not a directory" ] &&
    ok "a name with escapes inside a reason is escaped" || bad "a name with escapes inside a reason" "$(od -c "$T/err" | head)"

# a missing file among good ones: the others are still done, and the run fails
"$BIN" -t 2 "$SAMPLES/en-371.wav" "$T/none.mp3" "$SAMPLES/zh-761.wav" >"$T/out" 2>"$T/err"
rc=$?
if [ $rc -eq 1 ] && [ "$(wc -l <"$T/out")" -eq 3 ] &&
   grep -q "^{\"file\":\"$T/none.mp3\",\"error\":\"No such file or directory\"}$" "$T/out" &&
   grep -q '"text_full":"七六一"' "$T/out" &&
   grep -qx "quillon: $T/none.mp3: No such file or directory" "$T/err"
then ok "missing file among good ones"
else bad "missing file among good ones" "exit $rc: $(cat "$T/out" "$T/err")"; fi

# files that are not media
printf 'not audio at all\n' >"$T/notes.txt"
ffmpeg -nostdin -loglevel error -f lavfi -i color=c=black:s=64x48:r=5 -t 1 -c:v mpeg4 -y "$T/silent-film.mp4"
"$BIN" -t 2 -f text "$T/notes.txt" "$T/silent-film.mp4" "$T" "$SAMPLES/en-371.wav" >"$T/out" 2>"$T/err"
rc=$?
if [ $rc -eq 1 ] && [ "$(cat "$T/out")" = "$SAMPLES/en-371.wav: three seven one" ] &&
   grep -q "^quillon: $T/notes.txt: ." "$T/err" &&
   grep -qx "quillon: $T/silent-film.mp4: no audio stream" "$T/err" &&
   grep -qx "quillon: $T: is a directory" "$T/err" && ! grep -q whisper_ "$T/err"
then ok "undecodable files are named with the reason, the rest are done"
else bad "undecodable files" "exit $rc: $(cat "$T/out" "$T/err")"; fi

# --- refusals and limits: files that name others, rates too low for speech, samples out --
# of range, --max-audio-seconds. Each refused file fails alone, at once, with its reason;
# the others are still done. A file is decoded from its own bytes only: an upload saved as
# x.wav that is a playlist or a list of files naming another recording (beside it, above
# it) is refused, by what it is, rather than transcribed as that recording.
# A 31 KB WAV whose header says 1 Hz is 8.75 hours at 16 kHz. en-371.wav is 1.69 s,
# en-90482.wav 1.97 s.
python3 -c 'import math, struct, sys
n = 31500; d = bytes(128 + int(100 * math.sin(i * 0.3)) for i in range(n))
f = struct.pack("<HHIIHH", 1, 1, 1, 1, 1, 8)
b = b"WAVE" + b"fmt " + struct.pack("<I", len(f)) + f + b"data" + struct.pack("<I", n) + d
open(sys.argv[1], "wb").write(b"RIFF" + struct.pack("<I", len(b)) + b)' "$T/one-hz.wav"
ffmpeg -nostdin -loglevel error -i "$SAMPLES/en-371.wav" -ar 3999 -c:a pcm_s16le -y "$T/en-371-3999.wav"
ffmpeg -nostdin -loglevel error -i "$SAMPLES/en-371.wav" -ar 4000 -c:a pcm_s16le -y "$T/en-371-4000.wav"
# a stream that changes its rate midway: two FLAC streams end to end, 16 kHz then 1 kHz
# (the second's frames carry their own rate; its stream header reads as damage)
ffmpeg -nostdin -loglevel error -i "$SAMPLES/en-371.wav" -c:a flac -y "$T/first.flac"
ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=100:r=1000:d=2 -c:a flac -y "$T/second.flac"
cat "$T/first.flac" "$T/second.flac" >"$T/rate-falls.flac"
# float copies of en-90482.wav with sample 96 (at 6 ms) replaced: read by the library, and
# as RF64, which the library refuses and FFmpeg decodes
float_wav_with() {
    python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(); i = d.index(b"data"); n = struct.unpack("<I", d[i + 4:i + 8])[0]
s = [x / 32768 for x in struct.unpack("<%dh" % (n // 2), d[i + 8:i + 8 + n])]; s[96] = float(sys.argv[3])
p = struct.pack("<%df" % len(s), *s); f = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
b = b"WAVEfmt " + struct.pack("<I", 16) + f + b"data" + struct.pack("<I", len(p)) + p
open(sys.argv[2], "wb").write(b"RIFF" + struct.pack("<I", len(b)) + b)' "$SAMPLES/en-90482.wav" "$T/$1.wav" "$2"
}
float_wav_with nan-f32 nan
float_wav_with spike-f32 1e8
float_wav_with inf-f32 inf
ffmpeg -nostdin -loglevel error -i "$T/inf-f32.wav" -c:a copy -rf64 always -y "$T/inf-rf64.wav"
mkdir "$T/up"
cp "$T/en-90482.mp3" "$T/up/neighbour.mp3"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n../en-90482.mp3\n#EXT-X-ENDLIST\n' >"$T/up/playlist.wav"
printf "ffconcat version 1.0\nfile 'neighbour.mp3'\n" >"$T/up/list.wav"
# name | arguments | exit code | standard error, whole | first line of standard output (a shell pattern)
limits() {
cat <<'TABLE'
hls playlist as x.wav, another file done|-f text @T@/up/playlist.wav @WAV@|1|quillon: @T@/up/playlist.wav: hls playlists are refused: a file is decoded from its own bytes only, not from the files it names|@WAV@: three seven one
ffconcat list as x.wav|-f text @T@/up/list.wav|1|quillon: @T@/up/list.wav: concat lists are refused: a file is decoded from its own bytes only, not from the files it names|
sample that is not finite, another file done|-f text @T@/nan-f32.wav @WAV@|1|quillon: @T@/nan-f32.wav: sample 96 (at 0.006 s) is not a finite number (nan)|@WAV@: three seven one
sample that is not finite, decoded by FFmpeg|-f text @T@/inf-rf64.wav|1|quillon: @T@/inf-rf64.wav: sample 96 (at 0.006 s) is not a finite number (+inf)|
sample of 1e8, clipped|-f text @T@/spike-f32.wav|0||nine zero four eight two
1 Hz WAV|-f text @T@/one-hz.wav|1|quillon: @T@/one-hz.wav: sample rate of 1 Hz is too low for speech (at least 4000 Hz)|
3999 Hz, another file done|-f text @T@/en-371-3999.wav @WAV@|1|quillon: @T@/en-371-3999.wav: sample rate of 3999 Hz is too low for speech (at least 4000 Hz)|@WAV@: three seven one
4000 Hz is decoded|-f text @T@/en-371-4000.wav|0||?*
rate falling to 1000 Hz midway|-f text @T@/rate-falls.flac|1|quillon: @T@/rate-falls.flac: sample rate of 1000 Hz is too low for speech (at least 4000 Hz)|
1 Hz WAV as a JSON line, in order|--max-audio-seconds 60 @T@/one-hz.wav @WAV@|1|quillon: @T@/one-hz.wav: sample rate of 1 Hz is too low for speech (at least 4000 Hz)|{"file":"@T@/one-hz.wav","error":"sample rate of 1 Hz is too low for speech (at least 4000 Hz)"}
decoded file past the limit, another file done|-f text --max-audio-seconds 1.8 @T@/en-90482.mp3 @WAV@|1|quillon: @T@/en-90482.mp3: longer than the limit of 1.8 s of audio|@WAV@: three seven one
library WAV past the limit, another file done|-f text --max-audio-seconds=1.8 @SAMPLES@/en-90482.wav @WAV@|1|quillon: @SAMPLES@/en-90482.wav: longer than the limit of 1.8 s of audio|@WAV@: three seven one
library WAV of exactly the limit|-f text --max-audio-seconds 1.69 @WAV@|0||three seven one
piped WAV past the limit|-f text --max-audio-seconds 1 @T@/piped.wav|1|quillon: @T@/piped.wav: longer than the limit of 1 s of audio|
TABLE
}
# a WAV of unknown length (as ffmpeg writes one into a pipe) is held to the limit by the decoder
ffmpeg -nostdin -loglevel error -i "$SAMPLES/en-371.wav" -f wav - >"$T/piped.wav"
fill_limits() { printf '%s\n' "$1" | sed "s|@T@|$T|g; s|@WAV@|$SAMPLES/en-371.wav|g; s|@SAMPLES@|$SAMPLES|g"; }
limits >"$T/limits"
set -f
while IFS='|' read -r name args want_rc want_err want_out; do
    # shellcheck disable=SC2046
    set -- $(fill_limits "$args")
    want_err=$(fill_limits "$want_err") want_out=$(fill_limits "$want_out")
    "$BIN" -t 2 "$@" >"$T/out" 2>"$T/err" </dev/null
    rc=$?
    first=$(sed -n 1p "$T/out")
    # shellcheck disable=SC2254
    case $first in $want_out) matched=1 ;; *) matched= ;; esac
    if [ $rc -eq "$want_rc" ] && [ "$(cat "$T/err")" = "$want_err" ] && [ -n "$matched" ]; then ok "limits: $name"
    else bad "limits: $name" "exit $rc, stdout '$(head -c 200 "$T/out")', stderr '$(head -c 300 "$T/err")'"; fi
done <"$T/limits"
set +f

# --- output files ----------------------------------------------------------------------
"$BIN" -t 2 -f srt,vtt,json,text -o "$T/subs" "$T/en-90482.mp3" "$SAMPLES/zh-2580.wav" >"$T/out" 2>"$T/err"
rc=$?
missing=
for f in en-90482.srt en-90482.vtt en-90482.json en-90482.txt zh-2580.srt zh-2580.vtt zh-2580.json zh-2580.txt; do
    [ -s "$T/subs/$f" ] || missing="$missing $f"
done
if [ $rc -eq 0 ] && [ -z "$missing" ] && [ ! -s "$T/out" ] &&
   [ "$(cat "$T/subs/zh-2580.txt")" = "二五八零" ] && [ "$(sed -n 1p "$T/subs/en-90482.vtt")" = "WEBVTT" ] &&
   grep -Eq '^00:00:0[0-9],[0-9]{3} --> 00:00:0[0-9],[0-9]{3}$' "$T/subs/en-90482.srt" &&
   cmp -s "$T/subs/zh-2580.json" /dev/stdin <<EOF
$("$BIN" -t 2 "$SAMPLES/zh-2580.wav" 2>/dev/null)
EOF
then ok "--output-dir with four formats"
else bad "--output-dir with four formats" "exit $rc, missing:$missing $(cat "$T/err")"; fi

# symlinks planted at the output names, one to a file and one dangling: each output is
# renamed into place over the link, nothing is written through it, nothing else is left
mkdir "$T/planted"
printf 'keep\n' >"$T/link-target"
ln -s "$T/link-target" "$T/planted/en-371.json"
ln -s "$T/dangling-target" "$T/planted/en-371.txt"
"$BIN" -t 2 -f json,text -o "$T/planted" "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
rc=$?
if [ $rc -eq 0 ] && [ "$(cat "$T/link-target")" = keep ] && [ ! -e "$T/dangling-target" ] &&
   [ -f "$T/planted/en-371.json" ] && [ ! -L "$T/planted/en-371.json" ] &&
   [ -f "$T/planted/en-371.txt" ] && [ ! -L "$T/planted/en-371.txt" ] &&
   [ "$(cat "$T/planted/en-371.txt")" = "three seven one" ] &&
   [ "$(ls -A "$T/planted" | tr '\n' ' ')" = "en-371.json en-371.txt " ]
then ok "symlinks at the output names are replaced, not followed"
else bad "symlinks at the output names" "exit $rc: $(ls -lA "$T/planted") $(cat "$T/err")"; fi

# Output folders and names are checked before the model loads, as the inputs are: with a
# missing model, each run below says what is wrong with the outputs first, and tries the
# model only for the inputs that are left.
# name | arguments | first line of standard error (a shell pattern) | the model is tried
LONG=$(printf '%0250d' 0 | tr 0 n)  # a name as long as most folders take, with .wav
cp "$SAMPLES/en-371.wav" "$T/$LONG.wav"
cp "$SAMPLES/en-371.wav" "$T/${LONG}xx"  # no extension: a NAME longer than that, as is
DEEP=$T
while [ ${#DEEP} -lt 3900 ]; do DEEP=$DEEP/$(printf '%0200d' 0 | tr 0 d); done
mkdir -p "$DEEP"
output_checks() {
cat <<'TABLE'
folder is a file|-o @T@/notes.txt @WAV@|quillon: @T@/notes.txt: not a directory|no
a file in the way of a level|-o @T@/notes.txt/a/b @WAV@|quillon: @T@/notes.txt/a/b: @T@/notes.txt is not a directory|no
two inputs, one name|-o @T@/o1 @WAV@ @T@/en-371.ogg|quillon: @T@/en-371.ogg: its output would replace that of @WAV@ (same name, en-371)|yes
path over PATH_MAX|-o @DEEP@ @T@/@LONG@.wav|quillon: @T@/@LONG@.wav: cannot write @DEEP@/@LONG@.json: the path is * bytes, over the system's limit of *|no
name over the folder's limit|-f text -o @T@/o2 @T@/@LONG@xx|quillon: @T@/@LONG@xx: cannot write @T@/o2/@LONG@xx.txt: the name is 256 bytes, over the folder's limit of *|no
TABLE
}
fill() { printf '%s\n' "$1" | sed "s|@T@|$T|g; s|@WAV@|$SAMPLES/en-371.wav|g; s|@DEEP@|$DEEP|g; s|@LONG@|$LONG|g"; }
output_checks >"$T/output-checks"
set -f
while IFS='|' read -r name args want tried; do
    # shellcheck disable=SC2046
    set -- $(fill "$args")
    want=$(fill "$want")
    "$BIN" -t 2 -m "$T/none.bin" "$@" >"$T/out" 2>"$T/err" </dev/null
    rc=$?
    first=$(sed -n 1p "$T/err") rest=$(sed -n '2,$p' "$T/err")
    model_line=
    [ "$tried" = yes ] && model_line="quillon: failed to load whisper model: $T/none.bin"
    # shellcheck disable=SC2254
    case $first in $want) matched=1 ;; *) matched= ;; esac
    if [ $rc -eq 1 ] && [ -n "$matched" ] && [ "$rest" = "$model_line" ]; then ok "before the model: $name"
    else bad "before the model: $name" "exit $rc: $(cat "$T/err")"; fi
done <"$T/output-checks"
set +f

# every missing level of the folder is made, as mkdir -p makes them (0777 less the umask)
(umask 027 && "$BIN" -t 2 -f text -o "$T/levels/a//b/c/" "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err")
rc=$?
modes=$(cd "$T" && find levels -type d -printf '%m %p\n' | sort | tr '\n' ' ')
if [ $rc -eq 0 ] && [ ! -s "$T/err" ] && [ "$(cat "$T/levels/a/b/c/en-371.txt")" = "three seven one" ] &&
   [ "$modes" = "750 levels 750 levels/a 750 levels/a/b 750 levels/a/b/c " ]
then ok "--output-dir makes every missing level"
else bad "--output-dir makes every missing level" "exit $rc, folders: $modes $(cat "$T/err")"; fi

# a path too long fails its own file, whole; the other inputs are still written
"$BIN" -t 2 -f json,text -o "$DEEP" "$T/$LONG.wav" "$SAMPLES/zh-761.wav" >/dev/null 2>"$T/err"
rc=$?
if [ $rc -eq 1 ] && [ "$(wc -l <"$T/err")" -eq 1 ] && grep -q "the path is .* bytes" "$T/err" &&
   [ "$(ls -A "$DEEP" | tr '\n' ' ')" = "zh-761.json zh-761.txt " ]
then ok "a path too long fails its file, nothing is cut"
else bad "a path too long fails its file" "exit $rc: $(ls -A "$DEEP") $(head -c 300 "$T/err")"; fi

# a folder the run cannot write to is found before the model loads (as root, the run is
# made as nobody, for whom the folder's modes hold)
mkdir "$T/read-only"
chmod 555 "$T/read-only"
as_user=
if [ "$(id -u)" -eq 0 ]; then
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
    chmod 711 "$T"
fi
if [ -n "$as_user" ] && ! $as_user "$BIN" --version >/dev/null 2>&1; then
    echo "skip unwritable output folder: nobody cannot run $BIN"
else
    $as_user "$BIN" -t 2 -m "$T/none.bin" -o "$T/read-only" "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
    rc=$?
    [ $rc -eq 1 ] && [ "$(cat "$T/err")" = "quillon: $T/read-only: Permission denied" ] &&
        ok "before the model: unwritable folder" || bad "before the model: unwritable folder" "exit $rc: $(cat "$T/err")"
    $as_user "$BIN" -t 2 -m "$T/none.bin" -o "$T/read-only/a/b" "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
    rc=$?
    [ $rc -eq 1 ] && [ "$(cat "$T/err")" = "quillon: $T/read-only/a/b: cannot make $T/read-only/a: Permission denied" ] &&
        ok "before the model: a level that cannot be made" ||
        bad "before the model: a level that cannot be made" "exit $rc: $(cat "$T/err")"
fi

# subtitle cues end with the audio, however long whisper.cpp says the segment is
"$BIN" -t 2 -f srt "$SAMPLES/en-371.wav" >"$T/out.srt" 2>/dev/null
len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$SAMPLES/en-371.wav")
end=$(sed -n 2p "$T/out.srt" | sed 's/.* --> //; s/,/./' | awk -F: '{ print $1 * 3600 + $2 * 60 + $3 }')
awk -v e="$end" -v l="$len" 'BEGIN { exit !(e <= l + 0.0005) }' && ok "srt cue ends within the audio" ||
    bad "srt cue ends within the audio" "ends $end, audio $len"

# --- standard error ---------------------------------------------------------------------
"$BIN" -t 2 "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
[ ! -s "$T/err" ] && ok "stderr is clean by default" || bad "stderr is clean by default" "$(head -c 300 "$T/err")"
"$BIN" -t 2 -v "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
grep -q whisper_ "$T/err" && ok "--verbose shows whisper.cpp's log" || bad "--verbose shows whisper.cpp's log" "none"
"$BIN" -t 2 -m "$BROKEN" "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
rc=$?
if [ $rc -eq 1 ] && [ "$(sed -n 1p "$T/err")" = "quillon: failed to load whisper model: $BROKEN" ] &&
   sed -n '2,$p' "$T/err" | grep -q whisper_
then ok "failed load: the message, then whisper.cpp's lines"
else bad "failed load: the message, then whisper.cpp's lines" "exit $rc: $(head -c 400 "$T/err")"; fi
"$BIN" -t 2 -m "$T/none.bin" "$T/none.wav" >/dev/null 2>"$T/err"
rc=$?
[ $rc -eq 1 ] && [ "$(cat "$T/err")" = "quillon: $T/none.wav: No such file or directory" ] &&
    ok "inputs are checked before the model loads" || bad "inputs checked before the model" "exit $rc: $(cat "$T/err")"
env -u QUILLON_MODEL "$BIN" -t 2 -m "$T/none.bin" "$SAMPLES/en-371.wav" >/dev/null 2>"$T/err"
[ "$(sed -n 1p "$T/err")" = "quillon: failed to load whisper model: $T/none.bin" ] &&
    ok "missing model" || bad "missing model" "$(cat "$T/err")"

# --- model names -----------------------------------------------------------------------
# -m NAME and QUILLON_MODEL=NAME are found by `quillon-models path [--no-download] NAME`.
# A stub of that command records its arguments and answers as STUB_ANSWER says; a name
# whose file stands in the current folder, and a path, never reach it.
STUBS=$T/stub-bin
mkdir -p "$STUBS" "$T/no-commands" "$T/names-cwd"
cat >"$STUBS/quillon-models" <<'EOF'
#!/bin/sh
printf '%s ' "$@" >"$STUB_ARGS"
case $STUB_ANSWER in
    path) printf '%s\n' "$STUB_MODEL" ;;
    fail) echo "quillon-models: no model of that name" >&2; exit 1 ;;
    silent) ;;
    junk) printf 'Fetching 3 files: 100%%\n\033]0;owned\007' ;;
    relative) echo ggml-tiny.bin ;;
    folder) echo /tmp ;;
    missing) echo /nonexistent/ggml-tiny.bin ;;
    two-lines) printf '%s\n%s\n' "$STUB_MODEL" "$STUB_MODEL" ;;
    endless) while :; do echo "$STUB_MODEL"; done ;;
    killed) kill -9 $$ ;;
esac
EOF
chmod +x "$STUBS/quillon-models"
cp "$MODEL" "$T/names-cwd/base"
# name | arguments | QUILLON_MODEL | the stub's answer | PATH: the stub's folder, or one
# without it | exit | standard output | standard error, whole (\n between lines) | the
# stub's arguments, - when it must not run
model_names() {
cat <<'TABLE'
a name|-m tiny -f text @WAV@|@MODEL@|path|stub|0|three seven one||path tiny
--no-download is passed on|--no-download --model base.en -f text @WAV@|@MODEL@|path|stub|0|three seven one||path --no-download base.en
QUILLON_MODEL holds a name|-f text @WAV@|small-q5_1|path|stub|0|three seven one||path small-q5_1
a path with a slash|-m @T@/no/tiny -f text @WAV@|@MODEL@|path|stub|1||quillon: failed to load whisper model: @T@/no/tiny|-
a path ending in .bin|-m tiny.bin -f text @WAV@|@MODEL@|path|stub|1||quillon: failed to load whisper model: tiny.bin|-
a file named like a name|-m base -f text @WAV@|@MODEL@|path|stub|0|three seven one||-
a missing input costs no download|-m tiny @T@/none.wav|@MODEL@|path|stub|1||quillon: @T@/none.wav: No such file or directory|-
the command fails|-m tiny @WAV@|@MODEL@|fail|stub|1||quillon-models: no model of that name\nquillon: model tiny: @STUBS@/quillon-models failed (exit status 1)|path tiny
it is killed|-m tiny @WAV@|@MODEL@|killed|stub|1||quillon: model tiny: @STUBS@/quillon-models was ended by signal 9 (Killed)|path tiny
it prints nothing|-m tiny @WAV@|@MODEL@|silent|stub|1||quillon: model tiny: quillon-models printed no path|path tiny
it prints junk|-m tiny @WAV@|@MODEL@|junk|stub|1||quillon: model tiny: quillon-models printed 'Fetching 3 files: 100%??]0;owned?', not the absolute path of a model file|path tiny
it prints a relative path|-m tiny @WAV@|@MODEL@|relative|stub|1||quillon: model tiny: quillon-models printed 'ggml-tiny.bin', not the absolute path of a model file|path tiny
it prints a folder|-m tiny @WAV@|@MODEL@|folder|stub|1||quillon: model tiny: quillon-models printed /tmp, which is not a regular file|path tiny
it prints a missing file|-m tiny @WAV@|@MODEL@|missing|stub|1||quillon: model tiny: quillon-models printed /nonexistent/ggml-tiny.bin: No such file or directory|path tiny
it prints two lines|-m tiny @WAV@|@MODEL@|two-lines|stub|1||quillon: model tiny: quillon-models printed '@MODEL@?@MODEL@', not the absolute path of a model file|path tiny
it prints without end|-m tiny @WAV@|@MODEL@|endless|stub|1||quillon: model tiny: quillon-models printed more than a path|path tiny
no quillon-models anywhere|-m tiny @WAV@|@MODEL@|path|none|1||quillon: model tiny: names of models are pulled by quillon-models, found neither beside this program nor on PATH: pip install 'quillon[models]', or give the path of a model file|-
TABLE
}
names_fill() { printf '%s' "$1" | sed "s|@T@|$T|g; s|@WAV@|$SAMPLES/en-371.wav|g; s|@MODEL@|$MODEL|g; s|@STUBS@|$STUBS|g"; }
model_names >"$T/model-names"
set -f
while IFS='|' read -r name args env_model answer search want_rc want_out want_err want_args; do
    set --
    for w in $args; do set -- "$@" "$(names_fill "$w")"; done
    [ "$search" = stub ] && search=$STUBS || search=$T/no-commands
    rm -f "$T/stub-args"
    env_model=$(names_fill "$env_model")
    (cd "$T/names-cwd" && timeout 60 env PATH="$search" QUILLON_MODEL="$env_model" STUB_ANSWER="$answer" \
        STUB_ARGS="$T/stub-args" STUB_MODEL="$MODEL" "$BIN" -t 2 "$@" >"$T/out" 2>"$T/err" </dev/null)
    rc=$?
    got_args=-
    [ -e "$T/stub-args" ] && got_args=$(cat "$T/stub-args")
    want_err=$(printf '%b' "$(names_fill "$want_err")")
    if [ $rc -eq "$want_rc" ] && [ "$(cat "$T/out")" = "$want_out" ] && [ "$(cat "$T/err")" = "$want_err" ] &&
       [ "${got_args% }" = "$want_args" ]; then ok "model names: $name"
    else bad "model names: $name" "exit $rc, stdout '$(head -c 200 "$T/out")', stderr '$(head -c 400 "$T/err")', quillon-models got '$got_args'"; fi
done <"$T/model-names"
set +f
# the quillon-models beside the tool wins over the one on PATH (here, one that would fail)
mkdir "$T/beside"
cp "$BIN" "$T/beside/quillon"
printf '#!/bin/sh\nprintf "%%s\\n" "$STUB_MODEL"\n' >"$T/beside/quillon-models"
chmod +x "$T/beside/quillon-models"
got=$(PATH=$STUBS STUB_ANSWER=fail STUB_ARGS=$T/stub-args STUB_MODEL=$MODEL \
      "$T/beside/quillon" -t 2 -m tiny -f text "$SAMPLES/en-371.wav" 2>"$T/err")
[ "$got" = "three seven one" ] && [ ! -s "$T/err" ] && ok "model names: quillon-models beside the tool first" ||
    bad "model names: quillon-models beside the tool first" "'$got' $(head -c 300 "$T/err")"

# --- options ---------------------------------------------------------------------------
# name | arguments | exit code | a line that standard error or output must hold
options() {
cat <<'TABLE'
version|--version|0|quillon @VERSION@
version, short|-V|0|quillon @VERSION@
unknown option|--bogus @WAV@|2|quillon: unknown option: --bogus
unknown short option|-x @WAV@|2|quillon: unknown option: -x
option without value|@WAV@ --format|2|quillon: option needs a value: --format
unknown format|--format xml @WAV@|2|quillon: unknown format: xml
format list with a hole|-f srt,,vtt -o @T@/o @WAV@|2|quillon: unknown format: srt,,vtt
no input file|-t 2|2|quillon: no input file
several formats without a folder|-f srt,vtt @WAV@|2|quillon: several formats need --output-dir
subtitles of several files|-f vtt @WAV@ @WAV@|2|quillon: subtitles of several files need --output-dir
threads not a number|--threads many @WAV@|2|quillon: --threads takes a whole number from 1 to 4096, not 'many'
threads zero|-t 0 @WAV@|2|quillon: --threads takes a whole number from 1 to 4096, not '0'
max audio seconds not a number|--max-audio-seconds many @WAV@|2|quillon: --max-audio-seconds takes a positive number of seconds, not 'many'
max audio seconds zero|--max-audio-seconds 0 @WAV@|2|quillon: --max-audio-seconds takes a positive number of seconds, not '0'
max audio seconds negative|--max-audio-seconds -5 @WAV@|2|quillon: --max-audio-seconds takes a positive number of seconds, not '-5'
max audio seconds with a unit|--max-audio-seconds=10s @WAV@|2|quillon: --max-audio-seconds takes a positive number of seconds, not '10s'
max audio seconds infinite|--max-audio-seconds inf @WAV@|2|quillon: --max-audio-seconds takes a positive number of seconds, not 'inf'
max audio seconds without value|@WAV@ --max-audio-seconds|2|quillon: option needs a value: --max-audio-seconds
stdin twice|- -|2|quillon: standard input (-) can be read only once
threads and language|--threads=3 -l en -f text @WAV@|0|three seven one
translate|--translate -f text @SAMPLES@/de-4096.wav|0|four zero nine six
end of options|-f text -- @WAV@|0|three seven one
TABLE
}
options >"$T/options"
set -f
while IFS='|' read -r name args want_rc want; do
    set --
    for w in $args; do
        case $w in
            @WAV@) w=$SAMPLES/en-371.wav ;;
            @T@/*) w=$T/${w#@T@/} ;;
            @SAMPLES@/*) w=$SAMPLES/${w#@SAMPLES@/} ;;
        esac
        set -- "$@" "$w"
    done
    case $want in *@VERSION@) want=${want%@VERSION@}$VERSION ;; esac
    "$BIN" "$@" >"$T/out" 2>"$T/err" </dev/null
    rc=$?
    if [ $rc -eq "$want_rc" ] && cat "$T/out" "$T/err" | grep -Fxq -- "$want"; then ok "$name"
    else bad "$name" "exit $rc: $(cat "$T/out" "$T/err" | head -c 300)"; fi
done <"$T/options"
set +f

# every option is in --help
"$BIN" --help >"$T/help"
missing=
for o in -m, --model --no-download -l, --language --translate -f, --format -o, --output-dir -t, --threads \
         --max-audio-seconds -q, --quiet -v, --verbose -h, --help -V, --version; do
    grep -q -- "$o" "$T/help" || missing="$missing $o"
done
[ -z "$missing" ] && ok "--help names every option" || bad "--help names every option" "missing:$missing"

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
