"""quillon-dask: the quillon tool's batch run, spread over Dask's distributed scheduler.

Its standard output, its output files and its exit status are the tool's for the same
files and options; only the messages on standard error are its own.
"""

import argparse
import contextlib
import logging
import os
import shutil
import signal
import sys
import tempfile
import time
from typing import Any, Callable, Dict, List, Optional, Sequence

from quillon._dask_outputs import (
    RECORD,
    _Output,
    _output_dir_problem,
    _output_paths,
    _model_in_use,
    _Record,
    _stem,
    _umask_mode,
    _write_whole,
)
from quillon._dask_progress import _Progress
from quillon._media import _input_problem
from quillon._tool_output import on_one_line
from quillon._types import QuillonError
from quillon import models
from quillon.models import is_name

PROG = "quillon-dask"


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
    p.add_argument("-m", "--model", metavar="PATH|NAME",
                   help="the model as the workers see it (default: $QUILLON_MODEL, else the package's); "
                        "a name such as tiny is this machine's file of it, pulled first if missing "
                        "(quillon-models)")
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
        args.model = _model_for_workers(args.model or os.environ.get("QUILLON_MODEL") or None)
    except QuillonError as exc:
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


def _model_for_workers(model: Optional[str]) -> Optional[str]:
    """The model argument as the workers get it: a name resolved here, once, to the checked
    file in this machine's models cache; a path made absolute when it exists here."""
    if model and is_name(model):
        return models.path(model)
    if model and os.path.exists(model):
        return os.path.abspath(model)  # a local cluster's workers may start elsewhere
    return model


def _client_side_problems(files: Sequence[str]) -> Dict[int, str]:
    return {i: p for i, p in ((i, _input_problem(f)) for i, f in enumerate(files)) if p}


def _run(args: Any, qd: Any) -> int:
    files: List[str] = list(args.files)
    n = len(files)
    model = args.model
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
