"""Plain reference answers used to check the native backends."""

from __future__ import annotations

import numpy as np


def answer_by_definition(history, pos):
    """The token that followed the most recent earlier end of the longest
    suffix of history[0..pos] that also ended before pos, or -1."""
    h = list(history[: pos + 1])
    for length in range(pos, 0, -1):
        suffix = h[pos - length + 1 : pos + 1]
        for e in range(pos - 1, length - 2, -1):
            if h[e - length + 1 : e + 1] == suffix:
                return int(h[e + 1])
    return -1


def reference_answers(tokens):
    """Answers for every position of one row.

    match[e] is the length of the common suffix of the prefixes ending at e and
    at the current position; it grows by one from the previous position's
    match[e - 1] when the tokens at e and at the current position agree."""
    h = np.asarray(tokens, dtype=np.int64)
    out = np.full(len(h), -1, dtype=np.int64)
    previous = np.zeros(0, dtype=np.int64)
    for pos in range(len(h)):
        carried = np.concatenate(([0], previous[: pos - 1])) if pos > 0 else previous
        match = np.where(h[:pos] == h[pos], carried + 1, 0)
        if pos > 0 and match.max() > 0:
            best = match.max()
            e = int(np.flatnonzero(match == best)[-1])
            out[pos] = h[e + 1]
        previous = match
    return out


def random_streams(rng, count, length):
    """Token streams that stress the automaton: tiny and huge alphabets, skewed
    frequencies, periodic streams, long runs and extreme int64 values."""
    i64 = np.iinfo(np.int64)
    kinds = ["alpha1", "alpha2", "alpha3", "alpha16", "alpha50000", "zipf", "periodic", "runs", "extreme"]
    streams = []
    for k in range(count):
        kind = kinds[k % len(kinds)]
        if kind.startswith("alpha"):
            a = int(kind[5:])
            s = rng.integers(0, a, size=length)
        elif kind == "zipf":
            s = np.minimum(rng.zipf(1.3, size=length), 1000)
        elif kind == "periodic":
            period = rng.integers(1, 7)
            base = rng.integers(0, 4, size=period)
            s = np.resize(base, length)
            flips = rng.random(length) < 0.03
            s[flips] = rng.integers(0, 4, size=flips.sum())
        elif kind == "runs":
            parts, total = [], 0
            while total < length:
                r = int(rng.integers(1, 30))
                parts.append(np.full(r, rng.integers(0, 3)))
                total += r
            s = np.concatenate(parts)[:length]
        else:
            pool = np.array([i64.min, i64.max, -1, 0, 1, i64.min + 1, i64.max - 1, -(2**40)], dtype=np.int64)
            s = pool[rng.integers(0, len(pool), size=length)]
        streams.append((kind, np.asarray(s, dtype=np.int64)))
    return streams
