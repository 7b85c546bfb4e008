"""quillon-dask's output files, as the tool names and writes them, and the record
beside them that lets a rerun keep the outputs still made from the same input.

Its own unit because it is the command's whole dealing with the output folder.
"""

import contextlib
import json
import os
import sys
import tempfile
from typing import Any, Dict, List, Optional, Sequence

from quillon._tool_output import EXTENSIONS


def _stem(name: str) -> str:
    if name == "-":
        return "stdin"
    base = name.rsplit("/", 1)[-1]
    dot = base.rfind(".")
    return base[:dot] if dot > 0 else base


def _output_paths(directory: str, name: str, formats: Sequence[str]) -> List[str]:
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


class _Output:
    """Standard output as bytes: a file name that is not UTF-8 is printed as the bytes
    it is, as the tool prints it, where a text stream would refuse it."""

    def write(self, text: str) -> None:
        sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape"))

    def flush(self) -> None:
        sys.stdout.buffer.flush()
