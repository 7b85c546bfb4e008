"""The client side of quillon.dask: transcribe_batch, which sends one task per file
and yields their results in input order, trying again a file whose worker died.

Its own unit because it runs in the client, apart from the workers' side (see
_worker.py).
"""

import contextlib
import os
import sys
import uuid
from typing import Any, Callable, Dict, Iterator, Optional, Sequence, Tuple

from distributed import as_completed

try:
    from distributed.scheduler import KilledWorker
except ImportError:  # moved in later releases
    from distributed import KilledWorker  # type: ignore[no-redef]

from quillon._media import _input_problem

from ._order import longest_first as _longest_first
from ._worker import _ATTEMPTS_KEY, PLUGIN_NAME, QuillonWorker, _died_message, _task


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
                     details: bool = False, longest_first: bool = True) -> Iterator[Dict[str, Any]]:
    """Yields, in input order, each file's result as the tool's JSON lines hold it.

    A result is the library's document with "file" first, or {"file": F, "error": M}.
    files are the names given (and written into "file"); paths, when given, are where
    the workers open them (default: the names). A file whose task kills its worker is
    tried at most `attempts` times in all, then gets "worker died while transcribing
    (N attempts)". skip(name) -> True leaves a file out (nothing is yielded for it).
    details=True yields (result, seconds of audio or -1) pairs instead.
    longest_first (the default) submits the longest audio first (known from the files'
    headers), so that the batch's end is shared by its shortest files; False submits in
    input order. The results come in input order either way.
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
    pending = _longest_first(todo, where) if longest_first else iter(todo)
    # the scheduler runs queued tasks in the order they were sent, a retry in its first place
    rank: Dict[int, int] = {}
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
        rank.setdefault(index, len(rank))
        future = client.submit(
            _task, index, names[index], where[index], data, language, translate, model,
            threads, verbose, token, attempts,
            key="quillon-%s-%d-%d" % (token, index, tries[index]), pure=False,
            priority=-rank[index], retries=0,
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
