"""The package's public types: what a transcription gives, what it takes, and its error.

Their own unit because every other part of the package speaks in them, and none
of them needs the library.
"""

import array
import os
from typing import Any, Iterable, List, Optional, Union

from typing import TypedDict

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Samples = Union[Iterable[float], bytes, bytearray, memoryview, "array.array[float]", Any]


class Segment(TypedDict):
    t0_ms: int
    """The start in 10-millisecond units, as whisper.cpp counts it (250: 2.5 s)."""
    t1_ms: int
    """The end in 10-millisecond units."""
    text: str
    start: float
    """The start in seconds: t0_ms / 100."""
    end: float
    """The end in seconds: t1_ms / 100."""


class Transcription(TypedDict):
    language: str
    text_full: str
    segments: List[Segment]


class QuillonError(Exception):
    """A failure reported by the library, or by the package around it.

    ``message`` is the library's text unchanged, e.g.
    ``"unknown language code: xx (use \\"auto\\" or e.g. \\"en\\",\\"zh\\")"``,
    or the package's own: a replaced or closed Model, the library not found.
    For a file that cannot be transcribed, ``file`` is its path and ``message``
    says why in the words of the quillon tool and the other hosts
    (``"No such file or directory"``, ``"is a directory"``, ``"hls playlists
    are refused: ..."``, ``"longer than the limit of 3600 s of audio"``); the
    exception's text is then ``"FILE: MESSAGE"``, as the tool writes it.
    ``file`` is None otherwise.
    """

    message: str
    file: Optional[str]

    def __init__(self, message: str, file: Optional[str] = None) -> None:
        super().__init__(message if file is None else "%s: %s" % (file, message))
        self.message = message
        self.file = file

    def __reduce__(self) -> Any:
        # pickled (to another process) with the file apart, not as the joined text
        return (type(self), (self.message, self.file))
