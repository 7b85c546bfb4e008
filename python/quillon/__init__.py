"""Offline speech-to-text with whisper.cpp, through the Quillon shared library.

    import quillon

    with quillon.Model("ggml-base.bin") as model:
        doc = model.transcribe_file("speech.wav", language="en")
        print(doc["language"], doc["text_full"])
        for seg in doc["segments"]:
            print(seg["t0_ms"] / 100, seg["t1_ms"] / 100, seg["text"])

"t0_ms" and "t1_ms" count 10-millisecond units, as whisper.cpp reports them:
250 means 2.5 seconds.

One model per process
---------------------
The library holds a single model for the whole process. Creating a second
``Model`` replaces the first: the older object stays usable, but its calls go
to whatever model is loaded at that moment (the newer one), or raise
``QuillonError("no model loaded — call quillon_load first")`` when none is.
A failed ``Model(path)`` also leaves no model loaded, because the library frees
the previous model before reading the new file. ``close()`` unloads only while
the object is still the most recently loaded one, so closing a replaced Model
never takes the model away from its successor. A Model is not unloaded when it
is garbage collected: call ``close()`` or use it as a context manager.

Finding the library
-------------------
1. the full path in the environment variable ``QUILLON_LIBRARY``;
2. ``libquillon.so.1`` or ``libquillon.so`` next to this file;
3. ``ctypes.util.find_library("quillon")``, then ``libquillon.so.1`` on the
   system library path.

The library is opened on first use, so importing this package never fails for
want of it; the first call raises ``QuillonError`` instead.

Calls may come from any thread; the library runs one transcription at a time.
"""

import array
import ctypes
import ctypes.util
import json
import os
import sys
import threading
from pathlib import Path
from typing import Any, Iterable, List, Optional, Union, cast

from typing import TypedDict

__all__ = [
    "Model",
    "QuillonError",
    "Segment",
    "Transcription",
    "version",
]

__version__ = "1.0.0"

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Samples = Union[Iterable[float], bytes, bytearray, memoryview, "array.array[float]", Any]


class Segment(TypedDict):
    t0_ms: int
    t1_ms: int
    text: str


class Transcription(TypedDict):
    language: str
    text_full: str
    segments: List[Segment]


class QuillonError(Exception):
    """A failure reported by the library (or the library could not be opened).

    ``message`` is the library's text unchanged, e.g.
    ``"unknown language code: xx (use \\"auto\\" or e.g. \\"en\\",\\"zh\\")"``.
    """

    message: str

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()

# Lets close() tell whether its object is still the one whose model is loaded.
_state_lock = threading.Lock()
_current_token: Optional[object] = None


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
    return cast(Transcription, doc)


_NATIVE_FLOAT32 = {"f", "@f", "=f", "<f" if sys.byteorder == "little" else ">f"}
_RAW_BYTES = {"B", "b", "c", "@B", "=B", "@b", "=b"}
_OTHER_FLOATS = {"d", "@d", "=d", "e", "@e", "=e"}


def _float_buffer(samples: Samples) -> "ctypes.Array[ctypes.c_float]":
    if isinstance(samples, str):
        raise TypeError("samples must be numbers or a float32 buffer, not str")
    try:
        view = memoryview(samples)
    except TypeError:
        try:
            view = memoryview(array.array("f", samples))
        except TypeError as exc:
            raise TypeError(
                "samples must be a sequence of floats or a float32 buffer: %s" % exc
            ) from None
    fmt = view.format
    if fmt not in _NATIVE_FLOAT32 and fmt not in _RAW_BYTES and fmt not in _OTHER_FLOATS:
        raise TypeError("a samples buffer must hold float32 values, not format %r" % fmt)
    flat = view.cast("B") if view.c_contiguous else memoryview(view.tobytes())
    if fmt in _OTHER_FLOATS:
        # Numbers of another float width are converted, not reinterpreted.
        flat = memoryview(array.array("f", flat.cast(fmt[-1]).tolist())).cast("B")
    elif flat.nbytes % 4:
        raise ValueError(
            "a byte buffer of float32 samples needs a length divisible by 4, not %d" % flat.nbytes
        )
    # Copied, so the caller may resize or free its buffer on another thread
    # while the library reads.
    return (ctypes.c_float * (flat.nbytes // 4)).from_buffer_copy(flat)


class Model:
    """The process's whisper.cpp model; see the module text for the one-model rule."""

    def __init__(self, path: StrPath) -> None:
        global _current_token
        lib = _library()
        encoded = _c_string(os.fsencode(path), "model path")
        token = object()
        with _state_lock:
            if lib.quillon_load(encoded) != 0:
                message = _last_error(lib)
                # The library dropped the earlier model before failing.
                if message.startswith("failed to load whisper model"):
                    _current_token = None
                raise QuillonError(message)
            _current_token = token
        self._token: Optional[object] = token
        self.path: str = os.fsdecode(path)

    @property
    def is_current(self) -> bool:
        """False once another Model replaced this one or it was closed."""
        return self._token is not None and self._token is _current_token

    def close(self) -> None:
        """Unloads the model, unless a newer Model has replaced it. Idempotent."""
        global _current_token
        with _state_lock:
            if self._token is not None and self._token is _current_token:
                _library().quillon_unload()
                _current_token = None
            self._token = None

    def __enter__(self) -> "Model":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "current" if self.is_current else "replaced or closed"
        return "<quillon.Model %r (%s)>" % (self.path, state)

    def transcribe_file(
        self, path: StrPath, language: Optional[str] = None, translate: bool = False
    ) -> Transcription:
        """Transcribes a 16 kHz mono WAV file (16-bit PCM or 32-bit float).

        language: None, "" or "auto" detect it; otherwise a code such as "en"
        or a lower-case name such as "english". translate=True renders the
        speech in English; "language" in the result stays the spoken one.
        Raises QuillonError with the library's message on any failure.
        """
        lib = _library()
        encoded = _c_string(os.fsencode(path), "path")
        ptr = lib.quillon_transcribe_file(encoded, _language(language), 1 if translate else 0)
        return _take_document(lib, ptr)

    def transcribe(
        self, samples: Samples, language: Optional[str] = None, translate: bool = False
    ) -> Transcription:
        """Transcribes 16 kHz mono samples, nominally -1.0 to 1.0.

        samples: a sequence of floats; a bytes-like object holding native
        float32 values; or any buffer of float32 (array('f'), a numpy float32
        array). Float64 buffers are converted. The samples are copied, never
        kept. language and translate are as for transcribe_file().
        """
        lib = _library()
        buf = _float_buffer(samples)
        count = len(buf)
        if count > 0x7FFFFFFF:
            raise ValueError("too many samples for one call: %d" % count)
        pointer = ctypes.cast(buf, ctypes.POINTER(ctypes.c_float)) if count else None
        ptr = lib.quillon_transcribe_pcm(pointer, count, _language(language), 1 if translate else 0)
        return _take_document(lib, ptr)


def version() -> str:
    """The shared library's version, e.g. "1.0.0"."""
    return _text(_library().quillon_version())
