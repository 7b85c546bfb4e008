"""The quillon tool's output forms (hostlib/render.c), kept to this one place: its
JSON lines, its text lines, its subtitles, and how it writes a file name.

Its own unit because quillon.dask writes them and quillon-dask names its files by
them, and neither needs Dask for that.
"""

import json
import os
import re
from typing import Any, Dict


def on_one_line(text: str) -> str:
    """Text that may hold a file name on one line, as the tool writes it: the backslash and
    control characters as C writes them in a string, so that a name holding a line feed
    cannot pass for two lines, nor one holding terminal escapes set the title or clear
    the screen."""
    out = []
    for byte in os.fsencode(text):
        if byte == 0x5C:
            out.append(b"\\\\")
        elif byte == 0x0A:
            out.append(b"\\n")
        elif byte == 0x0D:
            out.append(b"\\r")
        elif byte == 0x09:
            out.append(b"\\t")
        elif byte < 0x20 or byte == 0x7F:
            out.append(b"\\x%02x" % byte)
        else:
            out.append(bytes((byte,)))
    return os.fsdecode(b"".join(out))


_ESCAPE = re.compile(r"\\(?:\\|u00([0-9a-f]{2}))")


def _yyjson(value: Any) -> str:
    """JSON as yyjson writes it without flags: compact, UTF-8 as it is, control
    characters as \\b \\t \\n \\f \\r or \\u00XX with upper-case digits."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return _ESCAPE.sub(lambda m: "\\u00" + m.group(1).upper() if m.group(1) else m.group(0), text)


def json_line(result: Dict[str, Any]) -> str:
    """The tool's JSON line for a result of transcribe_batch, with its newline."""
    return _yyjson(result) + "\n"


def document_json(result: Dict[str, Any]) -> str:
    """A result's document without "file", as the library wrote it: the tool's -f json of one file."""
    return _yyjson({k: v for k, v in result.items() if k != "file"}) + "\n"


_SPACE = " \t\n\r\f\v"


def _text(result: Dict[str, Any]) -> str:
    return result["text_full"].lstrip(_SPACE) + "\n"


def text_line(name: str, result: Dict[str, Any]) -> str:
    """The tool's -f text line of one file among several: FILE: TEXT."""
    return on_one_line(name) + ": " + _text(result)


_INT64_MAX = (1 << 63) - 1
_MAX_CUE_MS = _INT64_MAX // 10 * 10
_NO_AUDIO_END = _INT64_MAX


def _units_to_ms(units: int) -> int:
    if units < 0:
        return 0
    if units > _INT64_MAX // 10:
        return _MAX_CUE_MS
    return units * 10


def _audio_end_ms(seconds: float) -> int:
    if not (seconds >= 0):
        return _NO_AUDIO_END
    ms = seconds * 1000.0 + 1e-6
    return _NO_AUDIO_END if ms >= float(_MAX_CUE_MS) else int(ms)


def _cue_time(ms: int, sep: str) -> str:
    return "%02d:%02d:%02d%s%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, sep, ms % 1000)


def _vtt_line(line: str) -> str:
    return line.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


_ARROW = re.compile(r"-{2,}(?=>)")


def _srt_line(line: str) -> str:
    return _ARROW.sub("-", line)


_LINE_BREAK = re.compile("[\n\r]")


def _cue_text(text: str, vtt: bool) -> str:
    lines = [piece.strip(_SPACE) for piece in _LINE_BREAK.split(text)]
    return "\n".join(_vtt_line(s) if vtt else _srt_line(s) for s in lines if s)


def _cues(result: Dict[str, Any], vtt: bool, audio_seconds: float) -> str:
    end_of_audio = _audio_end_ms(audio_seconds)
    sep = "." if vtt else ","
    out = ["WEBVTT\n\n"] if vtt else []
    number = 0
    for seg in result["segments"]:
        text = seg["text"]
        if not text.strip(_SPACE):
            continue
        t0 = _units_to_ms(seg["t0_ms"])
        t1 = _units_to_ms(seg["t1_ms"])
        if t0 >= end_of_audio:
            continue
        t1 = max(min(t1, end_of_audio), t0)
        if not vtt:
            number += 1
            out.append("%d\n" % number)
        out.append("%s --> %s\n%s\n\n" % (_cue_time(t0, sep), _cue_time(t1, sep), _cue_text(text, vtt)))
    return "".join(out)


EXTENSIONS = {"json": "json", "text": "txt", "srt": "srt", "vtt": "vtt"}


def render(result: Dict[str, Any], fmt: str, audio_seconds: float = -1.0) -> str:
    """One document as the tool writes it alone: "json" (the library's document), "text",
    "srt" or "vtt" (cues held to audio_seconds of audio when that is 0 or more)."""
    if fmt == "json":
        return document_json(result)
    if fmt == "text":
        return _text(result)
    if fmt in ("srt", "vtt"):
        return _cues(result, fmt == "vtt", audio_seconds)
    raise ValueError("unknown format: %s" % fmt)
