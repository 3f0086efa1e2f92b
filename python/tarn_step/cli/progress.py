"""The progress bar of the ``tarn-step`` command's runs, and Ctrl-C
remembered so that every run's loop stops at its next step."""

from __future__ import annotations

import sys
import time
from typing import Any, TextIO


class Interrupt:
    """Ctrl-C, remembered: the handler raises KeyboardInterrupt where the
    interpreter happens to be, which is swallowed when that is a finalizer,
    so the runs' loops also raise it at their next step (Progress.update)."""

    seen = False

    @classmethod
    def handler(cls, signum: int, frame: Any) -> None:
        cls.seen = True
        raise KeyboardInterrupt


class Progress:
    """A one-line progress bar on a terminal stream, redrawn at most ten times
    a second; silent when disabled."""

    def __init__(self, total: int, label: str, enabled: bool, stream: TextIO | None = None) -> None:
        self.total = max(int(total), 1)
        self.label = label
        self.enabled = enabled and total > 0
        self.stream = stream if stream is not None else sys.stderr
        self.start = time.perf_counter()
        self.next_draw = self.start
        self.done = 0

    def update(self, done: int) -> None:
        if Interrupt.seen:
            raise KeyboardInterrupt
        self.done = done
        if not self.enabled:
            return
        now = time.perf_counter()
        if now < self.next_draw and done < self.total:
            return
        self.next_draw = now + 0.1
        frac = min(done / self.total, 1.0)
        width = 30
        filled = int(frac * width)
        elapsed = now - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        eta = (self.total - done) / rate if rate > 0 else float("nan")
        bar = "#" * filled + "." * (width - filled)
        self.stream.write(f"\r{self.label} [{bar}] {frac * 100:5.1f}% {done}/{self.total}"
                          f" {rate:,.0f}/s eta {eta:4.1f}s ")
        self.stream.flush()

    def note(self, text: str) -> None:
        """A status line for work that cannot report progress (one long call)."""
        if self.enabled:
            self.stream.write("\r" + text.ljust(60))
            self.stream.flush()

    def restart(self) -> None:
        """Counts the rate from now on (after a call that reported no progress)."""
        self.start = self.next_draw = time.perf_counter()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\r" + " " * 100 + "\r")
            self.stream.flush()


# --------------------------------------------------------------------------
# Scoring
