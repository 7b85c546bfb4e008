#!/usr/bin/env python3
"""quillon-server through curl, a row per request on one server that holds a key (from
QUILLON_API_KEY), a 1 MB upload limit and a 10 s audio limit: every response format held
against the tool's output for the same file, the two GET endpoints, and the bad requests,
each with its status and error param/code; the requests curl cannot send (odd multipart
parts, bodies in chosen chunks, odd framing headers) go over a plain socket, and each must
get exactly one answer. The last row is a good request again, after all the bad ones. Then the access log: a line for each request, with nothing of the key or of
an upload's contents in it. Before it, the exit status of bad options and of a model that
does not load, and the server's start on a model name, through a stub quillon-models;
beside it, of a second server on its port.

usage: curl_table_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import collections
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]
# their beginning and their ends are like no other text on stderr
KEY = "sk-quillon-7d1f0c2e9b"
WRONG_KEY = "sk-quillon-wrong-41aa"
# what the text file posing as an MP3 says: it must never reach the log
NOT_AUDIO = b"THIS IS NOT AUDIO, MARKER-5e1b\n" * 40


def make_fixtures(tmp):
    de = os.path.join(SAMPLES, "de-4096.wav")
    f = {"de": de, "long": os.path.join(SAMPLES, "de-long.wav")}
    f["ogg"] = os.path.join(tmp, "en-371-vorbis.ogg")
    h.ffmpeg("-i", os.path.join(SAMPLES, "en-371.wav"), "-c:a", "libvorbis", "-q:a", "4", f["ogg"])
    f["empty"] = os.path.join(tmp, "empty.wav")
    open(f["empty"], "wb").close()
    f["text"] = os.path.join(tmp, "notes.mp3")
    with open(f["text"], "wb") as out:
        out.write(NOT_AUDIO)
    # an MP4 whose index (moov, written last) is cut away with its second half
    whole = os.path.join(tmp, "whole.mp4")
    h.ffmpeg("-i", os.path.join(SAMPLES, "en-371.wav"), "-c:a", "aac", "-b:a", "96k", whole)
    with open(whole, "rb") as src:
        data = src.read()
    f["cut"] = os.path.join(tmp, "cut.mp4")
    with open(f["cut"], "wb") as out:
        out.write(data[:len(data) // 2])
    # over 1 MB (and 1 MiB): two long recordings, 42 s, 1.36 MB
    f["big"] = os.path.join(tmp, "big.wav")
    h.ffmpeg("-i", f["long"], "-i", f["long"], "-filter_complex", "concat=n=2:v=0:a=1", "-c:a", "pcm_s16le", f["big"])
    # a body whose boundary never closes: the file's field runs to the end of the body
    with open(de, "rb") as src:
        wav = src.read()
    f["unclosed"] = os.path.join(tmp, "unclosed.body")
    with open(f["unclosed"], "wb") as out:
        out.write(b'--b0undary\r\nContent-Disposition: form-data; name="file"; filename="de-4096.wav"\r\n'
                  b"Content-Type: audio/wav\r\n\r\n" + wav)
    # 31 KB at 1 Hz: nine hours once resampled to 16 kHz, refused for its rate, not decoded
    f["1hz"] = os.path.join(tmp, "one-hertz.wav")
    with wave.open(f["1hz"], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(1)
        w.writeframes(b"\x10\x00" * 16000)
    f["video"] = os.path.join(tmp, "video-only.mp4")
    h.ffmpeg("-f", "lavfi", "-i", "color=c=black:s=64x48:r=5:d=1", "-c:v", "mpeg4", f["video"])
    # lists that name a file on the server's disk: an upload is decoded from its own bytes only
    f["concat"] = os.path.join(tmp, "list.ffconcat")
    with open(f["concat"], "w") as out:
        out.write("ffconcat version 1.0\nfile %s\n" % os.path.join(SAMPLES, "en-371.wav"))
    f["hls"] = os.path.join(tmp, "list.m3u8")
    with open(f["hls"], "w") as out:
        out.write("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile://%s\n#EXT-X-ENDLIST\n"
                  % os.path.join(SAMPLES, "en-371.wav"))
    # a float WAV with one sample that is not a number: the library refuses it, the request's fault
    f["nan"] = os.path.join(tmp, "one-nan.wav")
    h.ffmpeg("-i", de, "-c:a", "pcm_f32le", f["nan"])
    with open(f["nan"], "r+b") as out:
        data = out.read()
        out.seek(data.index(b"data") + 8 + 4 * 100)
        out.write(struct.pack("<f", float("nan")))
    # a well-formed body sent under a multipart type that names no boundary
    _, body = h.multipart(h.upload_fields(de))
    f["whole_body"] = os.path.join(tmp, "whole.body")
    with open(f["whole_body"], "wb") as out:
        out.write(body)
    return f


class Raw:
    """A request over a plain socket, where curl would not send it so: the head's own
    headers (Content-Length is the body's unless given), the body in pieces, each after a
    pause so that the server reads it on its own, as chunks when `chunked`. `logged` is the
    method the access log names: "-" for a head the HTTP library refuses before the server
    sees its method."""

    def __init__(self, headers, pieces, chunked=False, logged="POST"):
        self.headers, self.pieces, self.chunked, self.logged = headers, pieces, chunked, logged


BOUNDARY = "b0undary"
MULTIPART = "multipart/form-data; boundary=" + BOUNDARY


def part(head, value):
    """One multipart part: its head lines (none for "") and its value."""
    return b"--" + BOUNDARY.encode() + b"\r\n" + "".join(line + "\r\n" for line in head.split("\n") if line).encode() \
        + b"\r\n" + value + b"\r\n"


def form_body(*parts):
    return b"".join(parts) + b"--" + BOUNDARY.encode() + b"--\r\n"


def rows(f):
    form = lambda *fields: [a for field in fields for a in ("-F", field)]  # noqa: E731
    upload = lambda path, *more: form("file=@" + path, "model=whisper-1", *more)  # noqa: E731
    raw = lambda path, ctype: ["--data-binary", "@" + path, "-H", "Content-Type: " + ctype]  # noqa: E731
    T, X = h.TRANSCRIBE, h.TRANSLATE
    with open(f["de"], "rb") as src:
        wav = src.read()
    file_part = part('Content-Disposition: form-data; name="file"; filename="de-4096.wav"', wav)
    field = lambda name, value: part('Content-Disposition: form-data; name="%s"' % name, value)  # noqa: E731
    parts = lambda *each: Raw({"Content-Type": MULTIPART}, [form_body(*each)])  # noqa: E731
    # the pieces of a body: its bytes cut at each of `cuts`
    cut = lambda body, *cuts: [body[a:b] for a, b in zip((0,) + cuts, cuts + (len(body),))]  # noqa: E731
    small = form_body(part('Content-Disposition: form-data; name="file"; filename="five.wav"', b"RIFF!"))
    head_end = small.index(b"RIFF!")
    split_language = form_body(file_part, field("language", b"de"))
    twice = form_body(file_part, field("language", b"d"), field("language", b"e"))
    nested = part('Content-Disposition: form-data; name="file"\nContent-Type: multipart/mixed; boundary=inner',
                  b"".join(b'--inner\r\nContent-Disposition: file; filename="%d.wav"\r\n\r\n' % i + wav + b"\r\n"
                           for i in (1, 2)) + b"--inner--")
    length = lambda value: Raw({"Content-Type": MULTIPART, "Content-Length": value},  # noqa: E731
                               [form_body(file_part)], logged="-")
    coded = lambda coding: Raw({"Content-Type": MULTIPART, "Transfer-Encoding": coding},  # noqa: E731
                               [b"5\r\nhello\r\n", b"0\r\n\r\n"])
    # name | method | path | curl arguments | key | expected: ("answer", format, reference, task)
    # or ("error", status, param, code) or ("get", check)
    table = [
        ("json", "POST", T, upload(f["de"]), KEY, ("answer", "json", "de", "transcribe")),
        ("json named", "POST", T, upload(f["de"], "response_format=json"), KEY, ("answer", "json", "de", "transcribe")),
        ("text", "POST", T, upload(f["de"], "response_format=text"), KEY, ("answer", "text", "de", "transcribe")),
        ("srt", "POST", T, upload(f["de"], "response_format=srt"), KEY, ("answer", "srt", "de", "transcribe")),
        ("vtt", "POST", T, upload(f["de"], "response_format=vtt"), KEY, ("answer", "vtt", "de", "transcribe")),
        ("verbose_json", "POST", T, upload(f["de"], "response_format=verbose_json"), KEY,
         ("answer", "verbose_json", "de", "transcribe")),
        ("translation, vtt", "POST", X, upload(f["de"], "response_format=vtt"), KEY, ("answer", "vtt", "de translated", "translate")),
        ("translation, verbose_json", "POST", X, upload(f["de"], "response_format=verbose_json"), KEY,
         ("answer", "verbose_json", "de translated", "translate")),
        ("language given, prompt and temperature ignored", "POST", T,
         upload(f["de"], "response_format=text", "language=de", "prompt=digits", "temperature=0.4"), KEY,
         ("answer", "text", "de as de", "transcribe")),
        ("translation, language given", "POST", X, upload(f["de"], "response_format=srt", "language=de"), KEY,
         ("answer", "srt", "de translated as de", "translate")),
        ("the fields before the file", "POST", T,
         form("response_format=vtt", "model=whisper-1", "file=@" + f["de"]), KEY, ("answer", "vtt", "de", "transcribe")),
        ("Ogg Vorbis", "POST", T, upload(f["ogg"], "response_format=srt"), KEY, ("answer", "srt", "ogg", "transcribe")),
        ("health", "GET", "/health", [], KEY, ("get", lambda doc: doc == {"status": "ok"})),
        ("models", "GET", "/v1/models", [], KEY, ("get", models_ok)),
        ("unknown language", "POST", T, upload(f["de"], "language=qq"), KEY, ("error", 400, "language", None)),
        ("empty file", "POST", T, upload(f["empty"]), KEY, ("error", 400, "file", None)),
        ("a sample that is not a number", "POST", T, upload(f["nan"]), KEY, ("error", 400, "file", "invalid_audio")),
        ("text named .mp3", "POST", T, upload(f["text"]), KEY, ("error", 415, None, "unsupported_file")),
        ("MP4 cut in half", "POST", T, upload(f["cut"]), KEY, ("error", 415, None, "unsupported_file")),
        ("a WAV at 1 Hz", "POST", T, upload(f["1hz"]), KEY, ("error", 415, None, "unsupported_file")),
        ("no audio stream", "POST", T, upload(f["video"]), KEY, ("error", 415, None, "unsupported_file")),
        ("an ffconcat list naming a file", "POST", T, upload(f["concat"]), KEY,
         ("error", 415, None, "unsupported_file", "concat lists are refused: ")),
        ("an HLS playlist naming a file", "POST", T, upload(f["hls"]), KEY,
         ("error", 415, None, "unsupported_file", "hls playlists are refused: ")),
        ("over --max-upload-mb", "POST", T, upload(f["big"]), KEY, ("error", 413, None, "file_too_large")),
        # no Content-Length to refuse it by: the limit must hold while the body arrives
        ("over --max-upload-mb, chunked", "POST", T, upload(f["big"]) + ["-H", "Transfer-Encoding: chunked"], KEY,
         ("error", 413, None, "file_too_large")),
        ("over --max-audio-seconds", "POST", T, upload(f["long"]), KEY, ("error", 413, None, "audio_too_long")),
        ("no file field", "POST", T, form("model=whisper-1"), KEY, ("error", 400, "file", None)),
        ("boundary never closes", "POST", T, raw(f["unclosed"], "multipart/form-data; boundary=b0undary"), KEY,
         ("error", 400, None, None)),
        ("multipart without a boundary", "POST", T, raw(f["whole_body"], "multipart/form-data"), KEY,
         ("error", 400, None, None)),
        ("not multipart", "POST", T, raw(f["whole_body"], "application/json"), KEY, ("error", 400, None, None)),
        ("bad response_format", "POST", T, upload(f["de"], "response_format=docx"), KEY,
         ("error", 400, "response_format", None)),
        # each field of a form costs the server memory: their number is bounded, empty ones too
        ("70 empty fields besides the file", "POST", T, upload(f["de"], *["x%d=" % i for i in range(70)]), KEY,
         ("error", 400, None, "too_many_fields")),
        ("no key", "POST", T, upload(f["de"]), None, ("error", 401, None, "invalid_api_key")),
        ("wrong key", "POST", T, upload(f["de"]), WRONG_KEY, ("error", 401, None, "invalid_api_key")),
        # a comparison over the shorter length, or the sent length, would let these in
        ("the key without its last letter", "GET", "/v1/models", [], KEY[:-1], ("error", 401, None, "invalid_api_key")),
        ("the key and more", "GET", "/v1/models", [], KEY + "0", ("error", 401, None, "invalid_api_key")),
        ("an empty key", "GET", "/v1/models", [], "", ("error", 401, None, "invalid_api_key")),
        ("the key in another scheme", "GET", "/v1/models", ["-H", "Authorization: Basic " + KEY], None,
         ("error", 401, None, "invalid_api_key")),
        ("health without the key", "GET", "/health", [], None, ("error", 401, None, "invalid_api_key")),
        ("models with the wrong key", "GET", "/v1/models", [], WRONG_KEY, ("error", 401, None, "invalid_api_key")),
        ("unknown path", "GET", "/v1/nothing-here", [], KEY, ("error", 404, None, None)),
        ("unknown path, POST", "POST", "/v1/audio/speech", upload(f["de"]), KEY, ("error", 404, None, None)),
        ("wrong method", "GET", T, [], KEY, ("error", 405, None, None)),
        # a form's parts: each needs a name; a field split over pieces is one field, a
        # second one of the same name a repeat, and a file whose head ended a piece one file
        ("a part without name=", "POST", T, parts(part('Content-Disposition: form-data; filename="a.wav"', wav)), KEY,
         ("error", 400, None, "invalid_multipart")),
        ("a part without Content-Disposition", "POST", T, parts(part("Content-Type: audio/wav", wav)), KEY,
         ("error", 400, None, "invalid_multipart")),
        ("a part with no head at all", "POST", T, parts(part("", wav)), KEY, ("error", 400, None, "invalid_multipart")),
        ('an empty name=""', "POST", T, parts(part('Content-Disposition: form-data; name=""; filename="a.wav"', wav)), KEY,
         ("error", 400, None, "invalid_multipart")),
        ("a name not in quotes", "POST", T, parts(part("Content-Disposition: form-data; name=file; filename=a.wav", wav)),
         KEY, ("error", 400, None, "invalid_multipart")),
        ("a part without a name after the file", "POST", T, parts(file_part, part("Content-Type: text/plain", b"x")), KEY,
         ("error", 400, None, "invalid_multipart")),
        ("five bytes of file, the part's head ending a chunk", "POST", T,
         Raw({"Content-Type": MULTIPART}, cut(small, head_end, head_end + 3), chunked=True), KEY,
         ("error", 415, "file", "unsupported_file")),
        ("a field split between chunks", "POST", T,
         Raw({"Content-Type": MULTIPART, "Connection": "close"},
             cut(split_language, len(split_language) - 18, len(split_language) - 17), chunked=True), KEY,
         ("answer", "json", "de as de", "transcribe")),
        ("language twice, in chunks", "POST", T,
         Raw({"Content-Type": MULTIPART}, cut(twice, len(file_part) + 60, len(twice) - 20), chunked=True), KEY,
         ("error", 400, "language", "duplicate_parameter")),
        ("language twice", "POST", T, upload(f["de"], "language=d", "language=e"), KEY,
         ("error", 400, "language", "duplicate_parameter")),
        ("response_format twice", "POST", T, upload(f["de"], "response_format=json", "response_format=text"), KEY,
         ("error", 400, "response_format", "duplicate_parameter")),
        ("two file fields", "POST", T, upload(f["de"], "file=@" + f["de"]), KEY, ("error", 400, "file", None)),
        ("two files in one multipart/mixed part", "POST", T, parts(nested), KEY, ("error", 400, "file", None)),
        ("a part's head longer than the form's buffer", "POST", T,
         parts(part('Content-Disposition: form-data; name="file"; filename="%s.wav"' % ("a" * 70000), wav)), KEY,
         ("error", 400, None, "invalid_multipart")),
        ("text before the first boundary, the boundary in quotes", "POST", T,
         Raw({"Content-Type": 'multipart/form-data; boundary="%s"' % BOUNDARY},
             [b"a preamble\r\n" + form_body(file_part, field("response_format", b"text"))]), KEY,
         ("answer", "text", "de", "transcribe")),
        # OpenAI's parameters: what the server cannot give is refused by name
        ("stream=true", "POST", T, upload(f["de"], "stream=true"), KEY, ("error", 400, "stream", "unsupported_value")),
        ("stream=false", "POST", T, upload(f["de"], "stream=false"), KEY, ("answer", "json", "de", "transcribe")),
        ("word timestamps", "POST", T, upload(f["de"], "response_format=verbose_json", "timestamp_granularities[]=word"),
         KEY, ("error", 400, "timestamp_granularities", "unsupported_value")),
        ("word and segment timestamps", "POST", T,
         upload(f["de"], "response_format=verbose_json", "timestamp_granularities[]=segment",
                "timestamp_granularities[]=word"), KEY, ("error", 400, "timestamp_granularities", "unsupported_value")),
        ("segment timestamps", "POST", T, upload(f["de"], "response_format=verbose_json", "timestamp_granularities[]=segment"),
         KEY, ("answer", "verbose_json", "de", "transcribe")),
        ("include[]=logprobs", "POST", T, upload(f["de"], "include[]=logprobs"), KEY,
         ("error", 400, "include", "unsupported_value")),
        ("chunking_strategy=auto", "POST", X, upload(f["de"], "response_format=srt", "chunking_strategy=auto"), KEY,
         ("answer", "srt", "de translated", "translate")),
        ("chunking_strategy server_vad", "POST", T, upload(f["de"], 'chunking_strategy={"type":"server_vad"}'), KEY,
         ("error", 400, "chunking_strategy", "unsupported_value")),
        # framing: refused at once and answered once
        ("Content-Length: +5", "POST", T, length("+5"), KEY, ("error", 400, None, "invalid_content_length")),
        ("Content-Length: 0x10", "POST", T, length("0x10"), KEY, ("error", 400, None, "invalid_content_length")),
        ("Content-Length: ' 5 '", "POST", T, length(" 5 "), KEY, ("error", 400, None, "invalid_content_length")),
        ("a Content-Length over 64 bits", "POST", T, length("9" * 30), KEY, ("error", 413, None, "file_too_large")),
        ("two Content-Length headers that disagree", "POST", T,
         Raw({"Content-Type": MULTIPART, "Content-Length": "%d\r\nContent-Length: 5" % len(form_body(file_part))},
             [form_body(file_part)]), KEY, ("error", 400, None, "invalid_content_length")),
        ("Transfer-Encoding: gzip", "POST", T, coded("gzip"), KEY, ("error", 400, None, "invalid_transfer_encoding")),
        ("Transfer-Encoding: gzip, chunked", "POST", T, coded("gzip, chunked"), KEY,
         ("error", 501, None, "unsupported_transfer_encoding")),
        ("a good request after all of them", "POST", T, upload(f["de"], "response_format=text"), KEY,
         ("answer", "text", "de", "transcribe")),
    ]
    return table


# options (after -m MODEL) | exit status; a server that wrongly starts is ended by the timeout
STARTUP = [
    (["--port", "0", "--no-such-option"], 2),
    (["--port", "0", "--queue", "-1"], 2),
    (["--port", "70000"], 2),
    (["--port", "0", "--max-upload-mb", "lots"], 2),
    (["--port", "0", "--max-upload-mb", "8", "--max-uploads-mb", "4"], 2),
    (["--port", "0", "--stop-timeout", "0"], 2),
    (["--port", "0", "-m", "/nonexistent/model.bin"], 1),
]


# A model name is found by `quillon-models path [--no-download] NAME` before the server
# listens. The stub records its arguments and answers as STUB_ANSWER says.
STUB = """#!/bin/sh
printf '%s ' "$@" >"$STUB_ARGS"
case $STUB_ANSWER in
    path) printf '%s\\n' "$STUB_MODEL" ;;
    fail) echo "quillon-models: no model of that name" >&2; exit 1 ;;
    relative) echo ggml-tiny.bin ;;
    junk) printf 'Fetching 3 files\\033]0;owned\\007\\n' ;;
esac
"""
# name | options | QUILLON_MODEL | the stub's answer | PATH holds the stub | the stub's
# arguments (None: it must not run) | None when the server listens, else its last line
MODEL_NAMES = [
    ("a name", ["-m", "tiny"], None, "path", True, "path tiny", None),
    ("--no-download is passed on", ["--no-download", "--model", "base.en"], None, "path", True,
     "path --no-download base.en", None),
    ("QUILLON_MODEL holds a name", [], "small-q5_1", "path", True, "path small-q5_1", None),
    ("a path is not a name", ["-m", "/nonexistent/tiny"], None, "path", True, None,
     "quillon-server: cannot load the model: failed to load whisper model: /nonexistent/tiny"),
    ("the command fails", ["-m", "tiny"], None, "fail", True, "path tiny",
     "quillon-server: cannot load the model: model tiny: @STUBS@/quillon-models failed (exit status 1)"),
    ("it prints a relative path", ["-m", "tiny"], None, "relative", True, "path tiny",
     "quillon-server: cannot load the model: model tiny: quillon-models printed 'ggml-tiny.bin', "
     "not the absolute path of a model file"),
    ("it prints junk", ["-m", "tiny"], None, "junk", True, "path tiny",
     "quillon-server: cannot load the model: model tiny: quillon-models printed 'Fetching 3 files?]0;owned?', "
     "not the absolute path of a model file"),
    ("no quillon-models anywhere", ["-m", "tiny"], None, "path", False, None,
     "quillon-server: cannot load the model: model tiny: names of models are pulled by quillon-models, found "
     "neither beside this program nor on PATH: pip install 'quillon[models]', or give the path of a model file"),
]


def model_name_problems(tmp):
    stubs, empty = os.path.join(tmp, "stub-bin"), os.path.join(tmp, "no-commands")
    os.makedirs(stubs)
    os.makedirs(empty)
    with open(os.path.join(stubs, "quillon-models"), "w") as f:
        f.write(STUB)
    os.chmod(os.path.join(stubs, "quillon-models"), 0o755)
    recorded = os.path.join(tmp, "stub-args")
    problems = []
    for name, args, env_model, answer, on_path, want_args, want_line in MODEL_NAMES:
        env = dict(os.environ, PATH=stubs if on_path else empty, STUB_ANSWER=answer, STUB_ARGS=recorded,
                   STUB_MODEL=os.path.abspath(MODEL))
        env.pop("QUILLON_MODEL", None)
        if env_model:
            env["QUILLON_MODEL"] = env_model
        if os.path.exists(recorded):
            os.unlink(recorded)
        if want_line is None:
            try:
                with h.Server(SERVER, None, "-t", "2", *args, env=env) as srv:
                    models = subprocess.run(["curl", "-s", "--max-time", "10", "http://127.0.0.1:%d/v1/models" % srv.port],
                                            capture_output=True, timeout=15).stdout
                    if b'"id":"ggml-quillon-digits"' not in models:
                        problems.append("%s: /v1/models answers %r" % (name, models[:200]))
                    if srv.stop() != 0:
                        problems.append("%s: the server did not stop cleanly" % name)
            except RuntimeError as e:
                problems.append("%s: %s" % (name, e))
        else:
            try:
                run = subprocess.run([SERVER, "--port", "0", *args], stdin=subprocess.DEVNULL, capture_output=True,
                                     env=env, timeout=15, preexec_fn=h.die_with_parent)
            except subprocess.TimeoutExpired:
                problems.append("%s: still running after 15 s" % name)
                continue
            lines = run.stderr.decode("utf-8", "replace").splitlines()
            want_line = want_line.replace("@STUBS@", stubs)
            if run.returncode != 1 or not lines or lines[-1] != want_line:
                problems.append("%s: exit %d, stderr %r" % (name, run.returncode, lines[-3:]))
        got_args = open(recorded).read().rstrip(" ") if os.path.exists(recorded) else None
        if got_args != want_args:
            problems.append("%s: quillon-models was asked %r, not %r" % (name, got_args, want_args))
    return problems


def exit_status(args, timeout=15):
    try:
        return subprocess.run([SERVER, "-m", MODEL, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, preexec_fn=h.die_with_parent).returncode
    except subprocess.TimeoutExpired:
        return "still running after %d s" % timeout


def keep_alive_problems(port, f):
    """A request after each kind of answer on one connection: what an answer leaves unread of
    its request (a body refused for its key, its size or a field) must not be read as the
    next request. The server may close the connection instead; it may not misread it."""
    problems = []
    cases = [("refused for its key", f["de"], {}, None, 401),
             ("a bad response_format", f["de"], {"response_format": "docx"}, KEY, 400),
             ("over --max-upload-mb", f["big"], {}, KEY, 413),
             ("transcribed", f["de"], {"response_format": "text"}, KEY, 200)]
    for name, path, fields, key, status in cases:
        ctype, body = h.multipart(h.upload_fields(path, **fields))
        try:
            ex = h.Exchange(port, "POST", h.TRANSCRIBE, body, {"Content-Type": ctype}, key, keep_alive=True)
        except OSError:
            continue  # closed on it while the body was still being sent: nothing left to misread
        try:
            first = ex.answer(30)
            if first.status != status:
                problems.append("keep-alive, %s: %r, not %d" % (name, first, status))
            if (first.header("connection") or "").lower() == "close":
                continue
            ex.send("GET", "/health", key=KEY)
            second = ex.answer(10)
            if second.status != 200 or second.json() != {"status": "ok"}:
                problems.append("keep-alive, /health after %s on the same connection: %r" % (name, second))
        except ConnectionError:
            pass
        except (OSError, TimeoutError, ValueError) as e:
            problems.append("keep-alive, %s: %s" % (name, e))
        finally:
            ex.close()
    return problems


def models_ok(doc):
    data = doc.get("data")
    return (doc.get("object") == "list" and isinstance(data, list) and len(data) == 1
            and data[0].get("id") == "ggml-quillon-digits" and data[0].get("object") == "model"
            and data[0].get("owned_by") == "quillon" and isinstance(data[0].get("created"), int)
            and data[0]["created"] > 0)


def curl(port, method, path, args, key, tmp):
    body, head = os.path.join(tmp, "answer.body"), os.path.join(tmp, "answer.head")
    for p in (body, head):
        if os.path.exists(p):
            os.remove(p)
    cmd = ["curl", "-sS", "--max-time", "60", "-o", body, "-D", head]
    if key is not None:
        cmd += ["-H", "Authorization: Bearer " + key]
    if method == "GET" and args:
        cmd += ["-X", "GET"]
    if method == "POST" and not args:
        cmd += ["-X", "POST"]
    done = subprocess.run(cmd + args + ["http://127.0.0.1:%d%s" % (port, path)], capture_output=True, timeout=90)
    if not os.path.exists(head) or os.path.getsize(head) == 0:
        return None, "curl exit %d, no answer: %s" % (done.returncode, done.stderr.decode().strip())
    with open(head, "rb") as f:
        blocks = [b for b in f.read().decode("latin-1").split("\r\n\r\n") if b.strip()]
    lines = blocks[-1].split("\r\n")  # past any 100 Continue
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    with open(body, "rb") as f:
        return h.Answer(int(lines[0].split()[1]), headers, f.read()), None


def one_answer(data):
    """The one HTTP answer in `data` (all the server sent before closing), or why not."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return None, "no complete answer: %r" % data[:200]
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" not in headers:
        return None, "an answer without Content-Length: %r" % head
    length = int(headers["content-length"])
    if len(rest) != length:
        return None, "%d bytes after a head for %d: %r" % (len(rest), length, data[:400])
    return h.Answer(int(lines[0].split()[1]), headers, rest), None


def raw_exchange(port, path, req, key, timeout=10):
    body = b"".join(req.pieces)
    head = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Connection: close"]
    if key is not None:
        head.append("Authorization: Bearer " + key)
    head += ["%s: %s" % kv for kv in req.headers.items() if kv[0] != "Connection"]
    if req.chunked:
        head.append("Transfer-Encoding: chunked")
    elif "Content-Length" not in req.headers and "Transfer-Encoding" not in req.headers:
        head.append("Content-Length: %d" % len(body))
    pieces = [b"%x\r\n%s\r\n" % (len(p), p) for p in req.pieces] + [b"0\r\n\r\n"] if req.chunked else req.pieces
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError as e:
        return None, "no connection: %s" % e
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    deadline = time.monotonic() + timeout
    data = b""
    try:
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
        for piece in pieces:
            time.sleep(0.05)
            sock.sendall(piece)
    except OSError:
        pass  # answered and closed before the whole body went: the answer is read all the same
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(65536)
            if not chunk:
                return one_answer(data)
            data += chunk
        return None, "no answer and no close within %d s: %r" % (timeout, data[:200])
    except socket.timeout:
        return None, "no answer and no close within %d s: %r" % (timeout, data[:200])
    except OSError as e:
        return (one_answer(data) if data else (None, "connection: %s" % e))
    finally:
        sock.close()


def main():
    h.exit_on_sigterm()
    failures = []
    tmp = tempfile.mkdtemp()
    try:
        f = make_fixtures(tmp)
        cut = subprocess.run([TOOL, "-q", "-m", MODEL, f["cut"]], capture_output=True, timeout=60)
        if cut.returncode != 1:
            failures.append("fixture: the tool reads the MP4 cut in half (exit %d)" % cut.returncode)
        both = h.tool_outputs(TOOL, MODEL, [f["de"], f["ogg"]])
        refs = {"de": both[f["de"]], "ogg": both[f["ogg"]]}
        refs["de translated"] = h.tool_outputs(TOOL, MODEL, [f["de"]], translate=True)[f["de"]]
        refs["de as de"] = h.tool_outputs(TOOL, MODEL, [f["de"]], language="de")[f["de"]]
        refs["de translated as de"] = h.tool_outputs(TOOL, MODEL, [f["de"]], translate=True, language="de")[f["de"]]
        seconds = {ref: h.wav_seconds(f["de"]) for ref in refs}
        seconds["ogg"] = h.wav_seconds(os.path.join(SAMPLES, "en-371.wav"))  # its source

        failures += model_name_problems(tmp)
        for args, want in STARTUP:
            got = exit_status(args)
            if got != want:
                failures.append("quillon-server -m MODEL %s: exit %s, not %d" % (" ".join(args), got, want))
        table = rows(f)
        env = dict(os.environ, QUILLON_API_KEY=KEY)
        with h.Server(SERVER, MODEL, "-t", "2", "--max-upload-mb", "1", "--max-audio-seconds", "10", env=env) as srv:
            for name, method, path, args, key, expect in table:
                if isinstance(args, Raw):
                    answer, why = raw_exchange(srv.port, path, args, key)
                else:
                    answer, why = curl(srv.port, method, path, args, key, tmp)
                if answer is None:
                    failures.append("%s: %s" % (name, why))
                    continue
                if expect[0] == "answer":
                    _, fmt, ref, task = expect
                    tolerance = 0.01 if ref != "ogg" else 0.15
                    problem = h.answer_problem(answer, fmt, refs[ref], task, seconds[ref], tolerance)
                elif expect[0] == "error":
                    problem = h.error_problem(answer, *expect[1:])
                else:
                    try:
                        problem = None if answer.status == 200 and expect[1](answer.json()) else repr(answer)
                    except ValueError:
                        problem = "not JSON: %r" % answer
                if problem:
                    failures.append("%s (%s %s): %s" % (name, method, path, problem))

            listening = [h.LISTENING.match(line).group(1) for line in srv.lines if h.LISTENING.match(line)]
            if listening != ["127.0.0.1"]:
                failures.append("'listening on' lines for hosts %s, not one for the default, 127.0.0.1" % listening)
            taken = exit_status(["--port", str(srv.port)])
            if taken != 1:
                failures.append("a second server on the port in use: exit %s, not 1" % taken)
            want = collections.Counter((a.logged if isinstance(a, Raw) else m, p,
                                        {"answer": 200, "get": 200}.get(e[0]) or e[1])
                                       for _, m, p, a, _, e in table)
            srv.wait_for_log(lambda _: len(srv.access_log()) >= len(table), timeout=5)
            log = srv.access_log()
            got = collections.Counter((m, p, int(s)) for _, m, p, s, _, _, _ in log)
            if got != want:
                failures.append("access log: %d lines for %d requests; missing %s, extra %s"
                                % (len(log), len(table), dict(want - got), dict(got - want)))
            for client, method, path, status, audio, wait, work in log:
                if client != "127.0.0.1":
                    failures.append("access log names the client %r" % client)
                if path in (h.TRANSCRIBE, h.TRANSLATE) and status == "200" and "-" in (audio, wait, work):
                    failures.append("access log of a transcription: audio=%s wait=%s transcribe=%s" % (audio, wait, work))
                if path not in (h.TRANSCRIBE, h.TRANSLATE) and (audio, work) != ("-", "-"):
                    failures.append("access log of %s %s: audio=%s transcribe=%s" % (method, path, audio, work))
            failures += keep_alive_problems(srv.port, f)
            # SIGINT here, SIGTERM in the other tests: both must end the server cleanly
            status = srv.stop(signal.SIGINT)
            if status != 0:
                failures.append("after SIGINT the server exited with %s, not 0" % status)
            err = srv.stderr_text()
            for secret, what in (("sk-quillon", "the start of a key sent"), (KEY[-8:], "the end of the key"),
                                 (WRONG_KEY[-8:], "the end of the wrong key"), ("Bearer", "an Authorization header"),
                                 (NOT_AUDIO.decode().strip().split("\n")[0], "an upload's contents")):
                if secret in err:
                    failures.append("%s appears on stderr" % what)
            if any(line.startswith(("whisper_", "ggml_")) for line in srv.lines):
                failures.append("whisper.cpp's log is printed without --verbose")
    finally:
        shutil.rmtree(tmp)
    print("%d requests" % len(table))
    return h.report("curl table", failures)


if __name__ == "__main__":
    sys.exit(main())
