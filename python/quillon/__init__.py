"""Offline speech-to-text with whisper.cpp, through the Quillon shared library.

    import quillon

    with quillon.Model() as model:          # the bundled digits model
        print(model.transcribe_file("digits.wav")["text_full"])

    with quillon.Model("ggml-base.bin") as model:
        doc = model.transcribe_file("speech.wav", language="en")
        print(doc["language"], doc["text_full"])
        for seg in doc["segments"]:
            print(seg["start"], seg["end"], seg["text"])

    # from asyncio, without blocking the event loop:
    doc = await asyncio.to_thread(model.transcribe_file, "talk.mp3")

Each segment has "start" and "end" in seconds, and "t0_ms" and "t1_ms" as
the library gives them, which despite their names count 10-millisecond units
(whisper.cpp's): "t0_ms": 250 is "start": 2.5.

``Model()`` without a path loads the model installed with the package,
ggml-quillon-digits.bin, which knows the spoken digits zero to nine in English,
German and Chinese. A copy of the package without it (the source tree) needs a
path.

Samples
-------
``transcribe(samples)`` takes 16 kHz mono audio, -1.0 to 1.0 (the library
clips a sample beyond that and refuses one that is NaN or infinite), as

* a one-dimensional buffer of floats: float32 in either byte order is taken as
  it is; float16 and float64 are converted to float32 (array('f'), array('d'),
  numpy float16/float32/float64 arrays, strided views of them);
* bytes or bytearray holding native float32 values;
* any other iterable of numbers (a list, a generator).

Buffers of integers (int8, uint8, int16, ... such as array('h') or a numpy
int16 array) and buffers of more than one dimension raise ``TypeError``. Integer
PCM is refused rather than scaled because its full scale is not known here:
16-bit samples become floats with ``samples / 32768.0``. A stereo array has to
be mixed or one channel chosen (``samples[:, 0]``) by the caller.

Any media file
--------------
``transcribe_file(path)`` hands a WAV file that the library reads itself (16 kHz
mono, 16-bit PCM or 32-bit float) to the library as it is. Any other file whose
layout the library refuses (MP3, M4A, FLAC, Ogg, Opus, MP4 and other video, WAV
at another rate, in stereo, RF64, ...) is decoded by the ``ffmpeg`` program,
mixed down to mono and resampled to 16 kHz, and its samples transcribed. Only
local files are read: a name such as ``http://host/x`` or ``-i`` is a file name
in the current folder. A file is decoded from its own bytes only: ffmpeg may use
only the demuxers that media-formats.txt lists, so a playlist or a list of files
(HLS, ffconcat) raises "hls playlists are refused: ..." instead of giving the
words of the files it names. ``max_audio_seconds`` (default 3600, an hour; None:
no limit but the library's) holds while ffmpeg decodes: past it ffmpeg is
stopped and "longer than the limit of N s of audio" raised. Without ffmpeg on
PATH such a file raises a ``QuillonError`` saying to install it (Debian:
``apt install ffmpeg``).

One model per process
---------------------
The library holds a single model for the whole process, so there is one
current ``Model`` at a time. Creating a second ``Model`` replaces the first:
the older object's calls then raise ``QuillonError("this Model was replaced by
Model('...')")``, and after ``close()`` they raise ``QuillonError("this Model
is closed")``; a Model never transcribes with another one's model. Loading
waits for a transcription that is running, and a transcription that another
thread starts on the old Model while the new one loads raises that error once
the load is over: a program that changes models while serving hands the new
Model to its threads. A failed ``Model(path)`` also leaves no model loaded (the
library frees the previous model before reading the new file), except that an
empty path changes nothing. ``close()`` unloads only while the object is the
current one, so closing a replaced Model never takes the model away from its
successor. A Model is not unloaded when it is garbage collected: call
``close()`` or use it as a context manager.

Threads, asyncio and Ctrl-C
---------------------------
Calls may come from any thread, and run one at a time, in the order they were
made: the library runs one transcription at a time. The GIL is released during
a transcription, so other threads run meanwhile; from asyncio,
``await asyncio.to_thread(model.transcribe_file, path)`` keeps the event loop
running.

Ctrl-C during a transcription in the main thread raises ``KeyboardInterrupt``
at once. The library cannot stop a transcription half-way: it goes on in the
background to its end, its result is dropped, and the next call waits for it.
A program that exits meanwhile after catching the ``KeyboardInterrupt`` waits
at exit for it too (a process that ends under a running transcription can
crash in the speech library's teardown); a second Ctrl-C then ends the process
at once, as an uncaught one does at any time.

Finding the library
-------------------
1. the full path in the environment variable ``QUILLON_LIBRARY``;
2. ``libquillon.so.1`` or ``libquillon.so`` next to this file;
3. ``ctypes.util.find_library("quillon")``, then ``libquillon.so.1`` on the
   system library path.

The library is opened on first use, so importing this package never fails for
want of it; the first call raises ``QuillonError`` instead.

``__version__`` is the version of the library the wheel was built with (the
one it carries); in a source tree, which has no version of its own, it is
``version()``, the version of the library it opens.
"""

import array
import atexit
import collections
import contextlib
import ctypes
import ctypes.util
import errno
import json
import os
import queue
import re
import signal
import stat
import struct
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union, cast

from typing import TypedDict

__all__ = [
    "DEFAULT_MAX_AUDIO_SECONDS",
    "Model",
    "QuillonError",
    "Segment",
    "Transcription",
    "version",
]

try:
    from ._version import __version__  # written into the wheel from the build it bundles
except ImportError:
    pass  # the source tree: __getattr__ below answers with the library's version

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Samples = Union[Iterable[float], bytes, bytearray, memoryview, "array.array[float]", Any]


class Segment(TypedDict):
    t0_ms: int
    """The start in 10-millisecond units, as whisper.cpp counts it (250: 2.5 s)."""
    t1_ms: int
    """The end in 10-millisecond units."""
    text: str
    start: float
    """The start in seconds: t0_ms / 100."""
    end: float
    """The end in seconds: t1_ms / 100."""


class Transcription(TypedDict):
    language: str
    text_full: str
    segments: List[Segment]


class QuillonError(Exception):
    """A failure reported by the library, or by the package around it.

    ``message`` is the library's text unchanged, e.g.
    ``"unknown language code: xx (use \\"auto\\" or e.g. \\"en\\",\\"zh\\")"``,
    or the package's own: a replaced or closed Model, the library not found.
    For a file that cannot be transcribed, ``file`` is its path and ``message``
    says why in the words of the quillon tool and the other hosts
    (``"No such file or directory"``, ``"is a directory"``, ``"hls playlists
    are refused: ..."``, ``"longer than the limit of 3600 s of audio"``); the
    exception's text is then ``"FILE: MESSAGE"``, as the tool writes it.
    ``file`` is None otherwise.
    """

    message: str
    file: Optional[str]

    def __init__(self, message: str, file: Optional[str] = None) -> None:
        super().__init__(message if file is None else "%s: %s" % (file, message))
        self.message = message
        self.file = file

    def __reduce__(self) -> Any:
        # pickled (to another process) with the file apart, not as the joined text
        return (type(self), (self.message, self.file))


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


class _OrderedLock:
    """A lock handed to its waiters in the order they asked for it.

    threading.Lock promises no order: the thread that releases it may take it
    straight back, and a thread transcribing in a loop could keep a load (or
    another thread's transcriptions) waiting for as long as it goes on. The
    library keeps the order of its calls, and this keeps it too.
    """

    def __init__(self) -> None:
        self._mutex = threading.Lock()
        self._held = False
        self._waiters: "collections.deque[Any]" = collections.deque()

    def acquire(self) -> None:
        with self._mutex:
            if not self._held:
                self._held = True
                return
            turn = threading.Lock()
            turn.acquire()
            self._waiters.append(turn)
        try:
            turn.acquire()  # released by the holder, which hands the lock over as it does
        except BaseException:
            # Ctrl-C while waiting: leave the queue, or pass on a turn that came meanwhile.
            with self._mutex:
                handed_over = turn not in self._waiters
                if not handed_over:
                    self._waiters.remove(turn)
            if handed_over:
                self.release()
            raise

    def release(self) -> None:
        with self._mutex:
            if self._waiters:
                self._waiters.popleft().release()
            else:
                self._held = False

    def __enter__(self) -> None:
        self.acquire()

    def __exit__(self, *exc_info: object) -> None:
        self.release()


# Held across every check of which Model is current and the library call that
# relies on it, and across loads and unloads, so that no call can run on a model
# that another thread loaded between the two.
_lock = _OrderedLock()
_current: Optional["Model"] = None


def _holding() -> Any:
    """The package lock, for loads and unloads."""
    if _exiting and threading.current_thread() is threading.main_thread():
        return contextlib.nullcontext()
    return _lock


def _reset_after_fork() -> None:
    # The child has only the forking thread: a holder or waiter elsewhere is
    # gone, and so is the main thread's helper (_locked).
    global _lock, _helper_jobs
    _lock = _OrderedLock()
    _helper_jobs = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_after_fork)


# Set once the exit has waited for the calls under way and taken the lock for
# good; from then on only the main thread (later exit handlers) calls, unlocked.
_exiting = False


def _wait_for_calls_at_exit() -> None:
    # A process that exits while another thread is inside a transcription can
    # crash as the speech library's runtime is torn down under it. An uncaught
    # KeyboardInterrupt ends the interpreter with SIGINT, which runs no teardown,
    # so only other exits wait; a Ctrl-C during the wait ends the process so too.
    global _exiting
    if isinstance(getattr(sys, "last_value", None), KeyboardInterrupt):
        return
    try:
        _lock.acquire()  # and kept, so that no other thread starts a call during the teardown
        _exiting = True
    except KeyboardInterrupt:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)


atexit.register(_wait_for_calls_at_exit)


class _Call:
    __slots__ = ("done", "result", "error", "abandoned")

    def __init__(self) -> None:
        self.done = threading.Event()
        self.result: Any = None
        self.error: Optional[BaseException] = None
        self.abandoned = False


# How often the main thread looks up from a call it waits for, at most, so that
# a signal's handler runs even where a wait cannot be interrupted.
_WAIT_SLICE = 0.1


def _serve(jobs: "queue.SimpleQueue[Any]") -> None:
    while True:
        work, call = jobs.get()
        try:
            _lock.acquire()
            try:
                if not call.abandoned:
                    call.result = work()
            finally:
                _lock.release()
        except BaseException as exc:
            call.error = exc
        finally:
            call.done.set()
        del work, call


_helper_jobs: "Optional[queue.SimpleQueue[Any]]" = None


def _locked(work: Any) -> Any:
    """work() under the package lock, in call order.

    Signals reach only the main thread, and a signal's handler runs only once
    a foreign call has returned; so the main thread's calls run in a helper
    thread while it waits, and Ctrl-C raises KeyboardInterrupt at once. The
    abandoned call still runs to its end and frees its document; one still
    waiting for its turn is skipped. The helper lives as long as the process,
    so the speech library's thread runtime sees one calling thread, as it does
    without the helper, rather than a new one at every call.
    """
    global _helper_jobs
    if threading.current_thread() is not threading.main_thread():
        with _lock:
            return work()
    if _exiting:
        return work()
    if _helper_jobs is None:
        jobs: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        threading.Thread(target=_serve, args=(jobs,), name="quillon calls", daemon=True).start()
        _helper_jobs = jobs
    call = _Call()
    _helper_jobs.put((work, call))
    try:
        while not call.done.wait(_WAIT_SLICE):
            pass
    except BaseException:
        call.abandoned = True
        raise
    error, call.error = call.error, None
    if error is not None:
        raise error
    return call.result


def _candidates() -> List[str]:
    here = Path(__file__).resolve().parent
    names = [str(here / "libquillon.so.1"), str(here / "libquillon.so")]
    found = [n for n in names if os.path.exists(n)]
    system = ctypes.util.find_library("quillon")
    if system:
        found.append(system)
    found.append("libquillon.so.1")
    return found


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    # Texts that must be freed come back as c_void_p: a c_char_p restype would
    # copy them into bytes and lose the pointer that quillon_free_string needs.
    lib.quillon_load.argtypes = [ctypes.c_char_p]
    lib.quillon_load.restype = ctypes.c_int
    lib.quillon_unload.argtypes = []
    lib.quillon_unload.restype = None
    lib.quillon_last_error.argtypes = []
    lib.quillon_last_error.restype = ctypes.c_char_p
    lib.quillon_version.argtypes = []
    lib.quillon_version.restype = ctypes.c_char_p
    lib.quillon_free_string.argtypes = [ctypes.c_void_p]
    lib.quillon_free_string.restype = None
    lib.quillon_transcribe_pcm.argtypes = [
        ctypes.POINTER(ctypes.c_float),
        ctypes.c_int,
        ctypes.c_char_p,
        ctypes.c_int,
    ]
    lib.quillon_transcribe_pcm.restype = ctypes.c_void_p
    lib.quillon_transcribe_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    lib.quillon_transcribe_file.restype = ctypes.c_void_p
    return lib


def _library() -> ctypes.CDLL:
    global _lib
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is not None:
            return _lib
        explicit = os.environ.get("QUILLON_LIBRARY")
        if explicit:
            # An explicit choice that fails must not silently fall back to
            # some other copy of the library.
            try:
                lib = ctypes.CDLL(explicit)
            except OSError as exc:
                raise QuillonError(
                    "cannot load the Quillon library from QUILLON_LIBRARY=%s: %s" % (explicit, exc)
                ) from None
        else:
            lib = None
            tried = _candidates()
            for name in tried:
                try:
                    lib = ctypes.CDLL(name)
                    break
                except OSError:
                    continue
            if lib is None:
                raise QuillonError(
                    "cannot find the Quillon library (tried %s); set QUILLON_LIBRARY to "
                    "the full path of libquillon.so" % ", ".join(tried)
                )
        try:
            _lib = _declare(lib)
        except AttributeError as exc:
            raise QuillonError("not a Quillon library: %s" % exc) from None
        return _lib


def _text(raw: Optional[bytes]) -> str:
    # Messages may quote a non-UTF-8 path or language byte for byte.
    return (raw or b"").decode("utf-8", "backslashreplace")


def _last_error(lib: ctypes.CDLL) -> str:
    return _text(lib.quillon_last_error())


def _c_string(value: bytes, what: str) -> bytes:
    if b"\0" in value:
        raise ValueError("%s contains a NUL character" % what)
    return value


def _language(language: Optional[str]) -> Optional[bytes]:
    if language is None:
        return None
    if not isinstance(language, str):
        raise TypeError("language must be a str or None, not %s" % type(language).__name__)
    # surrogateescape lets a str decoded that way pass its original bytes on,
    # as os.fsencode does for paths.
    return _c_string(language.encode("utf-8", "surrogateescape"), "language")


def _take_document(lib: ctypes.CDLL, ptr: Optional[int]) -> Transcription:
    if not ptr:
        raise QuillonError(_last_error(lib))
    try:
        raw = ctypes.string_at(ptr)
    finally:
        lib.quillon_free_string(ptr)
    try:
        doc = json.loads(raw.decode("utf-8"))
    except ValueError as exc:
        raise QuillonError("the library returned an unreadable document: %s" % exc) from None
    if not isinstance(doc, dict):
        raise QuillonError("the library returned an unexpected document: %r" % (doc,))
    if "error" in doc:
        raise QuillonError(str(doc["error"]))
    for seg in doc.get("segments", ()):
        seg["start"] = seg["t0_ms"] / 100
        seg["end"] = seg["t1_ms"] / 100
    return cast(Transcription, doc)


_SWAPPED_ORDER = ">!" if sys.byteorder == "little" else "<"
_INTEGER_CODES = "bBhHiIlLqQnN"
# Half-precision values go through struct in slices, so that a long recording
# never becomes one tuple of Python floats.
_HALF_SLICE = 1 << 16


def _buffer_kind(samples: object, view: memoryview) -> str:
    """Names a refused buffer the way its owner knows it, e.g. "int16 (numpy.ndarray, format 'h')"."""
    fmt = view.format
    cls = type(samples)
    owner = cls.__name__ if cls.__module__ == "builtins" else "%s.%s" % (cls.__module__, cls.__name__)
    code = fmt.lstrip("@=<>!")
    element = getattr(samples, "dtype", None)
    if element is None and len(code) == 1 and code in _INTEGER_CODES:
        element = "%sint%d" % ("u" if code.isupper() else "", 8 * view.itemsize)
    elif element is None and len(code) == 1 and code in "efd":
        element = "float%d" % (8 * view.itemsize)
    if element is None:
        return "%s with format %r" % (owner, fmt)
    return "%s (%s, format %r)" % (element, owner, fmt)


def _float_buffer(samples: Samples) -> "ctypes.Array[ctypes.c_float]":
    if isinstance(samples, str):
        raise TypeError("samples must be numbers or a float32 buffer, not str")
    try:
        view = memoryview(samples)
    except TypeError:
        try:
            converted = array.array("f", samples)
        except TypeError as exc:
            raise TypeError(
                "samples must be a sequence of floats or a float32 buffer: %s" % exc
            ) from None
        return (ctypes.c_float * len(converted)).from_buffer_copy(converted)
    fmt = view.format
    if view.ndim != 1:
        raise TypeError(
            "samples must be one-dimensional (mono), got shape %s of %s"
            % (tuple(view.shape or ()), _buffer_kind(samples, view))
        )
    order, code = fmt[:-1], fmt[-1:]
    if order not in ("", "@", "=", "<", ">", "!") or code not in "efdBc":
        if code in _INTEGER_CODES and order in ("", "@", "=", "<", ">", "!"):
            raise TypeError(
                "samples must be floats, got %s: integers are not scaled here, convert "
                "them first (16-bit PCM: samples / 32768.0)" % _buffer_kind(samples, view)
            )
        raise TypeError("samples must be a buffer of floats, got %s" % _buffer_kind(samples, view))
    if code in "Bc":
        # Unsigned bytes are float32 samples only when they come as a byte
        # string; any other byte buffer (array('B'), numpy uint8) holds integers.
        if not isinstance(view.obj, (bytes, bytearray)):
            raise TypeError(
                "samples must be floats, got %s: only bytes and bytearray are read as "
                "packed float32 samples" % _buffer_kind(samples, view)
            )
        if view.nbytes % 4:
            raise ValueError(
                "a byte buffer of float32 samples needs a length divisible by 4, not %d"
                % view.nbytes
            )
        count = view.nbytes // 4
    else:
        count = len(view)
    swapped = bool(order) and order in _SWAPPED_ORDER
    # A contiguous buffer is read in place when possible: ctypes copies from any
    # contiguous buffer, array.frombytes only from bytes, and memoryview casts
    # to bytes only from a format without an explicit byte order (ctypes' "<f").
    data: Union[bytes, memoryview]
    if view.c_contiguous and order in ("", "@"):
        data = view.cast("B")
    elif view.c_contiguous and code in "Bcf" and not swapped:
        data = view
    else:
        data = view.tobytes()

    if code in "Bcf" and not swapped:
        result = (ctypes.c_float * count).from_buffer_copy(data)
    elif code in "fd":
        values = array.array(code)
        values.frombytes(data)
        if swapped:
            values.byteswap()
        if code == "d":
            values = array.array("f", values)
        result = (ctypes.c_float * count).from_buffer_copy(values)
    else:
        half = memoryview(data)
        prefix = order if order in ("<", ">", "!") else "="
        result = (ctypes.c_float * count)()
        for first in range(0, count, _HALF_SLICE):
            chunk = half[2 * first : 2 * (first + _HALF_SLICE)]
            result[first : first + len(chunk) // 2] = struct.unpack(
                "%s%de" % (prefix, len(chunk) // 2), chunk
            )
    # Always a copy, so the caller may resize or free its buffer on another
    # thread while the library reads.
    return result


_DEFAULT_MODEL_NAME = "ggml-quillon-digits.bin"


def _bundled_model() -> str:
    path = Path(__file__).resolve().parent / _DEFAULT_MODEL_NAME
    if not path.is_file():
        raise QuillonError(
            "no model path given, and this copy of the package has no bundled model "
            "(%s): pass the path of a whisper.cpp model file" % path
        )
    return str(path)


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

_NO_MODEL = "no model loaded \u2014 call quillon_load first"
# Failures after which the library holds no model, and what the Model says from then on.
# Only code outside this package unloads the model of the current Model.
_GONE_AFTER = {
    _NO_MODEL: "this Model's model was unloaded outside this package: create a new Model()",
    "whisper_full failed with code -7": (
        'this Model\'s model was dropped by the library after "whisper_full failed with '
        'code -7": create a new Model()'
    ),
}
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
    """cli/media-formats.txt: the demuxers whose files are decoded, and the words
    for the others. The wheel carries the file beside this one; a source tree
    has it in cli/."""

    def __init__(self) -> None:
        here = Path(__file__).resolve().parent
        candidates = [here / "media-formats.txt", here.parent.parent / "cli" / "media-formats.txt"]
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
        return (bytes(self.head) + cut + bytes(self.tail)).decode("utf-8", "replace").strip()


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


class Model:
    """The process's whisper.cpp model; see the module text for the one-model rule."""

    def __init__(self, path: Optional[StrPath] = None) -> None:
        """Loads the model file at path, or without one the model bundled with the package."""
        global _current
        lib = _library()
        if path is None:
            path = _bundled_model()
        encoded = _c_string(os.fsencode(path), "model path")
        self.path: str = os.fsdecode(path)
        self._gone: Optional[str] = None
        with _holding():
            previous = _current
            # Marked before the load, so that a KeyboardInterrupt raised as it
            # returns cannot leave the old Model in place over the new model.
            _current = None
            if previous is not None:
                previous._gone = (
                    "this Model was replaced by Model(%r): the process holds one model, "
                    "the last one loaded" % self.path
                )
            if lib.quillon_load(encoded) != 0:
                message = _last_error(lib)
                if previous is not None:
                    if message == "model_path is NULL or empty":
                        # the library kept the model it had
                        _current, previous._gone = previous, None
                    else:
                        previous._gone = (
                            "this Model was replaced by Model(%r), which failed to load: "
                            "no model is loaded" % self.path
                        )
                raise QuillonError(message)
            _current = self

    @property
    def is_current(self) -> bool:
        """False once another Model replaced this one or it was closed."""
        return _current is self

    def close(self) -> None:
        """Unloads the model, unless a newer Model has replaced it. Idempotent."""
        global _current
        with _holding():
            if _current is self:
                _current = None
                _library().quillon_unload()
            self._gone = "this Model is closed"

    def __enter__(self) -> "Model":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.is_current:
            state = "current"
        elif self._gone == "this Model is closed":
            state = "closed"
        else:
            state = "replaced"
        return "<quillon.Model %r (%s)>" % (self.path, state)

    def _run(self, lib: ctypes.CDLL, call: Any) -> Transcription:
        """The document of call() (a library transcription), run while this Model is current."""

        def work() -> Transcription:
            global _current
            if _current is not self:
                raise QuillonError(self._gone or "this Model is closed")
            try:
                return _take_document(lib, call())
            except QuillonError as exc:
                gone = _GONE_AFTER.get(exc.message)
                if gone is None:
                    raise
                _current, self._gone = None, gone
                if exc.message == _NO_MODEL:
                    raise QuillonError(gone) from None  # the library's words name its C function
                raise

        return cast(Transcription, _locked(work))

    def transcribe_file(
        self, path: StrPath, language: Optional[str] = None, translate: bool = False,
        max_audio_seconds: Optional[float] = DEFAULT_MAX_AUDIO_SECONDS,
    ) -> Transcription:
        """Transcribes an audio or video file.

        A WAV file the library reads itself (16 kHz mono, 16-bit PCM or 32-bit
        float) goes to it as it is; any other file is decoded by the ffmpeg
        program first (see "Any media file" in the module text).
        language: None, "" or "auto" detect it; otherwise a code such as "en"
        or a lower-case name such as "english". translate=True renders the
        speech in English; "language" in the result stays the spoken one.
        max_audio_seconds: a file that holds more audio fails with "longer than
        the limit of N s of audio", found while it is decoded, before its memory
        is taken (default 3600, an hour); None: no limit but the library's
        2**31 - 1 samples (37 hours).
        Raises QuillonError on any failure: for the file itself with its
        ``file`` set and the hosts' shared words in ``message``.
        """
        lib = _library()
        encoded = _c_string(os.fsencode(path), "path")
        lang = _language(language)
        flag = 1 if translate else 0
        limit = _check_max_seconds(max_audio_seconds)
        name = _text(encoded)
        problem = _input_problem(path)
        if problem:
            raise QuillonError(problem, name)
        refusal = ("it may hold more than the limit of %g s of audio" % limit if limit is not None
                   else "it may hold more audio than one call can take")
        if not _may_be_longer(path, limit):
            try:
                return self._run(lib, lambda: lib.quillon_transcribe_file(encoded, lang, flag))
            except QuillonError as exc:
                if not exc.message.startswith(_WAV_LAYOUT_REFUSALS):
                    raise
                refusal = exc.message
        samples = _decode_with_ffmpeg(path, refusal, limit)
        count = len(samples) // 4
        buf = (ctypes.c_float * count).from_buffer(samples)
        return self._run(lib, lambda: lib.quillon_transcribe_pcm(buf, count, lang, flag))

    def transcribe(
        self, samples: Samples, language: Optional[str] = None, translate: bool = False
    ) -> Transcription:
        """Transcribes 16 kHz mono samples, nominally -1.0 to 1.0.

        samples: a sequence of floats; bytes or bytearray holding native
        float32 values; or a one-dimensional buffer of float32 in either byte
        order, float16 or float64 (array('f'), a numpy array), the last two
        converted to float32. Integer buffers and buffers of more than one
        dimension raise TypeError (see "Samples" in the module text). The
        samples are copied, never kept. language and translate are as for
        transcribe_file().
        """
        lib = _library()
        buf = _float_buffer(samples)
        count = len(buf)
        if count > 0x7FFFFFFF:
            raise ValueError("too many samples for one call: %d" % count)
        pointer = ctypes.cast(buf, ctypes.POINTER(ctypes.c_float)) if count else None
        lang = _language(language)
        flag = 1 if translate else 0
        return self._run(lib, lambda: lib.quillon_transcribe_pcm(pointer, count, lang, flag))


def version() -> str:
    """The shared library's version, "MAJOR.MINOR.PATCH"."""
    return _text(_library().quillon_version())


def __getattr__(name: str) -> str:
    # Only a source tree lacks _version.py. Its package belongs to no release of its own,
    # and is as new as the library it runs on, so the library is asked (when first read,
    # since importing the package never needs the library).
    if name == "__version__":
        return version()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
