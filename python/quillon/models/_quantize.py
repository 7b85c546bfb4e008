"""Finding and running quillon-quantize, which makes a quantized model from an f16 one.

Its own unit because where the tool lives depends on how the package was installed
(a wheel carries it beside the package, a system install beside the library).
"""

import os
import shutil
import subprocess
from pathlib import Path
from typing import List, Optional

from .._types import QuillonError

TOOL = "quillon-quantize"


def _library_folder() -> Optional[Path]:
    """The folder of the libquillon this process opened (where the build keeps the tool
    too), read from the process's own map of what it loaded."""
    from .._binding import _library

    try:
        _library()
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.split(None, 5)[-1].strip()
                if os.path.basename(path).startswith("libquillon.so"):
                    return Path(os.path.realpath(path)).parent
    except (QuillonError, OSError):
        pass
    return None


def _candidates() -> List[Path]:
    explicit = os.environ.get("QUILLON_QUANTIZE")
    if explicit:
        return [Path(explicit)]  # an explicit choice never falls back to another copy
    found = [Path(__file__).resolve().parent.parent / TOOL]  # the wheel's
    library = _library_folder()
    if library is not None:
        # a build folder has its tools in bin/; an install has lib/ or lib/ARCH/ beside bin/
        found += [library / "bin" / TOOL, library.parent / "bin" / TOOL, library.parent.parent / "bin" / TOOL]
    on_path = shutil.which(TOOL)
    if on_path:
        found.append(Path(on_path))
    return found


def find_tool() -> str:
    candidates = _candidates()
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return str(path)
    raise QuillonError("a quantized model needs %s, which is not at %s (set QUILLON_QUANTIZE "
                       "to its path)" % (TOOL, ", ".join(str(p) for p in candidates) or "PATH"))


def quantize(source: str, output: str, kind: str) -> None:
    """Writes source's weights as kind into output; QuillonError with the tool's own words."""
    tool = find_tool()
    done = subprocess.run([tool, source, output, kind], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        words = done.stderr.strip().splitlines()
        raise QuillonError(words[-1] if words else "%s exited with %d" % (tool, done.returncode))
