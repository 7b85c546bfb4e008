"""The worker side of quillon.dask: the model each worker process loads once, and
the task that transcribes one file there.

Its own unit because it runs in the workers, apart from the client that sends
the tasks (see _batch.py).
"""

import contextlib
import ctypes
import logging
import os
import struct
import sys
import tempfile
import threading
import time
from typing import Any, Dict, Optional, Tuple

import distributed
from distributed import WorkerPlugin
from distributed.utils import sync

import quillon
from quillon._binding import _c_string, _language, _library
from quillon._media import _WAV_LAYOUT_REFUSALS, _decode_with_ffmpeg, _input_problem

PLUGIN_NAME = "quillon"
SAMPLE_RATE = 16000
# The scheduler keeps, per batch, how often each file's task has started, under this
# key of its task metadata: a count the scheduler itself keeps across worker deaths.
_ATTEMPTS_KEY = "quillon-attempts"


class _WorkerState:
    """What one worker process holds: its model, and where whisper.cpp's log goes."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.model: Optional[quillon.Model] = None
        self.model_path: Optional[str] = None
        self.threads: Optional[int] = None
        self.log_aside = False


_state = _WorkerState()


def _set_threads(threads: Optional[int]) -> None:
    if threads is not None:
        os.environ["QUILLON_THREADS"] = str(int(threads))
        _state.threads = int(threads)


def _keep_speech_log_aside() -> None:
    """Sends what is written to file descriptor 2 (whisper.cpp's log) to /dev/null.

    A local cluster's worker processes share the client's standard error, so each
    worker's whisper.cpp lines would land on the user's terminal. Python's own
    stderr, and so Dask's logging, moves to a copy of the old descriptor and is kept.
    """
    if _state.log_aside:
        return
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    try:
        kept = os.dup(2)
        devnull = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    old = sys.stderr
    try:
        new = open(kept, "w", buffering=1, encoding=getattr(old, "encoding", None) or "utf-8",
                   errors="backslashreplace", closefd=True)
    except OSError:
        os.close(kept)
        os.close(devnull)
        return
    os.dup2(devnull, 2)
    os.close(devnull)
    sys.stderr = new
    loggers = [logging.getLogger()] + [
        lg for lg in logging.Logger.manager.loggerDict.values() if isinstance(lg, logging.Logger)
    ]
    for lg in loggers:
        for handler in lg.handlers:
            if isinstance(handler, logging.StreamHandler) and handler.stream is old:
                handler.setStream(new)
    _state.log_aside = True


def _model_for(path: Optional[str], threads: Optional[int]) -> quillon.Model:
    """The worker's model, loaded on first use or when a batch asks for another one."""
    if path is None:
        # the worker's own choice, as the tool's default is its environment's
        path = os.environ.get("QUILLON_MODEL") or None
    with _state.lock:
        if threads is not None and threads != _state.threads:
            _set_threads(threads)
        model = _state.model
        if model is not None and model.is_current and _state.model_path == path:
            return model
        _state.model = None
        model = quillon.Model(path)
        _state.model, _state.model_path = model, path
        return model


class QuillonWorker(WorkerPlugin):
    """Loads the model once per worker process, with QUILLON_THREADS set first.

    model: the model's path as the workers see it (None: the worker's
    QUILLON_MODEL, else the package's bundled model); threads: QUILLON_THREADS (None: the worker's environment decides);
    verbose: leave whisper.cpp's log on the worker's standard error.
    A failed load is logged, not raised, so that the worker still joins and
    its tasks say why (they load the model themselves when it is missing).
    """

    name = PLUGIN_NAME

    def __init__(self, model: Optional[str] = None, threads: Optional[int] = None,
                 verbose: bool = False) -> None:
        self.model = model
        self.threads = threads
        self.verbose = verbose

    def setup(self, worker: Any) -> None:
        if not self.verbose:
            _keep_speech_log_aside()
        try:
            _model_for(self.model, self.threads)
        except Exception as exc:
            logging.getLogger("quillon.dask").error("quillon: cannot load the model: %s", exc)


def dask_setup(worker: Any) -> None:
    """For ``dask worker --preload quillon.dask``: QUILLON_MODEL, QUILLON_THREADS."""
    threads = os.environ.get("QUILLON_THREADS")
    QuillonWorker(
        model=os.environ.get("QUILLON_MODEL") or None,
        threads=int(threads) if threads and threads.isdigit() else None,
        verbose=os.environ.get("QUILLON_VERBOSE", "") not in ("", "0"),
    ).setup(worker)


def _library_wav_seconds(path: str) -> float:
    """The length of a WAV file the library has read, from its header: its data chunk's frames."""
    try:
        with open(path, "rb") as f:
            head = f.read(12)
            if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
                return -1.0
            align = 0
            while True:
                chunk = f.read(8)
                if len(chunk) < 8:
                    return -1.0
                cid, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
                if cid == b"fmt ":
                    body = f.read(size + (size & 1))
                    if len(body) >= 14:
                        align = struct.unpack("<H", body[12:14])[0]
                elif cid == b"data":
                    return size // align / SAMPLE_RATE if align else -1.0
                else:
                    f.seek(size + (size & 1), 1)
    except OSError:
        return -1.0


def _library_document(doc: Dict[str, Any]) -> Dict[str, Any]:
    """The library's own document: without the seconds the package adds to segments."""
    for seg in doc.get("segments", ()):
        seg.pop("start", None)
        seg.pop("end", None)
    return doc


def _transcribe_path(model: quillon.Model, path: str, language: Optional[str],
                     translate: bool) -> Tuple[Dict[str, Any], float]:
    """Model.transcribe_file, which also tells the audio's length (for subtitles' clamping).

    The same two steps as transcribe_file: the library reads its WAV files, ffmpeg the rest.
    """
    lib = _library()
    encoded = _c_string(os.fsencode(path), "path")
    lang = _language(language)
    flag = 1 if translate else 0
    try:
        doc = model._run(lib, lambda: lib.quillon_transcribe_file(encoded, lang, flag))
        return _library_document(dict(doc)), _library_wav_seconds(path)
    except quillon.QuillonError as exc:
        if not exc.message.startswith(_WAV_LAYOUT_REFUSALS):
            raise
        refusal = exc.message
    samples = _decode_with_ffmpeg(path, refusal)
    count = len(samples) // 4
    if count > 0x7FFFFFFF:
        raise ValueError("too many samples for one call: %d" % count)
    buf = (ctypes.c_float * count).from_buffer(samples)
    doc = model._run(lib, lambda: lib.quillon_transcribe_pcm(buf, count, lang, flag))
    return _library_document(dict(doc)), count / SAMPLE_RATE


def _count_attempt(token: str, index: int) -> int:
    """Counts this start of the file's task on the scheduler, through the worker's own
    connection; returns how many earlier starts died with their worker. A start that
    finished is no death even when its result is lost with its worker before the client
    took it: Dask then runs the task again."""
    keys = [_ATTEMPTS_KEY, token, str(index)]
    try:
        worker = distributed.get_worker()
        counts = sync(worker.loop, worker.scheduler.get_metadata, keys=keys, default=None) or [0, 0]
        started, finished = int(counts[0]), int(counts[1])
        sync(worker.loop, worker.scheduler.set_metadata, keys=keys, value=[started + 1, finished])
    except Exception:
        # No count to be had: the scheduler's own limit (KilledWorker) still holds.
        return 0
    return started - finished


def _count_finished(token: str, index: int) -> None:
    worker = distributed.get_worker()
    keys = [_ATTEMPTS_KEY, token, str(index)]
    counts = sync(worker.loop, worker.scheduler.get_metadata, keys=keys, default=None) or [1, 0]
    sync(worker.loop, worker.scheduler.set_metadata, keys=keys, value=[int(counts[0]), int(counts[1]) + 1])


def _task(*args: Any) -> Dict[str, Any]:
    """One file on a worker, its finish counted so that only deaths count as attempts."""
    token, index = args[9], args[0]
    outcome = _transcribe_task(*args)
    with contextlib.suppress(Exception):
        _count_finished(token, index)
    return outcome


def _transcribe_task(index: int, name: str, path: str, data: Optional[bytes], language: Optional[str],
                     translate: bool, model: Optional[str], threads: Optional[int], verbose: bool,
                     token: str, attempts: int) -> Dict[str, Any]:
    """One file on a worker: {"doc": DOCUMENT, "seconds": S} or {"error": MESSAGE}."""
    started = time.monotonic()
    died = _count_attempt(token, index)
    attempt = died + 1
    if died >= attempts:
        # each earlier attempt ended with its worker
        return {"error": _died_message(died), "attempt": attempt}
    if not verbose:
        _keep_speech_log_aside()
    try:
        loaded = _model_for(model, threads)
        if data is None:
            problem = _input_problem(path)
            if problem:
                return {"error": problem, "attempt": attempt}
            doc, seconds = _transcribe_path(loaded, path, language, translate)
        else:
            doc, seconds = _transcribe_bytes(loaded, name, data, language, translate)
    except quillon.QuillonError as exc:
        return {"error": exc.message, "attempt": attempt}
    except (OSError, ValueError, TypeError) as exc:
        return {"error": str(exc), "attempt": attempt}
    return {"doc": doc, "seconds": seconds, "attempt": attempt,
            "took": time.monotonic() - started}


def _transcribe_bytes(model: quillon.Model, name: str, data: bytes, language: Optional[str],
                      translate: bool) -> Tuple[Dict[str, Any], float]:
    """A file's bytes, sent with the task, through a private copy named like the original."""
    base = os.path.basename(name) or "stdin"
    with tempfile.TemporaryDirectory(prefix="quillon-dask-") as folder:
        copy = os.path.join(folder, base)
        with open(copy, "wb") as f:
            f.write(data)
        try:
            return _transcribe_path(model, copy, language, translate)
        except quillon.QuillonError as exc:
            raise quillon.QuillonError(exc.message.replace(copy, name)) from None


def _died_message(attempts: int) -> str:
    return "worker died while transcribing (%d attempt%s)" % (attempts, "" if attempts == 1 else "s")
