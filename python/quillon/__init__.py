"""Offline speech-to-text with whisper.cpp, through the Quillon shared library.

    import quillon

    with quillon.Model() as model:          # the bundled digits model
        print(model.transcribe_file("digits.wav")["text_full"])

    with quillon.Model("ggml-base.bin") as model:
        doc = model.transcribe_file("speech.wav", language="en")
        print(doc["language"], doc["text_full"])
        for seg in doc["segments"]:
            print(seg["t0_ms"] / 100, seg["t1_ms"] / 100, seg["text"])

"t0_ms" and "t1_ms" count 10-millisecond units, as whisper.cpp reports them:
250 means 2.5 seconds.

``Model()`` without a path loads the model installed with the package,
ggml-quillon-digits.bin, which knows the spoken digits zero to nine in English,
German and Chinese. A copy of the package without it (the source tree) needs a
path.

Samples
-------
``transcribe(samples)`` takes 16 kHz mono audio, nominally -1.0 to 1.0, as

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

``__version__`` is the version of the library the wheel was built with (the
one it carries); in a source tree, which has no version of its own, it is
``version()``, the version of the library it opens.

Calls may come from any thread; the library runs one transcription at a time.
"""

import array
import ctypes
import ctypes.util
import json
import os
import struct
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

try:
    from ._version import __version__  # written into the wheel from the build it bundles
except ImportError:
    pass  # the source tree: __getattr__ below answers with the library's version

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


class Model:
    """The process's whisper.cpp model; see the module text for the one-model rule."""

    def __init__(self, path: Optional[StrPath] = None) -> None:
        """Loads the model file at path, or without one the model bundled with the package."""
        global _current_token
        lib = _library()
        if path is None:
            path = _bundled_model()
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
        ptr = lib.quillon_transcribe_pcm(pointer, count, _language(language), 1 if translate else 0)
        return _take_document(lib, ptr)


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
