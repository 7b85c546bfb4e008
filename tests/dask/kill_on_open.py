"""A worker plugin for tests: the worker process dies (SIGKILL) whenever it starts to read
one named file, as a file that crashes the speech library or its decoder would make it.

Dask offers no hook around a task, so the plugin watches the process's audit events
instead. Calls into the library raise none, but a file the library cannot read itself (an
MP3) has to be decoded, and either route to its samples raises one that names the path:
Python's open, or an ffmpeg process started on it. Each death is first logged as a line, so that the test knows how many attempts
were made. The module has to be importable on the workers (plugins travel by reference).
"""
import os
import signal
import sys

from distributed import WorkerPlugin

_WATCHED = ("open", "subprocess.Popen", "os.posix_spawn", "os.exec")


def _names(value, depth=0):
    if isinstance(value, (str, bytes)):
        yield os.fsencode(value)
    elif isinstance(value, (list, tuple)) and depth < 2:
        for item in value:
            yield from _names(item, depth + 1)


class KillOnOpen(WorkerPlugin):
    name = "quillon-test-kill-on-open"

    def __init__(self, fatal_name, attempts_log):
        self.fatal_name = fatal_name
        self.attempts_log = attempts_log

    def setup(self, worker):
        fatal = os.fsencode(self.fatal_name)
        log = self.attempts_log
        busy = []

        def hook(event, args):
            if busy or event not in _WATCHED:
                return
            if not any(fatal in name for name in _names(args)):
                return
            busy.append(True)  # the log's own open raises an event too
            fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            os.write(fd, b"%d %s\n" % (os.getpid(), event.encode()))
            os.close(fd)
            os.kill(os.getpid(), signal.SIGKILL)

        sys.addaudithook(hook)
