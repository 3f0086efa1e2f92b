"""The speculative replays of the ``tarn-step`` command: the rows replayed as
a decoding loop through the prompt-lookup baseline and each drafting
backend."""

from __future__ import annotations

from typing import Any

import numpy as np

from ..drafting import speculative
from .progress import Progress
from .runs import RunConfig


def run_speculative(rows: Any, cfg: RunConfig, k: int, backends: list[str], prompt: Any = None
                    ) -> list[speculative.SpeculativeResult]:
    """The decoding loop replayed through the prompt-lookup baseline and a
    drafter on each backend in ``backends``.  ``rows`` may be ragged (a list
    of arrays) with one prompt length each."""
    n = len(rows)
    length = max(len(r) for r in rows)
    prompt = cfg.prompt if prompt is None else prompt
    first = int(np.min(prompt))
    names = ["lookup", *backends]
    out = []
    for name in names:
        drafter = speculative.make_drafter(name, n, max(cfg.max_length, length))
        bar = Progress(length - first, f"{name}: speculative", cfg.progress)
        bar.note(f"{name}: starting {n} rows ...")
        bar.restart()
        shifted = _Shifted(bar, first)
        out.append(speculative.simulate(drafter, rows, prompt, k, name, shifted))
        bar.close()
    return out


class _Shifted:
    """Reports progress in generated tokens of the slowest row."""

    def __init__(self, bar: Progress, prompt: int) -> None:
        self.bar, self.prompt = bar, prompt

    def update(self, held: int) -> None:
        self.bar.update(held - self.prompt)
