"""Media files: the checks of an input, the limit of its audio, and decoding by
the ffmpeg program, held to the demuxers of media-formats.txt.

Its own unit because it runs before the library is called and never calls it:
it reads files and speaks to ffmpeg, and hands samples on.
"""

import errno
import os
import re
import stat
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

from ._binding import _text
from ._types import QuillonError, StrPath

# The library's refusals of a file that ffmpeg may still read: WAV layouts it
# does not take, and a file of no size (empty, or no regular file, such as a
# FIFO). They must match the library's WAV messages (its shared WAV rules),
# which the tests check; any other failure of a file is final.
_WAV_LAYOUT_REFUSALS = (
    "not a RIFF/WAVE file",
    "no data chunk in wav",
    "truncated wav data chunk",
    "expected mono wav, got ",
    "expected 16000 Hz wav, got ",
    "unsupported wav format (fmt=",
    "empty wav data",
    "cannot stat file: ",
)

# ffmpeg writes its whole stderr, however long, but a message keeps its ends.
_STDERR_KEPT = 2048
# The pipe is read straight into the growing sample buffer, this much at a time.
_READ_SIZE = 1 << 20

_SAMPLE_RATE = 16000
DEFAULT_MAX_AUDIO_SECONDS = 3600.0
"""transcribe_file()'s limit unless told otherwise: an hour, as quillon-server's."""
# One library call takes at most this many samples (its count is a C int).
_MAX_SAMPLES = 0x7FFFFFFF


class _MediaFormats:
    """hostlib/media-formats.txt: the demuxers whose files are decoded, and the words
    for the others. The wheel carries the file beside this one; a source tree
    has it in hostlib/."""

    def __init__(self) -> None:
        here = Path(__file__).resolve().parent
        candidates = [here / "media-formats.txt", here.parent.parent / "hostlib" / "media-formats.txt"]
        found = next((c for c in candidates if c.is_file()), None)
        if found is None:
            raise QuillonError(
                "this copy of the package has no media-formats.txt (looked for %s)"
                % " and ".join(str(c) for c in candidates)
            )
        self.read: List[str] = []
        self.refused: List[Tuple[str, str]] = []
        self.say: Dict[str, str] = {}
        for line in found.read_text(encoding="utf-8").splitlines():
            word, _, rest = line.partition(" ")
            if word == "read":
                self.read.append(rest)
            elif word == "refuse":
                name, _, kind = rest.partition(" ")
                self.refused.append((name, kind))
            elif word == "say":
                which, _, text = rest.partition(" ")
                self.say[which] = text

    def refusal(self, names: str) -> str:
        """The message for a demuxer that is not read; names as FFmpeg gives them ("mov,mp4,...")."""
        given = names.split(",")
        for name, kind in self.refused:
            if name in given:
                return self.say["refused"] % kind
        return self.say["other"] % names


_formats: Optional[_MediaFormats] = None


def _media_formats() -> _MediaFormats:
    global _formats
    if _formats is None:
        _formats = _MediaFormats()
    return _formats


def _ffmpeg_command(path: StrPath) -> List[Union[str, bytes]]:
    # "file:" and the whitelist keep ffmpeg to local files: "http://x" names a
    # file in the current folder, and "-i" cannot be read as an option. The path
    # is joined to the current folder but not normalised, so "link/.." means
    # what it meant to the library. Only the demuxers that read one file are
    # allowed, so a playlist or a list of files is refused rather than followed.
    return [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
        "-protocol_whitelist", "file", "-format_whitelist", ",".join(_media_formats().read),
        "-i", b"file:" + _absolute(path),
        "-vn", "-ar", "16000", "-ac", "1",
        "-f", "f32le" if sys.byteorder == "little" else "f32be", "pipe:1",
    ]


def _absolute(path: StrPath) -> bytes:
    local = os.fsencode(path)
    return local if local.startswith(b"/") else os.path.join(os.fsencode(os.getcwd()), local)


def _input_problem(path: StrPath) -> Optional[str]:
    """Why the file cannot be read at all, in the tool's words (strerror), or None."""
    try:
        st = os.stat(path)
    except OSError as exc:
        return exc.strerror or str(exc)
    if stat.S_ISDIR(st.st_mode):
        return "is a directory"
    if not os.access(path, os.R_OK):
        return os.strerror(errno.EACCES)
    return None


def _sample_limit(max_seconds: Optional[float]) -> int:
    """The most samples max_seconds allows, as the tool counts them: a limit
    as written, such as 1.69 s, is met by audio of exactly that length."""
    if max_seconds is None:
        return _MAX_SAMPLES
    n = max_seconds * _SAMPLE_RATE + 1e-6
    return int(n) if n < _MAX_SAMPLES else _MAX_SAMPLES


def _too_long(max_seconds: Optional[float]) -> str:
    if _sample_limit(max_seconds) < _MAX_SAMPLES:
        return "longer than the limit of %g s of audio" % max_seconds
    return "more than %d s of audio, which is more than one call can take" % (
        _MAX_SAMPLES // _SAMPLE_RATE)


def _check_max_seconds(max_seconds: Optional[float]) -> Optional[float]:
    if max_seconds is None:
        return None
    if isinstance(max_seconds, bool) or not isinstance(max_seconds, (int, float)):
        raise TypeError("max_audio_seconds must be a number of seconds or None, not %s"
                        % type(max_seconds).__name__)
    if not (0 < max_seconds < float("inf")):
        raise ValueError("max_audio_seconds must be a positive number of seconds, not %r" % max_seconds)
    return float(max_seconds)


def _may_be_longer(path: StrPath, max_seconds: Optional[float]) -> bool:
    """Whether a WAV the library reads could hold more than the limit: 16-bit
    samples and a header of 44 bytes at the least. Such a file is decoded by
    ffmpeg instead, which holds the limit while it decodes."""
    try:
        size = os.stat(path).st_size
    except OSError:
        return False
    return (size - 44) // 2 > _sample_limit(max_seconds)


class _Stderr:
    """What ffmpeg writes to stderr, its first and last _STDERR_KEPT bytes of it."""

    def __init__(self, stream: Any) -> None:
        self.head = bytearray()
        self.tail = bytearray()
        self.total = 0
        self._thread = threading.Thread(target=self._drain, args=(stream,), daemon=True)
        self._thread.start()

    def _drain(self, stream: Any) -> None:
        # Read to the end, or ffmpeg would block on a full pipe.
        while True:
            chunk = stream.read(65536)
            if not chunk:
                return
            self.total += len(chunk)
            room = _STDERR_KEPT - len(self.head)
            if room > 0:
                self.head += chunk[:room]
                chunk = chunk[room:]
            self.tail += chunk
            del self.tail[:-_STDERR_KEPT]

    def text(self) -> str:
        self._thread.join()
        cut = b"\n[...]\n" if self.total > len(self.head) + len(self.tail) else b""
        # as the library's texts are shown: a name that is not UTF-8, which ffmpeg
        # quotes byte for byte, still matches the file's own name
        return _text(bytes(self.head) + cut + bytes(self.tail)).strip()


# "[hls @ 0x55d0c0ffee00] Format not on whitelist 'wav,...'": the demuxer FFmpeg
# chose, which is not read.
_NOT_ON_WHITELIST = re.compile(r"^\[([^\]@ ]+) @ 0x[0-9a-f]+\] Format not on whitelist ", re.M)


def _ffmpeg_reason(path: StrPath, said: str, how: str) -> str:
    """What ffmpeg's failure means, in the words of the tool's decoder where it
    has them (which shares FFmpeg's libraries and its words for a file it cannot
    open or read)."""
    refused = _NOT_ON_WHITELIST.search(said)
    if refused:
        return _media_formats().refusal(refused.group(1))
    if said.endswith("Output file #0 does not contain any stream"):
        return "no audio stream"
    url = "file:" + _text(_absolute(path)) + ": "
    last = said.rsplit("\n", 1)[-1]
    if last.startswith(url):
        return last[len(url):]
    return "ffmpeg could not decode it (%s)%s" % (how, ": " + said if said else "")


def _decode_with_ffmpeg(path: StrPath, refusal: str, max_seconds: Optional[float] = None) -> bytearray:
    """The file's audio as native float32 samples, 16 kHz mono, decoded by ffmpeg,
    stopped (and ffmpeg killed) once it passes max_seconds of audio (None: the
    library's limit, as for the tool without --max-audio-seconds, which
    quillon-dask follows)."""
    name = _text(os.fsencode(path))  # a name that is not UTF-8 written as the library writes it
    command = _ffmpeg_command(path)
    try:
        proc = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, bufsize=0,
        )
    except FileNotFoundError:
        raise QuillonError(
            "%s; transcribe_file() needs the ffmpeg program to read this file: "
            "install ffmpeg (Debian: apt install ffmpeg)" % refusal, name
        ) from None
    except OSError as exc:
        raise QuillonError("%s, and ffmpeg cannot be started: %s" % (refusal, exc), name) from None
    stderr = _Stderr(proc.stderr)
    # one sample more than the limit says that there is more
    most = 4 * (_sample_limit(max_seconds) + 1)
    samples = bytearray()
    filled = 0
    try:
        assert proc.stdout is not None
        while filled < most:
            if len(samples) - filled < _READ_SIZE:
                samples.extend(bytes(min(_READ_SIZE, most - len(samples))))
            with memoryview(samples) as view, view[filled:] as free:
                got = proc.stdout.readinto(free)
            if not got:
                break
            filled += got
        status = None if filled >= most else proc.wait()
    finally:
        if proc.returncode is None:
            # past the limit, Ctrl-C, or any failure here: the decoder stops too
            proc.kill()
            proc.wait()
        proc.stdout.close()  # type: ignore[union-attr]
        said = stderr.text()
        proc.stderr.close()  # type: ignore[union-attr]
    if status is None:
        raise QuillonError(_too_long(max_seconds), name)
    if status != 0:
        how = "signal %d" % -status if status < 0 else "exit status %d" % status
        raise QuillonError(_ffmpeg_reason(path, said, how), name)
    del samples[filled - filled % 4:]
    if not samples:
        raise QuillonError("the audio stream holds no samples", name)
    return samples
