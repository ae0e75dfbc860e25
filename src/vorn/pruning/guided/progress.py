"""The data phase's progress line: candidates done of those expected, the
time taken and the time left, redrawn in place on the progress stream as
the search's own bar is; lines the phase reports meanwhile go above it."""

import time
from typing import Callable, TextIO

PREFIX = "guided search: "


class CandidateProgress:
    """The progress of ``what`` (screening, ranking) over ``expected`` candidates, drawn on ``stream``."""

    def __init__(self, what: str, expected: int, stream: TextIO, width: int = 20,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.what, self.expected, self.stream, self.width, self.clock = what, max(expected, 1), stream, width, clock
        self.count = 0
        self.start = self.last_draw = clock()
        self.shown = ""
        self.draw()

    def done(self, count: int = 1) -> None:
        self.count += count
        now = self.clock()
        if now - self.last_draw >= 0.5 or self.count >= self.expected:
            self.draw()

    def note(self, line: str) -> None:
        """``line`` above the progress line, which is drawn again under it."""
        self.stream.write(f"\r{PREFIX}{line}".ljust(len(self.shown)) + "\n")
        self.draw()

    def finish(self) -> None:
        self.draw(final=True)

    def draw(self, final: bool = False) -> None:
        now = self.last_draw = self.clock()
        elapsed = now - self.start
        count = min(self.count, self.expected)
        left = "0" if final else "?" if count == 0 else f"{elapsed / count * (self.expected - count):.0f}"
        bar = "#" * int((1.0 if final else count / self.expected) * self.width)
        line = (f"\r{PREFIX}{self.what} [{bar:<{self.width}}] {self.count}/{self.expected} candidates, "
                f"{elapsed:.0f} s elapsed, ~{left} s left")
        self.stream.write(line.ljust(len(self.shown)) + ("\n" if final else ""))
        self.stream.flush()
        self.shown = line
