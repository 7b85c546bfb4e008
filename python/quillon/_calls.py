"""The call line: every library call in the order it was made, one at a time.

The ordered lock, the helper thread that serves the main thread's calls so that
Ctrl-C is felt at once, and what a fork and the interpreter's exit do to them.
Its own unit because it knows nothing of models or media, only of the order of
calls and the threads that make them.
"""

import atexit
import collections
import contextlib
import os
import queue
import signal
import sys
import threading
from typing import Any, Optional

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
