"""quillon-dask's progress line on a terminal: files done, hours of audio, speed
and the time left.

Its own unit because nothing else of the command draws on the terminal.
"""

import sys
import time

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
