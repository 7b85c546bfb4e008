"""quillon-dask: the quillon tool's batch run, spread over Dask's distributed scheduler.

Its standard output, its output files and its exit status are the tool's for the same
files and options; only the messages on standard error are its own.
"""

import argparse
import contextlib
import json
import logging
import os
import shutil
import signal
import sys
import tempfile
import time
from typing import Any, Callable, Dict, List, Optional, Sequence

PROG = "quillon-dask"


def on_one_line(text: str) -> str:
    """Text that may hold a file name on one line, as the tool writes it: the backslash and
    control characters as C writes them in a string, so that a name holding a line feed
    cannot pass for two lines, nor one holding terminal escapes set the title or clear
    the screen."""
    out = []
    for byte in os.fsencode(text):
        if byte == 0x5C:
            out.append(b"\\\\")
        elif byte == 0x0A:
            out.append(b"\\n")
        elif byte == 0x0D:
            out.append(b"\\r")
        elif byte == 0x09:
            out.append(b"\\t")
        elif byte < 0x20 or byte == 0x7F:
            out.append(b"\\x%02x" % byte)
        else:
            out.append(bytes((byte,)))
    return os.fsdecode(b"".join(out))


def _say(message: str) -> None:
    """One line of our own on standard error. The names it quotes are the user's files (an
    unknown option may be one a wildcard expanded), so all of it goes through on_one_line,
    a name inside a decoder's reason too."""
    sys.stderr.write("%s: %s\n" % (PROG, on_one_line(message)))
    sys.stderr.flush()


class _Usage(Exception):
    pass


class _NoCluster(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise _Usage(message)


def _positive_int(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError("takes a whole number, not '%s'" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("takes a whole number of at least 1, not '%s'" % text)
    return value


def _threads(text: str) -> int:
    value = _positive_int(text)
    if value > 4096:
        raise argparse.ArgumentTypeError("takes a whole number from 1 to 4096, not '%s'" % text)
    return value


def _formats(text: str) -> List[str]:
    names = text.split(",")
    if not names or any(n not in ("json", "text", "srt", "vtt") for n in names):
        raise argparse.ArgumentTypeError("unknown format: %s" % text)
    seen: List[str] = []
    for name in ("json", "text", "srt", "vtt"):  # the tool writes them in this order
        if name in names:
            seen.append(name)
    return seen


def _parser() -> _Parser:
    p = _Parser(prog=PROG, description="Transcribes each FILE on Dask's distributed scheduler.")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--local", type=_positive_int, metavar="K", default=None,
                       help="a local cluster of K worker processes (the default, sized to the machine)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler, e.g. tls://host:8786")
    where.add_argument("--scheduler-file", metavar="FILE", help="a running scheduler's file")
    p.add_argument("--tls-ca-file", metavar="FILE")
    p.add_argument("--tls-cert", metavar="FILE")
    p.add_argument("--tls-key", metavar="FILE")
    p.add_argument("-m", "--model", metavar="PATH",
                   help="the model as the workers see it (default: $QUILLON_MODEL, else the package's)")
    p.add_argument("-l", "--language", default="auto", metavar="CODE")
    p.add_argument("--translate", action="store_true")
    p.add_argument("-f", "--format", type=_formats, default=["json"], metavar="LIST")
    p.add_argument("-o", "--output-dir", metavar="DIR",
                   help="each file's outputs into DIR; a rerun keeps those made from the same file "
                        "with the same model, -l and --translate (recorded in DIR/" + RECORD + ")")
    p.add_argument("-t", "--threads", type=_threads, metavar="N",
                   help="threads of each transcription (QUILLON_THREADS on the workers)")
    p.add_argument("--send-bytes", action="store_true",
                   help="send each file's bytes with its task (workers without shared storage)")
    p.add_argument("--attempts", type=_positive_int, default=2, metavar="N",
                   help="tries of a file whose worker dies under it (default 2)")
    p.add_argument("-q", "--quiet", action="store_true")
    p.add_argument("-v", "--verbose", action="store_true")
    p.add_argument("files", nargs="*", metavar="FILE")
    return p


def _processors() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# ------------------------------------------------------------------------------------
# Output files, as the tool names and writes them.
# ------------------------------------------------------------------------------------


def _stem(name: str) -> str:
    if name == "-":
        return "stdin"
    base = name.rsplit("/", 1)[-1]
    dot = base.rfind(".")
    return base[:dot] if dot > 0 else base


def _output_paths(directory: str, name: str, formats: Sequence[str]) -> List[str]:
    from quillon.dask import EXTENSIONS

    return [os.path.join(directory, "%s.%s" % (_stem(name), EXTENSIONS[f])) for f in formats]


def _output_dir_problem(directory: str) -> Optional[str]:
    try:
        os.makedirs(directory, exist_ok=True)
        if not os.path.isdir(directory):
            return "not a directory"
        fd, tmp = tempfile.mkstemp(prefix=".quillon-", dir=directory)
        os.close(fd)
        os.unlink(tmp)
    except FileExistsError:
        return "not a directory"
    except OSError as exc:
        return exc.strerror or str(exc)
    return None


def _umask_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def _write_whole(path: str, text: str, mode: int) -> None:
    """Through a hidden temporary name in the same folder and a rename, as the tool does:
    the name never holds half a file, and a symlink there is replaced, not followed."""
    directory = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix=".quillon-", dir=directory)
    try:
        with contextlib.suppress(OSError):
            os.fchmod(fd, mode)
        with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


# What made each output, kept beside them in one file of JSON lines, one line per input
# written: a rerun keeps an output only when the same input, model and options made it.
RECORD = ".quillon-dask.jsonl"


def _identity(path: Optional[str]) -> Optional[List[Any]]:
    """A file as a rerun recognises it: where it really is, its size and its time of change;
    the path alone for one this machine cannot see (a remote worker's)."""
    if path is None:
        return None
    try:
        st = os.stat(path)
    except OSError:
        return [path]
    return [os.path.realpath(path), st.st_size, st.st_mtime_ns]


def _model_in_use(model: Optional[str], remote: bool) -> Optional[str]:
    """The model the workers load: a local cluster's default is the package's own."""
    if model or remote:
        return model  # None: a remote worker's own choice, which the client cannot know
    import quillon

    try:
        return quillon._bundled_model()
    except quillon.QuillonError:
        return None


class _Record:
    """The record of an output folder: which outputs a rerun may keep."""

    def __init__(self, directory: str, model: Optional[str], language: str, translate: bool) -> None:
        self.path = os.path.join(directory, RECORD)
        # the options that change the text; the format only names the file
        self.recipe = {"model": _identity(model), "language": language, "translate": translate}
        self.made = self._read()

    def _read(self) -> Dict[str, Any]:
        """Output name -> what made it, the last line about it winning. A line cut short
        (the run was killed while writing it) is no record: its outputs are made again."""
        made: Dict[str, Any] = {}
        try:
            with open(self.path, "rb") as f:
                lines = f.read().splitlines()
        except OSError:
            return made
        for line in lines:
            try:
                entry = json.loads(line)
                for name, stat in entry["outputs"].items():
                    made[name] = (entry["made"], stat)
            except (ValueError, KeyError, TypeError, AttributeError):
                continue
        return made

    def _made(self, path: str) -> Dict[str, Any]:
        # stdin is another input on every run: never kept
        made = dict(self.recipe, input=None if path == "-" else _identity(path))
        return json.loads(json.dumps(made))  # as it reads back

    def keeps(self, path: str, outputs: Sequence[str]) -> bool:
        made = self._made(path)
        if made["input"] is None:
            return False
        for output in outputs:
            try:
                st = os.stat(output)
            except OSError:
                return False
            # an output written since (by the tool, by hand) is not the one recorded
            if self.made.get(os.path.basename(output)) != (made, [st.st_size, st.st_mtime_ns]):
                return False
        return True

    def note(self, path: str, outputs: Sequence[str]) -> None:
        """Adds the line of an input whose outputs are all written."""
        stats = {}
        for output in outputs:
            st = os.stat(output)
            stats[os.path.basename(output)] = [st.st_size, st.st_mtime_ns]
        line = json.dumps({"made": self._made(path), "outputs": stats}, ensure_ascii=True)
        with open(self.path, "ab") as f:
            if f.tell() > 0 and not self._ends_a_line():
                f.write(b"\n")  # after a line a killed run cut short
            f.write(line.encode("ascii") + b"\n")

    def _ends_a_line(self) -> bool:
        with open(self.path, "rb") as f:
            f.seek(-1, os.SEEK_END)
            return f.read(1) == b"\n"


def _write_outputs(record: _Record, source: str, outputs: Sequence[str], formats: Sequence[str],
                   render: Callable[[str], str], mode: int) -> bool:
    """Writes one input's outputs, then their line in the record; True when one failed."""
    failed = False
    for fmt, output in zip(formats, outputs):
        try:
            _write_whole(output, render(fmt), mode)
        except OSError as exc:
            _say("%s: %s" % (output, exc.strerror or exc))
            failed = True
    if not failed:
        try:
            record.note(source, outputs)
        except OSError as exc:
            # the outputs stand, and are what the tool would write: a rerun makes them again
            _say("%s: %s" % (record.path, exc.strerror or exc))
    return failed


class _Output:
    """Standard output as bytes: a file name that is not UTF-8 is printed as the bytes
    it is, as the tool prints it, where a text stream would refuse it."""

    def write(self, text: str) -> None:
        sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape"))

    def flush(self) -> None:
        sys.stdout.buffer.flush()


# ------------------------------------------------------------------------------------
# Progress.
# ------------------------------------------------------------------------------------


class _Progress:
    def __init__(self, total: int, shown: bool) -> None:
        self.total = total
        self.shown = shown
        self.done = 0
        self.audio = 0.0
        self.started = time.monotonic()

    def step(self, seconds: float) -> None:
        self.done += 1
        if seconds > 0:
            self.audio += seconds
        if not self.shown:
            return
        elapsed = max(time.monotonic() - self.started, 1e-9)
        rate = self.done / elapsed
        left = (self.total - self.done) / rate if rate > 0 else 0.0
        sys.stderr.write(
            "\r\033[K[%d/%d] %.2f h of audio, %.1f files/min, %.1fx real time, %s left"
            % (self.done, self.total, self.audio / 3600, rate * 60, self.audio / elapsed,
               _duration(left))
        )
        sys.stderr.flush()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    if seconds >= 3600:
        return "%dh%02dm" % (seconds // 3600, seconds // 60 % 60)
    if seconds >= 60:
        return "%dm%02ds" % (seconds // 60, seconds % 60)
    return "%ds" % seconds


# ------------------------------------------------------------------------------------
# The cluster.
# ------------------------------------------------------------------------------------


def _security(args: Any) -> Any:
    given = [args.tls_ca_file, args.tls_cert, args.tls_key]
    if not any(given):
        return None
    if not all(given):
        raise _Usage("TLS needs --tls-ca-file, --tls-cert and --tls-key together")
    from distributed.security import Security

    return Security(tls_ca_file=args.tls_ca_file, tls_client_cert=args.tls_cert,
                    tls_client_key=args.tls_key, require_encryption=True)


@contextlib.contextmanager
def _client(args: Any) -> Any:
    import dask
    from distributed import Client, LocalCluster

    security = _security(args)
    if args.scheduler or args.scheduler_file:
        kwargs: Dict[str, Any] = {"security": security} if security else {}
        where = args.scheduler or args.scheduler_file
        try:
            if args.scheduler:
                client = Client(args.scheduler, timeout="30s", **kwargs)
            else:
                client = Client(scheduler_file=args.scheduler_file, timeout="30s", **kwargs)
        except Exception as exc:  # refused, timed out, a TLS scheduler without --tls-*, ...
            raise _NoCluster("cannot reach the scheduler %s: %s" % (where, exc)) from None
        with client:
            yield client
        return
    threads = args.threads or 1
    workers = args.local or max(1, _processors() // threads)
    config = {
        # A file that kills its worker is given up by our own count (see
        # transcribe_batch); the scheduler's must not give up first.
        "distributed.scheduler.allowed-failures": max(3, args.attempts),
        # Its HTTP servers answer anyone on the machine: nothing to tell them.
        "distributed.scheduler.http.routes": [],
        "distributed.worker.http.routes": [],
    }
    with dask.config.set(config), _scratch_space() as scratch:
        # The scheduler and the workers serve HTTP (/health, /metrics) even without a
        # dashboard, on 8787 and on every interface unless told otherwise: any free port
        # of the loopback here.
        security = security or _per_run_security()
        cluster = LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0", memory_limit=0,
            silence_logs=logging.WARNING if args.verbose else logging.ERROR,
            security=security, protocol="tls://", local_directory=scratch,
            env={"QUILLON_THREADS": str(threads)},
        )
        with cluster, Client(cluster, security=security) as client:
            yield client


def _per_run_security() -> Any:
    """Certificates made in memory for this run alone, required of every connection.

    The scheduler and the workers run whatever pickled code reaches them: on 127.0.0.1
    any user of the machine reaches them, so only this client and its own workers,
    which hold the certificate, may connect.
    """
    from distributed.security import Security

    try:
        return Security.temporary()
    except ImportError:
        from quillon.dask import _install_hint

        raise _NoCluster("a local cluster needs the cryptography package for its certificates: "
                         + _install_hint("cryptography")) from None


@contextlib.contextmanager
def _scratch_space() -> Any:
    """The workers' folder of this run alone, removed after it.

    In Dask's shared one, each run would find the folders of workers killed before
    (Ctrl-C, SIGKILL) and log their purge before its own logging is quieted.
    """
    import dask

    folder = tempfile.mkdtemp(prefix="quillon-dask-", dir=dask.config.get("temporary-directory", None))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ------------------------------------------------------------------------------------
# The run.
# ------------------------------------------------------------------------------------


def _check_usage(args: Any) -> None:
    if not args.files:
        raise _Usage("no input file")
    if args.files.count("-") > 1:
        raise _Usage("standard input (-) can be read only once")
    if not args.output_dir and len(args.format) > 1:
        raise _Usage("several formats need --output-dir")
    if not args.output_dir and len(args.files) > 1 and ({"srt", "vtt"} & set(args.format)):
        raise _Usage("subtitles of several files need --output-dir")


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = _parser().parse_args(argv)
        _check_usage(args)
        _security(args)
    except _Usage as exc:
        _say(str(exc))
        sys.stderr.write("Try '%s --help'.\n" % PROG)
        return 2
    try:
        import quillon.dask as qd
    except ImportError as exc:
        _say(str(exc))
        return 1
    try:
        return _run(args, qd)
    except _NoCluster as exc:
        _say(str(exc))
        return 1
    except KeyboardInterrupt:
        _say("interrupted")
        return 130


def _client_side_problems(files: Sequence[str]) -> Dict[int, str]:
    from quillon.dask import _input_problem

    return {i: p for i, p in ((i, _input_problem(f)) for i, f in enumerate(files)) if p}


def _run(args: Any, qd: Any) -> int:
    files: List[str] = list(args.files)
    n = len(files)
    model = args.model or os.environ.get("QUILLON_MODEL") or None
    if model and os.path.exists(model):
        model = os.path.abspath(model)  # a local cluster's workers may start elsewhere
    # Where the workers open a file: absolute when the client sees it, so that workers
    # sharing this machine's storage, in whatever folder they started, find it.
    paths = [os.path.abspath(f) if f != "-" and os.path.exists(f) else f for f in files]
    send_bytes = args.send_bytes or "-" in files
    remote = bool(args.scheduler or args.scheduler_file)
    failed = False
    mode = _umask_mode()
    json_lines = not args.output_dir and n > 1 and args.format == ["json"]
    # What the client sees is what a local cluster's workers see, and what it sends;
    # remote workers reading shared storage check the paths themselves.
    problems: Dict[int, str] = {}
    if not remote or send_bytes:
        problems = {i: p for i, p in _client_side_problems(files).items() if files[i] != "-"}
    for i in sorted(problems):
        _say("%s: %s" % (files[i], problems[i]))
        failed = True
    if args.output_dir and len(problems) < n:
        problem = _output_dir_problem(args.output_dir)
        if problem:
            _say("%s: %s" % (args.output_dir, problem))
            return 1
        stems: Dict[str, str] = {}
        for i, name in enumerate(files):
            if i in problems:
                continue
            stem = _stem(name)
            if stem in stems:
                _say("%s: its output would replace that of %s (same name, %s)" % (name, stems[stem], stem))
                problems[i] = "its output cannot be written"
                failed = True
                continue
            stems[stem] = name
    if len(problems) == n:
        return 1
    resumed = set()
    record = None
    if args.output_dir:
        record = _Record(args.output_dir, _model_in_use(model, remote), args.language, args.translate)
        resumed = {
            i for i, f in enumerate(files)
            if i not in problems and record.keeps(paths[i], _output_paths(args.output_dir, f, args.format))
        }
    left_out = set(problems) | resumed
    todo = [i for i in range(n) if i not in left_out]
    progress = _Progress(len(todo), not args.quiet and sys.stderr.isatty())
    out = _Output()
    with _client(args) as client:
        progress.started = time.monotonic()
        batch = qd.transcribe_batch(
            client, [files[i] for i in todo], language=None if args.language == "auto" else args.language,
            translate=args.translate, model=model, threads=args.threads, send_bytes=send_bytes,
            attempts=args.attempts, verbose=args.verbose, paths=[paths[i] for i in todo], details=True,
        )
        answers = iter(batch)
        try:
            for i in range(n):
                name = files[i]
                if i in resumed:
                    continue
                if i in problems:
                    if json_lines:
                        out.write(qd.json_line({"file": qd._utf8(name), "error": problems[i]}))
                    continue
                result, seconds = next(answers)
                progress.step(seconds)
                if "error" in result:
                    progress.clear()
                    _say("%s: %s" % (name, result["error"]))
                    failed = True
                    if json_lines:
                        out.write(qd.json_line(result))
                        out.flush()
                    continue
                if record is not None:
                    if _write_outputs(record, paths[i], _output_paths(args.output_dir, name, args.format),
                                      args.format, lambda fmt: qd.render(result, fmt, seconds), mode):
                        failed = True
                elif n == 1:
                    out.write(qd.render(result, args.format[0], seconds))
                elif json_lines:
                    out.write(qd.json_line(result))
                else:
                    out.write(qd.text_line(name, result))
                out.flush()
        finally:
            batch.close()
            progress.clear()
    try:
        sys.stdout.flush()
    except OSError as exc:
        _say("standard output: %s" % (exc.strerror or exc))
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
