"""Batches of transcriptions on Dask's distributed scheduler.

    from distributed import Client
    import quillon.dask

    with Client("tcp://scheduler:8786") as client:
        for result in quillon.dask.transcribe_batch(client, ["a.mp3", "b.wav"]):
            print(quillon.dask.json_line(result), end="")

Each worker process loads the model once (the QuillonWorker plugin, or
``dask worker --preload quillon.dask``) and transcribes one file per task, with
the package's own media support, so any file the tool reads works. Results come
back in input order, as the tool's JSON lines hold them: the library's document
with "file" first, or {"file": ..., "error": ...}. The command ``quillon-dask``
(or ``python3 -m quillon.dask``) runs a batch from the shell.

Dask is optional for the package: only this module needs it.
"""

import argparse
import contextlib
import ctypes
import errno
import itertools
import json
import logging
import os
import re
import struct
import sys
import sysconfig
import tempfile
import threading
import time
import uuid
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple


def _install_hint(*packages: str) -> str:
    """The command that installs these Python packages for the interpreter running this one.

    Debian's own python takes Debian's packages, and its pip refuses to install beside
    them; any other python, a venv's above all (it cannot see Debian's packages), takes
    them from pip, run as that very interpreter so that they land where it looks.
    """
    debian_managed = sys.prefix == sys.base_prefix and os.path.exists(
        os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
    if debian_managed:
        return "apt install " + " ".join("python3-" + name for name in packages)
    return "%s -m pip install %s" % (sys.executable or "python3", " ".join(packages))


# What the command's local cluster needs beside Dask: cryptography makes its per-run
# certificates. Both come with the package's extra, quillon[dask].
_NEEDED = ("distributed", "cryptography")

try:
    import dask
    import distributed
    from distributed import WorkerPlugin, as_completed
    from distributed.utils import sync
except ImportError as _exc:  # pragma: no cover - depends on the machine
    raise ImportError(
        "quillon.dask needs Dask's distributed scheduler: " + _install_hint(*_NEEDED)
    ) from _exc

try:
    from distributed.scheduler import KilledWorker
except ImportError:  # moved in later releases
    from distributed import KilledWorker  # type: ignore[no-redef]

import quillon
from quillon.dask_cli import on_one_line

__all__ = [
    "QuillonWorker",
    "dask_setup",
    "json_line",
    "on_one_line",
    "render",
    "text_line",
    "transcribe_batch",
]

PLUGIN_NAME = "quillon"
SAMPLE_RATE = 16000
# The scheduler keeps, per batch, how often each file's task has started, under this
# key of its task metadata: a count the scheduler itself keeps across worker deaths.
_ATTEMPTS_KEY = "quillon-attempts"


# ---------------------------------------------------------------------------
# The worker side.
# ---------------------------------------------------------------------------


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


def _input_problem(path: str) -> Optional[str]:
    """The tool's checks of an input, with its words (strerror)."""
    try:
        st = os.stat(path)
    except OSError as exc:
        return exc.strerror or str(exc)
    if os.path.isdir(path):
        return "is a directory"
    if not os.access(path, os.R_OK):
        return os.strerror(errno.EACCES)
    del st
    return None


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
    lib = quillon._library()
    encoded = quillon._c_string(os.fsencode(path), "path")
    lang = quillon._language(language)
    flag = 1 if translate else 0
    try:
        doc = model._run(lib, lambda: lib.quillon_transcribe_file(encoded, lang, flag))
        return _library_document(dict(doc)), _library_wav_seconds(path)
    except quillon.QuillonError as exc:
        if not exc.message.startswith(quillon._WAV_LAYOUT_REFUSALS):
            raise
        refusal = exc.message
    samples = quillon._decode_with_ffmpeg(path, refusal)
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


# ---------------------------------------------------------------------------
# The client side.
# ---------------------------------------------------------------------------


def _in_flight_limit(client: Any) -> int:
    # Enough to keep every worker thread busy with one waiting behind it, and no
    # more, so that a batch sending bytes never holds the whole archive in memory.
    try:
        threads = sum(client.nthreads().values())
    except Exception:
        threads = 0
    return max(4, 2 * threads + 2)


def transcribe_batch(client: Any, files: Sequence[str], language: Optional[str] = None,
                     translate: bool = False, model: Optional[str] = None,
                     threads: Optional[int] = None, send_bytes: bool = False,
                     attempts: int = 2, skip: Optional[Callable[[str], bool]] = None,
                     verbose: bool = False, paths: Optional[Sequence[str]] = None,
                     details: bool = False) -> Iterator[Dict[str, Any]]:
    """Yields, in input order, each file's result as the tool's JSON lines hold it.

    A result is the library's document with "file" first, or {"file": F, "error": M}.
    files are the names given (and written into "file"); paths, when given, are where
    the workers open them (default: the names). A file whose task kills its worker is
    tried at most `attempts` times in all, then gets "worker died while transcribing
    (N attempts)". skip(name) -> True leaves a file out (nothing is yielded for it).
    details=True yields (result, seconds of audio or -1) pairs instead.
    """
    if attempts < 1:
        raise ValueError("attempts must be at least 1")
    names = list(files)
    where = list(paths) if paths is not None else names
    if len(where) != len(names):
        raise ValueError("paths and files differ in length")
    token = uuid.uuid4().hex
    _register(client, QuillonWorker(model, threads, verbose))
    todo = [i for i in range(len(names)) if not (skip and skip(names[i]))]
    results: Dict[int, Tuple[Dict[str, Any], float]] = {}
    tries: Dict[int, int] = {}
    pending = iter(todo)
    running = as_completed(with_results=False)
    in_flight = 0
    limit = _in_flight_limit(client)
    order = iter(todo)
    next_up = next(order, None)

    def submit(index: int) -> None:
        nonlocal in_flight
        data = None
        if send_bytes:
            problem, data = _read_for_sending(where[index])
            if problem is not None:
                results[index] = ({"file": names[index], "error": problem}, -1.0)
                return
        tries[index] = tries.get(index, 0) + 1
        future = client.submit(
            _task, index, names[index], where[index], data, language, translate, model,
            threads, verbose, token, attempts,
            key="quillon-%s-%d-%d" % (token, index, tries[index]), pure=False,
            priority=-index, retries=0,
        )
        future.quillon_index = index  # type: ignore[attr-defined]
        running.add(future)
        in_flight += 1

    def fill() -> None:
        while in_flight < limit:
            index = next(pending, None)
            if index is None:
                return
            submit(index)

    try:
        fill()
        while next_up is not None:
            while next_up is not None and next_up in results:
                result, seconds = results.pop(next_up)
                yield (result, seconds) if details else result
                next_up = next(order, None)
            if next_up is None:
                break
            if in_flight == 0:
                fill()
                if in_flight == 0:
                    continue
            future = next(running)
            in_flight -= 1
            index = future.quillon_index
            outcome = _outcome(future)
            future.release()
            del future
            if outcome is None:
                # KilledWorker: the scheduler gave up before our own count did
                counted = _attempts_counted(client, token, index)
                if counted < attempts:
                    submit(index)
                    continue
                outcome = {"error": _died_message(counted)}
            results[index] = (_result_of(names[index], outcome), outcome.get("seconds", -1.0))
            fill()
    finally:
        for future in list(running.futures) if hasattr(running, "futures") else ():
            with contextlib.suppress(Exception):
                future.cancel()
        with contextlib.suppress(Exception):
            client.set_metadata([_ATTEMPTS_KEY, token], None)


def _register(client: Any, plugin: Any) -> None:
    # register_plugin replaced register_worker_plugin (gone from 2025's releases);
    # Debian 12's Dask has only the older one
    if hasattr(client, "register_plugin"):
        client.register_plugin(plugin, name=PLUGIN_NAME)
    else:
        client.register_worker_plugin(plugin, name=PLUGIN_NAME)


def _outcome(future: Any) -> Optional[Dict[str, Any]]:
    """The task's answer; None when the scheduler says its workers died (KilledWorker)."""
    try:
        return future.result()
    except KilledWorker:
        return None
    except Exception as exc:
        return {"error": "%s: %s" % (type(exc).__name__, exc)}


def _attempts_counted(client: Any, token: str, index: int) -> int:
    """How many starts of the file's task died with their worker."""
    try:
        counts = client.get_metadata([_ATTEMPTS_KEY, token, str(index)], default=None) or [0, 0]
        return int(counts[0]) - int(counts[1])
    except Exception:
        return 0


def _read_for_sending(path: str) -> Tuple[Optional[str], Optional[bytes]]:
    if path == "-":
        return None, sys.stdin.buffer.read()
    problem = _input_problem(path)
    if problem:
        return problem, None
    try:
        with open(path, "rb") as f:
            return None, f.read()
    except OSError as exc:
        return exc.strerror or str(exc), None


def _result_of(name: str, outcome: Dict[str, Any]) -> Dict[str, Any]:
    result: Dict[str, Any] = {"file": _utf8(name)}
    if "doc" in outcome:
        result.update(outcome["doc"])
    else:
        result["error"] = _utf8(outcome["error"])
    return result


def _utf8(text: str) -> str:
    """A name as the tool writes it: bytes that are not UTF-8 as U+FFFD, one per maximal
    invalid subpart (Python's decoder makes the same cut as the library's repair)."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return os.fsencode(text).decode("utf-8", "replace")


# ---------------------------------------------------------------------------
# The tool's output forms (cli/render.c), kept to this one place.
# ---------------------------------------------------------------------------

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


if __name__ == "__main__":
    # Run as python3 -m quillon.dask: the work is done by the module imported under its
    # own name, so that the functions sent to the workers are found there by reference.
    from quillon.dask_cli import main as _main

    sys.exit(_main())
