"""The order a batch's tasks are submitted in: longest audio first.

Files submitted in input order leave the batch's end to whichever long files come
last, each running alone on one worker while the others wait. Taken longest first,
the batch ends on its shortest files, which the workers share out evenly.

Its own unit because it only reads the files' headers, in the client, before any
task is sent; the results are still yielded in input order (see _batch.py).
"""

import os
import struct
import subprocess
from concurrent.futures import ThreadPoolExecutor
from typing import Iterator, List, Optional, Sequence, Tuple

from quillon._media import _absolute, _media_formats

# Files ordered at a time. The results of a window wait for its first file in input
# order, so a window bounds what the client holds; the next window's longest files are
# submitted as soon as this one's last ones are, so a window's end is no barrier.
WINDOW = 512
# ffprobe takes some 80 ms a file: the first window stops at this many files that need
# it, so that a batch of MP3s starts within a second or so. Each later window's files
# are probed while the one before is submitted.
FIRST_PROBES = 64

# What a compressed file holds per second when ffprobe cannot say (128 kbit/s): only
# ever compared with other files' estimates.
_FALLBACK_BYTES_PER_SECOND = 16000
_PROBES_AT_ONCE = 4
_PROBE_TIMEOUT = 10


def longest_first(indexes: Sequence[int], paths: Sequence[str], window: int = WINDOW,
                  first_probes: int = FIRST_PROBES) -> Iterator[int]:
    """indexes, window by window, each window's files longest first; a file whose
    length cannot be known (standard input, a path only the workers see) counts as
    the longest, and ties keep input order."""
    indexes = list(indexes)
    pool = ThreadPoolExecutor(max_workers=_PROBES_AT_ONCE)
    try:
        part, lengths = _first_window(indexes[:window], paths, first_probes, pool)
        start = len(part)
        while part:
            rest = indexes[start:start + window]
            ahead = [pool.submit(_length, paths[i]) for i in rest]
            for k in sorted(range(len(part)), key=lambda k: (-lengths[k], k)):
                yield part[k]
            part, lengths, start = rest, [f.result() for f in ahead], start + len(rest)
    finally:
        pool.shutdown(wait=False, cancel_futures=True)


def _first_window(indexes: Sequence[int], paths: Sequence[str], first_probes: int,
                  pool: ThreadPoolExecutor) -> Tuple[List[int], List[float]]:
    """The files up to the first_probes'th that ffprobe must measure, and their lengths."""
    part: List[int] = []
    lengths: List[Optional[float]] = []
    probes = 0
    for i in indexes:
        if probes >= first_probes:
            break
        part.append(i)
        lengths.append(_wav_seconds(paths[i]))
        probes += lengths[-1] is None
    others = [k for k, s in enumerate(lengths) if s is None]
    for k, seconds in zip(others, pool.map(_probed_seconds, [paths[part[k]] for k in others])):
        lengths[k] = seconds
    return part, [_known(s) for s in lengths]


def _length(path: str) -> float:
    """Seconds of audio in the file, inf where unknown: a WAV file's from its header,
    another file's from its container's header (ffprobe, which decodes nothing), else
    from its size."""
    seconds = _wav_seconds(path)
    return _known(seconds if seconds is not None else _probed_seconds(path))


def _known(seconds: Optional[float]) -> float:
    return float("inf") if seconds is None else seconds


def _wav_seconds(path: str) -> Optional[float]:
    """A RIFF/WAVE file's data chunk over its byte rate; None for any other file or
    one that cannot be read (then ffprobe or the size decides)."""
    if path == "-":
        return float("inf")
    try:
        with open(path, "rb") as f:
            head = f.read(12)
            if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
                return None
            rate = 0
            while True:
                chunk = f.read(8)
                if len(chunk) < 8:
                    return None
                cid, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
                if cid == b"fmt ":
                    body = f.read(size + (size & 1))
                    if len(body) >= 12:
                        rate = struct.unpack("<I", body[8:12])[0]
                elif cid == b"data":
                    # a streamed WAV's size field is a placeholder: the file's rest counts
                    size = min(size, os.fstat(f.fileno()).st_size - f.tell())
                    return size / rate if rate else None
                else:
                    f.seek(size + (size & 1), 1)
    except OSError:
        return None


def _probed_seconds(path: str) -> Optional[float]:
    try:
        size = os.stat(path).st_size
    except OSError:
        return None  # a path the workers see and this machine does not
    command = [
        "ffprobe", "-v", "error", "-protocol_whitelist", "file",
        "-format_whitelist", ",".join(_media_formats().read),
        "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
        b"file:" + _absolute(path),
    ]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=_PROBE_TIMEOUT, check=False)
        return float(done.stdout.split()[0])
    except (OSError, subprocess.SubprocessError, ValueError, IndexError):
        return size / _FALLBACK_BYTES_PER_SECOND
