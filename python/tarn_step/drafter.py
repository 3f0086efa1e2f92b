"""Speculative drafts for a batch of requests, from each request's own history.

A ``Drafter`` keeps one row of a ragged automaton state per request.  The
decoding loop calls

* ``start(row, prompt)`` when a request takes a row (the row is emptied and
  the prompt appended; the state is never reallocated),
* ``draft(k)`` for up to k proposed tokens per row: the tokens that followed
  an earlier occurrence of the row's current suffix, read from the row's own
  history and cut at its end,
* ``accept(row_tokens)`` with the tokens the verifier accepted for each row
  (any count per row, zero allowed; usually the accepted draft tokens plus
  the model's own next token),
* ``free(row)`` when the request is done.

Which earlier occurrence (the *source*) a row drafts from depends on the
backend.  ``exact`` (``NativeState``) knows one: the most recent earlier end
of the longest repeated suffix.  ``candidate`` (``NativeCandidateState``)
reports up to K x R sources with their match lengths and frequencies, and
the drafter takes the one with the greatest

    (match length, support, room, recency)

where *support* counts the row's sources whose next token is the same as
this source's (agreeing earlier occurrences), *room* is how many tokens can be
drafted after the source before the history ends (at most k), and recency
prefers the later source.  Measured on the standard library's source as words
and bytes with 8-token drafts, support and room add about 1-2% accepted
tokens to the plain longest-then-most-recent choice (``bench/bench_drafter.py``).

A backend plugs in through a row adapter (``_TokenRows``, ``_CandidateRows``)
that appends ragged blocks and reports, for the current end of every row, a
table of sources (source, length, frequency, count).  A backend that reports a
source and a match length per row directly needs only an adapter that copies
them into a one-column table.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

from .backends import BACKENDS, get_backend
from .checks import positive_int as _positive_int


def _row_index(row: Any, batch_size: int) -> int:
    if isinstance(row, (bool, np.bool_)) or not isinstance(row, (int, np.integer)):
        raise TypeError(f"row must be an integer, not {type(row).__name__}")
    r = int(row)
    if not 0 <= r < batch_size:
        raise IndexError(f"row {r} is out of range for a batch of {batch_size}")
    return r


def _tokens_1d(tokens: Any, what: str) -> np.ndarray:
    """A one-dimensional int64 copy of integer tokens; bool, float, string or
    object tokens are refused."""
    a = np.asarray(tokens)
    if a.dtype.kind not in "iu" or a.dtype == np.bool_:
        if a.size == 0 and a.dtype.kind == "f":  # [] and np.array([]) are empty float arrays
            a = a.astype(np.int64)
        else:
            raise TypeError(f"{what} must be integers, not {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, not of shape {a.shape}")
    if a.dtype.kind == "u" and a.size and int(a.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"{what} must fit in int64")
    return np.array(a, dtype=np.int64)


# --------------------------------------------------------------------------
# Row adapters: ragged appends and per-row source tables


class _Rows:
    """Appends ragged blocks to the rows of a ragged state through
    ``step_masked`` and keeps, per row, the answer of its last append."""

    def __init__(self, native: Any, state: Any) -> None:
        self.native = native
        self.state = state
        n = int(state.batch_size)
        self.batch_size = n
        self.history = state.history
        self._all = np.ones(n, dtype=np.bool_)
        self._none = np.zeros(n, dtype=np.bool_)

    def append(self, rows: list[np.ndarray], counts: list[int], restart: list[bool]) -> None:
        """Appends rows[r] (int64, counts[r] tokens) to every row r, emptying
        first the rows whose ``restart`` is set and that get a token."""
        n = self.batch_size
        m = max(counts)
        if m == 0:
            return
        if n == 1:
            cols = rows[0].reshape(m, 1)
        else:
            block = np.zeros((m, n), dtype=np.int64)
            for r, c in enumerate(counts):
                if c:
                    block[:c, r] = rows[r]
            cols = block
        uniform = min(counts) == m
        reset = np.array(restart, dtype=np.bool_) if any(restart) else self._none
        step = self.native.step_masked
        if uniform:
            for j in range(m):
                out = step(cols[j], self._all, reset if j == 0 else self._none)
            self.keep_all(out)
            return
        cnt = np.array(counts)
        for j in range(m):
            out = step(cols[j], cnt > j, reset if j == 0 else self._none)
            last = cnt == j + 1
            if last.any():
                self.keep(out, last)


class _TokenRows(_Rows):
    """A backend that answers with one token per row.  The source of a row is
    the most recent earlier end of the row's longest repeated suffix: its
    length is that of the suffix-link parent of the row's last automaton
    state, and the source is found in the history, searching backwards for an
    end of that suffix that was followed by the answer token."""

    knows_frequency = False

    def __init__(self, native: Any, state: Any) -> None:
        super().__init__(native, state)
        self.answer = np.full(self.batch_size, -1, dtype=np.int64)

    def keep_all(self, out: np.ndarray) -> None:
        self.answer = out

    def keep(self, out: np.ndarray, rows: np.ndarray) -> None:
        self.answer = np.where(rows, out, self.answer)

    def sources(self, ends: list[int], busy: list[bool]):
        """(row, sources, lengths, frequencies) of every busy row that has a
        source at its current end (``ends`` tokens held)."""
        st = self.state
        answers = self.answer.tolist()
        for r, end in enumerate(ends):
            if not busy[r] or end < 2:
                continue
            # -1 is also a token: the match length says whether there is a source.
            length = int(st.length[r, st.suffix_link[r, st.last[r]]])
            if length:
                yield r, [_latest_end(self.history[r], end - 1, length, answers[r])], [length], [0]


def _latest_end(h: np.ndarray, p: int, length: int, follower: int) -> int:
    """The most recent e < p where the last ``length`` tokens of h[: p + 1]
    also end and h[e + 1] == follower.  Windows of growing size are searched
    from the end, so a recent match costs little."""
    tail = h[p - length + 1 : p + 1]
    last = h[p]
    hi, width = p, 64
    while hi > length - 1:
        lo = max(length - 1, hi - width)
        hits = np.flatnonzero((h[lo:hi] == last) & (h[lo + 1 : hi + 1] == follower))
        for e in (hits[::-1] + lo).tolist():
            if length == 1 or np.array_equal(h[e - length + 1 : e + 1], tail):
                return e
        hi, width = lo, width * 4
    raise RuntimeError("the answer's source is missing from the history")


class _CandidateRows(_Rows):
    """A backend that answers with up to K x R candidates per row."""

    knows_frequency = True

    def __init__(self, native: Any, state: Any) -> None:
        super().__init__(native, state)
        self.width = int(state.suffix_k) * int(state.occurrences_r)
        n, w = self.batch_size, self.width
        self.source = np.full((n, w), -1, dtype=np.int64)
        self.length = np.zeros((n, w), dtype=np.int64)
        self.frequency = np.zeros((n, w), dtype=np.int64)
        self.count = np.zeros(n, dtype=np.int32)

    def keep_all(self, out: tuple) -> None:
        self.source, self.length, _state, self.frequency, self.count = out

    def keep(self, out: tuple, rows: np.ndarray) -> None:
        src, lng, _state, frq, cnt = out
        self.source = np.where(rows[:, None], src, self.source)
        self.length = np.where(rows[:, None], lng, self.length)
        self.frequency = np.where(rows[:, None], frq, self.frequency)
        self.count = np.where(rows, cnt, self.count)

    def sources(self, ends: list[int], busy: list[bool]):
        """(row, sources, lengths, frequencies) of every busy row that has
        candidates at its current end, in the backend's order (longest match
        first, then most recent)."""
        for r, c in enumerate(self.count.tolist()):
            if c and busy[r] and ends[r]:
                yield r, self.source[r, :c].tolist(), self.length[r, :c].tolist(), self.frequency[r, :c].tolist()


_ADAPTERS = {"token": _TokenRows, "candidates": _CandidateRows}


def can_draft(backend: str) -> bool:
    """Whether a registered backend can back a Drafter: it needs per-row
    positions, which the RLBWT classes (one position for all rows) lack."""
    return get_backend(backend).answers in _ADAPTERS


def drafting_backends() -> list[str]:
    """The registered backends that can back a Drafter, in table order."""
    return [name for name, b in BACKENDS.items() if b.answers in _ADAPTERS]


# --------------------------------------------------------------------------
# The drafter


class Drafter:
    """Drafts for ``batch_size`` requests of up to ``max_length`` tokens each
    (prompt and generated tokens together), backed by ``backend`` (a name in
    ``tarn_step.backends.BACKENDS``; ``suffix_k`` and ``occurrences_r`` size
    the candidate backend).

    Every method checks all of its arguments before it changes anything: a
    wrong row raises IndexError (TypeError when it is not an integer), tokens
    that are not integers raise TypeError, and tokens that do not fit in a
    row raise ValueError; the batch is then unchanged.
    """

    def __init__(self, batch_size: int, max_length: int, backend: str = "candidate", *,
                 suffix_k: int = 4, occurrences_r: int = 4) -> None:
        drafting = drafting_backends()
        if backend not in drafting:
            what = f"backend {backend!r} cannot draft" if backend in BACKENDS else f"unknown backend {backend!r}"
            raise ValueError(f"{what} (backends that draft: {', '.join(drafting)})")
        spec = get_backend(backend)
        self.backend = spec.name
        self.state, self.native = spec.create(batch_size, max_length, ragged=True,
                                              suffix_k=suffix_k, occurrences_r=occurrences_r)
        self._rows = _ADAPTERS[spec.answers](self.native, self.state)
        self.batch_size = int(batch_size)
        self.max_length = int(max_length)
        self._end = np.zeros(self.batch_size, dtype=np.int64)  # tokens held per row
        self._busy = np.zeros(self.batch_size, dtype=np.bool_)
        self._restart = np.zeros(self.batch_size, dtype=np.bool_)  # empty the row before its next token

    # ---- rows

    @property
    def lengths(self) -> np.ndarray:
        """Tokens held per row (0 for a free row)."""
        return self._end.copy()

    @property
    def busy(self) -> np.ndarray:
        """Which rows hold a request."""
        return self._busy.copy()

    def history(self, row: int) -> np.ndarray:
        """A read-only view of the tokens a row holds."""
        r = _row_index(row, self.batch_size)
        view = self.state.history[r, : self._end[r]]
        view.flags.writeable = False
        return view

    def start(self, row: int, prompt: Any) -> None:
        """Gives ``row`` to a new request whose history is ``prompt`` (may be
        empty); whatever the row held before is dropped."""
        r = _row_index(row, self.batch_size)
        tokens = _tokens_1d(prompt, "prompt")
        if tokens.size > self.max_length:
            raise ValueError(f"a prompt of {tokens.size} tokens does not fit in {self.max_length}")
        self._restart[r] = True
        self._busy[r] = True
        self._end[r] = 0
        if tokens.size:
            empty = np.zeros(0, dtype=np.int64)
            self._append([tokens if i == r else empty for i in range(self.batch_size)],
                         [tokens.size if i == r else 0 for i in range(self.batch_size)])

    def free(self, row: int) -> None:
        """Ends the request in ``row``; the row can be started again."""
        r = _row_index(row, self.batch_size)
        self._busy[r] = False
        self._restart[r] = True
        self._end[r] = 0

    def accept(self, row_tokens: Any, counts: Any = None) -> None:
        """Appends verified tokens to the rows: ``row_tokens`` is either a
        sequence of ``batch_size`` entries (each a one-dimensional sequence of
        integer tokens, or None for none), or with ``counts`` an integer array
        [batch_size, m] of which row r gives its first counts[r] tokens."""
        n = self.batch_size
        if counts is None:
            if isinstance(row_tokens, np.ndarray) or not isinstance(row_tokens, Sequence):
                raise TypeError("row_tokens must be a sequence with one entry per row, "
                                "or a two-dimensional array together with counts")
            if len(row_tokens) != n:
                raise ValueError(f"row_tokens has {len(row_tokens)} entries for a batch of {n}")
            rows = []
            for r, t in enumerate(row_tokens):
                if type(t) is np.ndarray and t.dtype == np.int64 and t.ndim == 1:
                    rows.append(t)
                else:
                    rows.append(_tokens_1d(() if t is None else t, f"tokens of row {r}"))
        else:
            block = np.asarray(row_tokens)
            cnt = np.asarray(counts)
            if block.dtype.kind not in "iu" or block.dtype == np.bool_:
                raise TypeError(f"row_tokens must be integers, not {block.dtype}")
            if cnt.dtype.kind not in "iu" or cnt.dtype == np.bool_:
                raise TypeError(f"counts must be integers, not {cnt.dtype}")
            if block.ndim != 2 or block.shape[0] != n or cnt.shape != (n,):
                raise ValueError(f"row_tokens must be [{n}, m] and counts [{n}], not {block.shape} and {cnt.shape}")
            if ((cnt < 0) | (cnt > block.shape[1])).any():
                raise ValueError(f"counts must be in [0, {block.shape[1]}]")
            if block.dtype.kind == "u" and block.size and int(block.max()) > np.iinfo(np.int64).max:
                raise ValueError("row_tokens must fit in int64")
            block = np.asarray(block, dtype=np.int64)
            rows = [block[r, :c] for r, c in enumerate(cnt.tolist())]
        counts_list = [t.size for t in rows]
        ends = self._end.tolist()
        busy = self._busy.tolist()
        for r, c in enumerate(counts_list):
            if c and not busy[r]:
                raise ValueError(f"row {r} holds no request; start it first")
            if ends[r] + c > self.max_length:
                raise ValueError(f"row {r} holds {ends[r]} tokens; {c} more do not fit in {self.max_length}")
        self._append(rows, counts_list)

    def _append(self, rows: list[np.ndarray], counts: list[int]) -> None:
        pending = self._restart.tolist()
        restart = [p and c > 0 for p, c in zip(pending, counts)]
        self._rows.append(rows, counts, restart)
        for r, c in enumerate(counts):
            if c:
                self._restart[r] = False
                self._end[r] += c

    # ---- drafts

    def _chosen(self, k: int, min_match: int, min_frequency: int, match_scale: float | None,
                frequency_scale: float | None, width: int):
        """(row, [(source, draft length)]) per row with a usable source: up to
        ``width`` sources in score order whose continuations differ."""
        hist = self.state.history
        ends = self._end.tolist()
        if not self._rows.knows_frequency:
            min_frequency, frequency_scale = 0, None
        for r, src, lng, frq in self._rows.sources(ends, self._busy.tolist()):
            if min_match > 1 or min_frequency > 0:
                keep = [i for i in range(len(src)) if lng[i] >= min_match and frq[i] >= min_frequency]
                src, lng, frq = [src[i] for i in keep], [lng[i] for i in keep], [frq[i] for i in keep]
            end, c = ends[r], len(src)
            if c == 0:
                continue
            if width == 1:
                g = 1  # only the longest matches compete; they come first
                while g < c and lng[g] == lng[0]:
                    g += 1
                if g == 1:
                    order = [0]
                else:
                    nxt = hist[r, np.add(src, 1)].tolist()
                    keys = [(nxt.count(nxt[i]), min(k, end - src[i] - 1)) for i in range(g)]
                    order = [max(range(g), key=keys.__getitem__)]  # of equal keys the first is the latest
            else:
                nxt = hist[r, np.add(src, 1)].tolist()
                keys = [(lng[i], nxt.count(nxt[i]), min(k, end - src[i] - 1), src[i]) for i in range(c)]
                order = sorted(range(c), key=keys.__getitem__, reverse=True)
            picked: list[tuple[int, int]] = []
            seen: set[tuple[int, ...]] = set()
            for i in order:
                d = min(k, end - src[i] - 1)
                if match_scale is not None:
                    d = min(d, math.ceil(match_scale * lng[i]))
                if frequency_scale is not None and frq[i] > 0:
                    d = min(d, math.ceil(frequency_scale * frq[i]))
                if d <= 0:
                    continue
                if width > 1:
                    cont = tuple(hist[r, src[i] + 1 : src[i] + 1 + d].tolist())
                    if cont in seen:
                        continue
                    seen.add(cont)
                picked.append((src[i], d))
                if len(picked) == width:
                    break
            if picked:
                yield r, picked

    def draft(self, k: int, *, min_match: int = 1, min_frequency: int = 0,
              match_scale: float | None = None, frequency_scale: float | None = None
              ) -> tuple[np.ndarray, np.ndarray]:
        """Up to ``k`` proposed tokens per row: (tokens int64 [batch_size, k],
        padded with -1, and lengths int64 [batch_size]).  A row drafts the
        tokens that followed its chosen source, at most up to its last token;
        free rows and rows without a source draft nothing.

        Caps: sources whose match is shorter than ``min_match`` or whose
        frequency (how often the matched suffix occurred before) is below
        ``min_frequency`` are not considered; ``match_scale`` limits a draft to
        ceil(match_scale x match length) tokens and ``frequency_scale`` to
        ceil(frequency_scale x frequency).  Frequencies are known to the
        candidate backend only; with the exact backend the frequency caps do
        nothing."""
        k = _positive_int(k, "k")
        tokens = np.full((self.batch_size, k), -1, dtype=np.int64)
        lengths = np.zeros(self.batch_size, dtype=np.int64)
        hist = self.state.history
        for r, ((u, d),) in self._chosen(k, min_match, min_frequency, match_scale, frequency_scale, 1):
            tokens[r, :d] = hist[r, u + 1 : u + 1 + d]
            lengths[r] = d
        return tokens, lengths

    def draft_tree(self, k: int, width: int, *, min_match: int = 1, min_frequency: int = 0,
                   match_scale: float | None = None, frequency_scale: float | None = None
                   ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """A tree of drafts per row for tree verification: the continuations of
        up to ``width`` sources in score order whose continuations differ, each
        up to ``k`` tokens, merged where they share a prefix.  Returns flat
        arrays (tokens int64 [batch_size, width * k], parents int64 [batch_size,
        width * k], sizes int64 [batch_size]): node j of row r holds
        tokens[r, j] and follows node parents[r, j], or the row's last token
        when that is -1; a parent always comes before its children; slots past
        sizes[r] hold -1.  With width 1 it is ``draft`` as a chain."""
        k = _positive_int(k, "k")
        width = _positive_int(width, "width")
        chosen = self._chosen(k, min_match, min_frequency, match_scale, frequency_scale, width)
        m = width * k
        tokens = np.full((self.batch_size, m), -1, dtype=np.int64)
        parents = np.full((self.batch_size, m), -1, dtype=np.int64)
        sizes = np.zeros(self.batch_size, dtype=np.int64)
        hist = self.state.history
        for r, picked in chosen:
            children: dict[tuple[int, int], int] = {}  # (parent, token) -> node
            toks: list[int] = []
            pars: list[int] = []
            for u, d in picked:
                parent = -1
                for t in hist[r, u + 1 : u + 1 + d].tolist():
                    node = children.get((parent, t))
                    if node is None:
                        node = len(toks)
                        children[(parent, t)] = node
                        toks.append(t)
                        pars.append(parent)
                    parent = node
            sizes[r] = len(toks)
            tokens[r, : len(toks)] = toks
            parents[r, : len(pars)] = pars
        return tokens, parents, sizes
