"""Prompt lookup with NumPy: the baseline every backend is measured against.

After each appended token it searches the row's history for the most recent
earlier occurrence of the last 3 tokens, then 2, then 1, and proposes what
followed.  It is vectorised per row (one comparison pass over the history,
then one filter per n-gram length) and keeps only the int64 history.
``lookup_source`` of the test suite's ``reference`` module is its plain definition.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np


def lookup_end(h: np.ndarray, p: int, max_ngram: int = 3) -> int:
    """The most recent earlier end e < p of the last n tokens of h[: p + 1],
    for the largest n <= max_ngram that occurred before; -1 when even the
    last token did not."""
    ends = np.flatnonzero(h[:p] == h[p])  # earlier ends of the last 1-gram
    if ends.size == 0:
        return -1
    for n in range(2, max_ngram + 1):
        if p - n + 1 < 0:
            break
        ok = ends[ends >= n - 1]
        ok = ok[h[ok - (n - 1)] == h[p - (n - 1)]]
        if ok.size == 0:
            break
        ends = ok  # every end of an n-gram match also ends the (n-1)-gram
    return int(ends[-1])


def lookup_row(h: np.ndarray, p: int, max_ngram: int = 3) -> int:
    """Proposal after position p of history h: the token after ``lookup_end``,
    or -1."""
    e = lookup_end(h, p, max_ngram)
    return -1 if e < 0 else int(h[e + 1])


class NumpyLookup:
    """The baseline's state: the histories, and nothing else."""

    def __init__(self, batch_size: int, max_length: int) -> None:
        self.history = np.zeros((batch_size, max_length), dtype=np.int64)
        self.position = 0

    def prefill(self, tokens: np.ndarray) -> None:
        self.history[:, : tokens.shape[1]] = tokens
        self.position = tokens.shape[1]

    def step(self, tokens: np.ndarray) -> np.ndarray:
        p = self.position
        h = self.history
        h[:, p] = tokens
        out = np.empty(h.shape[0], dtype=np.int64)
        for i in range(h.shape[0]):
            out[i] = lookup_row(h[i], p)
        self.position = p + 1
        return out

    def nbytes(self) -> int:
        return self.history.nbytes


class LookupDrafter:
    """Prompt-lookup drafts with the interface of ``tarn_step.Drafter``
    (``start``, ``accept``, ``free``, ``draft``): a row drafts the tokens that
    followed ``lookup_end``, cut at the row's end.  Arguments are trusted."""

    backend = "lookup"

    def __init__(self, batch_size: int, max_length: int, max_ngram: int = 3) -> None:
        self.history = np.zeros((batch_size, max_length), dtype=np.int64)
        self.ends = [0] * batch_size
        self.max_ngram = max_ngram

    def start(self, row: int, prompt: Any) -> None:
        prompt = np.asarray(prompt, dtype=np.int64)
        self.history[row, : prompt.size] = prompt
        self.ends[row] = prompt.size

    def free(self, row: int) -> None:
        self.ends[row] = 0

    def accept(self, row_tokens: Sequence[Any]) -> None:
        for r, t in enumerate(row_tokens):
            if t is not None and len(t):
                self.history[r, self.ends[r] : self.ends[r] + len(t)] = t
                self.ends[r] += len(t)

    def draft(self, k: int) -> tuple[np.ndarray, np.ndarray]:
        n = len(self.ends)
        tokens = np.full((n, k), -1, dtype=np.int64)
        lengths = np.zeros(n, dtype=np.int64)
        for r, end in enumerate(self.ends):
            if end == 0:
                continue
            h = self.history[r]
            e = lookup_end(h, end - 1, self.max_ngram)
            if e >= 0:
                d = min(k, end - e - 1)
                tokens[r, :d] = h[e + 1 : e + 1 + d]
                lengths[r] = d
        return tokens, lengths
