"""Model: the process's one loaded model, and transcriptions with it.

Its own unit because it holds the one-model rule (which Model is current, and
what a replaced or closed one says) and joins the other parts: the binding, the
call line, samples and media.
"""

import ctypes
import os
from typing import Any, Optional, cast

from ._binding import _c_string, _language, _last_error, _library, _take_document, _text
from ._bundled import _bundled_model
from ._calls import _holding, _locked
from ._media import (
    DEFAULT_MAX_AUDIO_SECONDS,
    _WAV_LAYOUT_REFUSALS,
    _check_max_seconds,
    _decode_with_ffmpeg,
    _input_problem,
    _may_be_longer,
)
from ._samples import _float_buffer
from ._types import QuillonError, Samples, StrPath, Transcription
from .models import is_name, path as model_path

# The Model whose model the library holds, read and changed under the call line's lock.
_current: Optional["Model"] = None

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


class Model:
    """The process's whisper.cpp model; see the module text for the one-model rule."""

    def __init__(self, path: Optional[StrPath] = None, download: bool = True) -> None:
        """Loads the model file at path, or without one the model bundled with the package.

        path may also be a model name such as "tiny" or "base-q8_0" (a text with no '/',
        not ending in .bin, that is no existing file): its file in the models cache,
        pulled there first if missing unless download=False (see quillon.models).
        """
        global _current
        lib = _library()
        if path is None:
            path = _bundled_model()
        elif is_name(path):
            path = model_path(cast(str, path), download=download)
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
