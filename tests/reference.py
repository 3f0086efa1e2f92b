"""Brute-force answers of every backend and of the drafter, by definition.

Slow and plain on purpose: the tests, the ``tarn-step`` command and the
benchmarks check the fast code against these functions.  Every function
works on one row (a sequence of int tokens) unless it says otherwise.

For a history ``h`` and a position ``p``, an *earlier end* of a suffix of
``h[: p + 1]`` is a position ``e < p`` where the same tokens also end; the
token that followed it is ``h[e + 1]``.
"""

from __future__ import annotations


import numpy as np


def match_lengths(h, p):
    """match[e] for e < p: the length of the longest common suffix of
    h[: e + 1] and h[: p + 1]."""
    out = []
    for e in range(p):
        m = 0
        while m <= e and h[e - m] == h[p - m]:
            m += 1
        out.append(m)
    return out


def repeated_suffix(h, p):
    """(source, length) of the longest suffix of h[: p + 1] that has an
    earlier end: its most recent earlier end and its length; (-1, 0) when the
    last token never occurred before."""
    match = match_lengths(h, p)
    best = max(match, default=0)
    if best == 0:
        return -1, 0
    return max(e for e, m in enumerate(match) if m == best), best


def answer_by_definition(history, pos):
    """The token that followed the most recent earlier end of the longest
    repeated suffix of history[: pos + 1], or -1."""
    h = [int(x) for x in history[: pos + 1]]
    source, _ = repeated_suffix(h, pos)
    return -1 if source < 0 else h[source + 1]


def reference_answers(tokens):
    """The exact backend's answers for every position of one row.

    Quicker than ``answer_by_definition`` per position: match[e] (see
    ``match_lengths``) grows by one from the previous position's match[e - 1]
    when the tokens at e and at the current position agree."""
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


# --------------------------------------------------------------------------
# The candidate backend


class ReferenceAutomaton:
    """A textbook suffix automaton with dict transitions; states are numbered
    as they are created (the new state, then its clone)."""

    def __init__(self):
        self.length = [0]
        self.link = [-1]
        self.next = [{}]
        self.last = 0

    def extend(self, token):
        token = int(token)
        cur = len(self.length)
        self.length.append(self.length[self.last] + 1)
        self.link.append(-1)
        self.next.append({})
        p = self.last
        while p != -1 and token not in self.next[p]:
            self.next[p][token] = cur
            p = self.link[p]
        if p == -1:
            self.link[cur] = 0
        else:
            q = self.next[p][token]
            if self.length[p] + 1 == self.length[q]:
                self.link[cur] = q
            else:
                clone = len(self.length)
                self.length.append(self.length[p] + 1)
                self.link.append(self.link[q])
                self.next.append(dict(self.next[q]))
                while p != -1 and self.next[p].get(token) == q:
                    self.next[p][token] = clone
                    p = self.link[p]
                self.link[q] = clone
                self.link[cur] = clone
        self.last = cur
        return cur


def reference_candidates(tokens, K, R):
    """For every position, the candidates (source, length, state, frequency)
    of the token appended there: walking the suffix states from the longest,
    at most K states that have earlier ends contribute, each its R most recent
    earlier ends not already taken.  A suffix of length l ended earlier
    exactly at the positions e with match[e] >= l."""
    h = np.asarray(tokens, dtype=np.int64)
    sam = ReferenceAutomaton()
    match = np.zeros(0, dtype=np.int64)
    answers = []
    for pos in range(len(h)):
        carried = np.concatenate(([0], match[: pos - 1])) if pos > 0 else match
        match = np.where(h[:pos] == h[pos], carried + 1, 0)
        d = sam.extend(h[pos])
        found, seen, contributing = [], set(), 0
        while d != -1 and contributing < K:
            l = sam.length[d]
            if l > 0:
                ends = np.flatnonzero(match >= l)[::-1]  # earlier ends, most recent first
                if len(ends):
                    contributing += 1
                    for u in ends[:R]:
                        if int(u) not in seen:
                            seen.add(int(u))
                            found.append((int(u), l, d, len(ends)))
            d = sam.link[d]
        answers.append(found)
    return answers


def answer_arrays(answers, K, R):
    """Candidate lists laid out as the backend writes them: source, length,
    state, frequency [len, K*R] and count [len]."""
    m = len(answers)
    source = np.full((m, K * R), -1, dtype=np.int64)
    length = np.zeros((m, K * R), dtype=np.int64)
    state = np.full((m, K * R), -1, dtype=np.int64)
    frequency = np.zeros((m, K * R), dtype=np.int64)
    count = np.zeros(m, dtype=np.int32)
    for j, found in enumerate(answers):
        count[j] = len(found)
        for k, (u, l, d, f) in enumerate(found):
            source[j, k], length[j, k], state[j, k], frequency[j, k] = u, l, d, f
    return source, length, state, frequency, count


def reference_rows(blocks, K, R):
    """Candidate arrays of several rows, stacked: [n, len, K*R] and [n, len]."""
    per_row = [answer_arrays(reference_candidates(b, K, R), K, R) for b in blocks]
    return tuple(np.stack([r[k] for r in per_row]) for k in range(5))


def reference_payload(tokens, R):
    """The final automaton of ``tokens`` and, per state, (its R most recent
    end positions, most recent first, and its number of end positions)."""
    sam = ReferenceAutomaton()
    prefix_state = [sam.extend(t) for t in tokens]
    ends = {s: [] for s in range(len(sam.length))}
    for e in range(len(tokens) - 1, -1, -1):
        s = prefix_state[e]
        while s != -1:
            ends[s].append(e)
            s = sam.link[s]
    return sam, {s: (v[:R], len(v)) for s, v in ends.items()}


# --------------------------------------------------------------------------
# Prompt lookup and drafts


def lookup_sources(h, p, width, max_ngram=3):
    """Prompt lookup widened to ``width`` answers: the earlier ends of the
    last n tokens of h[: p + 1] for n = max_ngram down to 1, most recent
    first, each end once."""
    taken = []
    for n in range(min(max_ngram, p + 1), 0, -1):
        gram = list(h[p - n + 1 : p + 1])
        for e in range(p - 1, n - 2, -1):
            if len(taken) < width and e not in taken and list(h[e - n + 1 : e + 1]) == gram:
                taken.append(e)
    return taken


def lookup_source(h, p, max_ngram=3):
    """Prompt lookup: the most recent earlier end of the last n tokens of
    h[: p + 1], for the largest n <= max_ngram that occurred before; -1 when
    even the last token did not."""
    return (lookup_sources(h, p, 1, max_ngram) or [-1])[0]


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
