"""The native binding: finding and opening libquillon, declaring its C functions,
and turning what they return (texts, documents) into Python values.

Its own unit because it is the one place that speaks ctypes to the library; the
rest of the package calls it through these helpers.
"""

import ctypes
import ctypes.util
import json
import os
import threading
from pathlib import Path
from typing import List, Optional, cast

from ._types import QuillonError, Transcription

_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()

# The documents received from the library and the quillon_free_string calls that handed
# them back, for the tests: the two must stay equal.
documents = {"received": 0, "freed": 0}
_documents_lock = threading.Lock()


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
    with _documents_lock:
        documents["received"] += 1
    try:
        raw = ctypes.string_at(ptr)
    finally:
        lib.quillon_free_string(ptr)
        with _documents_lock:
            documents["freed"] += 1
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


def version() -> str:
    """The shared library's version, "MAJOR.MINOR.PATCH"."""
    return _text(_library().quillon_version())
