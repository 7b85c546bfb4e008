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

import os
import sys
import sysconfig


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

# What the modules of this package take from Dask, tried once here, so that a machine
# without it is told how to get it rather than which name failed.
try:
    import dask  # noqa: F401
    import distributed  # noqa: F401
    from distributed import WorkerPlugin, as_completed  # noqa: F401
    from distributed.utils import sync  # noqa: F401
except ImportError as _exc:  # pragma: no cover - depends on the machine
    raise ImportError(
        "quillon.dask needs Dask's distributed scheduler: " + _install_hint(*_NEEDED)
    ) from _exc

from ._batch import _utf8, transcribe_batch  # noqa: F401 (_utf8: quillon-dask's)
from ._worker import PLUGIN_NAME, SAMPLE_RATE, QuillonWorker, dask_setup
from .._tool_output import EXTENSIONS, document_json, json_line, on_one_line, render, text_line

__all__ = [
    "QuillonWorker",
    "dask_setup",
    "json_line",
    "on_one_line",
    "render",
    "text_line",
    "transcribe_batch",
]
