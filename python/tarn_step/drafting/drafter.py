"""Speculative drafts for a batch of requests, from each request's own history.

A ``Drafter`` keeps one row per request in native code
(``tarn_step._native_draft.NativeDrafter``).  Rows grow with their history:
memory follows the tokens a row holds, never ``max_length``, which only bounds
what a row may hold.  The decoding loop calls

* ``start(row, prompt)`` when a request takes a row (the row's index is built
  from the prompt, replacing what the row held),
* ``draft(k)`` for up to k proposed tokens per row, or ``draft_tree(k, nodes)``
  for a tree of at most ``nodes`` proposed tokens per row,
* ``accept(row_tokens)`` with the tokens the verifier accepted for each row
  (any count per row, zero allowed; usually the accepted draft tokens plus the
  model's own next token),
* ``free(row)`` when the request is done.

Every call is one native call for the whole batch.

How a row drafts (its backend picks what a row keeps of its history):

* a *sticky source*, the history position whose continuation produced the
  last verified token, drafts while it is an occurrence of the row's longest
  repeated suffix, or while that match is short and the last tokens before
  the source agree with the row's last tokens;
* otherwise a *frequency path* over the most recent earlier ends of the
  longest repeated suffix (``occurrences_r`` of them with the ``candidate``
  and ``compact`` indexes, the latest one with ``exact``): each position takes the token most
  of the still-consistent ends continue with, weighted by recency;
* a tree expands the same ends, and the sticky source as a branch, best
  first within its node budget.

After the verifier's token the sticky source moves on, skipping a few
tokens when the verifier's token shows a deletion.  ``tarn_step._native_draft``
documents the parameters; the policy's exact definition is in the engine
(``src/draft/policy.hpp``).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Literal, overload

import numpy as np

from ..backends import BACKENDS, get_backend
from ..checks import positive_int as _positive_int

#: Backends a Drafter can use: ``exact`` and ``candidate`` are the
#: backends of those names with rows that grow; ``compact`` is an RLBWT row
#: that keeps the most recent ends of its matches (not the ``rlbwt-compact``
#: class, whose tokens are bytes).
DRAFTING_BACKENDS = ("exact", "candidate", "compact")
#: The backend a Drafter uses unless told otherwise.
DEFAULT_BACKEND = "candidate"


def __getattr__(name: str) -> Any:
    # POLICY_DEFAULTS comes from the built engine on first use, so that the
    # command's help runs from the sources without it.
    if name == "POLICY_DEFAULTS":
        return policy_defaults()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def policy_defaults() -> dict[str, float | int]:
    """The drafting policy's keyword parameters and their defaults, as the
    engine holds them (``src/draft/policy.hpp``; also
    ``tarn_step.drafting.drafter.POLICY_DEFAULTS``)."""
    from .. import _native_draft

    return {name: value for name, value in _native_draft.DEFAULTS.items() if name != "occurrences_r"}


class _EngineDefault:
    """A keyword left to the engine's default."""

    def __repr__(self) -> str:
        return "<the engine's default>"


_ENGINE_DEFAULT: Any = _EngineDefault()


def _row_index(row: Any) -> int:
    if isinstance(row, (bool, np.bool_)) or not isinstance(row, (int, np.integer)):
        raise TypeError(f"row must be an integer, not {type(row).__name__}")
    return int(row)


def can_draft(backend: str) -> bool:
    """Whether a name is a backend a Drafter can use (any other name must
    be a registered backend)."""
    return backend in DRAFTING_BACKENDS or get_backend(backend).name in DRAFTING_BACKENDS


def drafting_backends() -> list[str]:
    """The names a Drafter takes: its backends, in order."""
    return list(DRAFTING_BACKENDS)


class Drafter:
    """Drafts for ``batch_size`` requests of up to ``max_length`` tokens each
    (prompt and generated tokens together), with the drafting backend ``backend``
    (``"candidate"``, ``"exact"`` or ``"compact"``; another name of
    ``tarn_step.backends`` raises ValueError).  ``occurrences_r`` is how many recent occurrences of
    the longest match the candidate and compact indexes keep (1 to 63; by
    default the engine's, 16); the policy's parameters are keywords
    (``policy_defaults()`` lists them with the engine's defaults).

    ``max_length`` is at most 1,073,741,820, the most a row can hold.

    Every method checks all of its arguments before it changes anything: a
    wrong row raises IndexError (TypeError when it is not an integer), tokens
    that are not integers raise TypeError, and tokens below 0 or that do not
    fit in a row raise ValueError; the batch is then unchanged.  Running out of memory
    raises MemoryError and leaves every row as it was.
    """

    def __init__(self, batch_size: int, max_length: int, backend: str = DEFAULT_BACKEND, *,
                 occurrences_r: int = _ENGINE_DEFAULT, **policy: float | int) -> None:
        if backend not in DRAFTING_BACKENDS:
            drafting = ", ".join(drafting_backends())
            what = f"backend {backend!r} cannot draft" if backend in BACKENDS else f"unknown backend {backend!r}"
            raise ValueError(f"{what} (backends that draft: {drafting})")
        unknown = set(policy) - set(policy_defaults())
        if unknown:
            raise TypeError(f"unknown policy parameters: {', '.join(sorted(unknown))}")
        self.backend = backend
        self.batch_size = _positive_int(batch_size, "batch_size")
        self.max_length = _positive_int(max_length, "max_length")
        if occurrences_r is not _ENGINE_DEFAULT:
            policy = {**policy, "occurrences_r": _positive_int(occurrences_r, "occurrences_r")}
        from .. import _native_draft  # built with the package; the command's help runs from the sources without it

        self.native = _native_draft.NativeDrafter(self.batch_size, backend, max_length=self.max_length, **policy)
        self.max_length = int(self.native.max_length)

    # ---- rows

    @property
    def lengths(self) -> np.ndarray:
        """Tokens held per row (0 for a free row)."""
        return self.native.lengths

    @property
    def busy(self) -> np.ndarray:
        """Which rows hold a request."""
        return self.native.busy

    @property
    def bytes_held(self) -> int:
        """Bytes the rows hold (their capacity, which follows their length)."""
        return int(self.native.bytes_held)

    def history(self, row: int) -> np.ndarray:
        """A read-only copy of the tokens a row holds."""
        view = self.native.history(_row_index(row))
        view.flags.writeable = False
        return view

    def start(self, row: int, prompt: Any) -> None:
        """Gives ``row`` to a new request whose history is ``prompt`` (may be
        empty); whatever the row held before is dropped."""
        self.native.start(_row_index(row), prompt)

    def free(self, row: int) -> None:
        """Ends the request in ``row``; the row can be started again."""
        self.native.free(_row_index(row))

    def accept(self, row_tokens: Any, counts: Any = None) -> None:
        """Appends verified tokens to the rows: ``row_tokens`` is either a
        sequence of ``batch_size`` entries (each a one-dimensional sequence of
        integer tokens, or None for none), or with ``counts`` an integer array
        [batch_size, m] of which row r gives its first counts[r] tokens."""
        n = self.batch_size
        if counts is None:
            if type(row_tokens) not in (list, tuple) and (
                    isinstance(row_tokens, np.ndarray) or not isinstance(row_tokens, Sequence)):
                raise TypeError("row_tokens must be a sequence with one entry per row, "
                                "or a two-dimensional array together with counts")
            if len(row_tokens) != n:
                raise ValueError(f"row_tokens has {len(row_tokens)} entries for a batch of {n}")
            # One native call: plain int64 vectors (a decoding loop's slices)
            # are read where they lie, other entries converted.
            self.native.accept_rows(row_tokens if type(row_tokens) in (list, tuple) else tuple(row_tokens))
            return
        block = np.asarray(row_tokens)
        cnt = np.asarray(counts)
        if block.dtype.kind not in "iu" or block.dtype == np.bool_:
            raise TypeError(f"row_tokens must be integers, not {block.dtype}")
        if cnt.dtype.kind not in "iu" or cnt.dtype == np.bool_:
            raise TypeError(f"counts must be integers, not {cnt.dtype}")
        if block.ndim != 2 or block.shape[0] != n or cnt.shape != (n,):
            raise ValueError(f"row_tokens must be [{n}, m] and counts [{n}], not {block.shape} and {cnt.shape}")
        if block.dtype.kind == "u" and block.size and int(block.max()) > np.iinfo(np.int64).max:
            raise ValueError("row_tokens must fit in int64")
        if cnt.dtype.kind == "u" and cnt.size and int(cnt.max()) > np.iinfo(np.int64).max:
            raise ValueError(f"counts must be in [0, {block.shape[1]}]")
        self.native.accept(np.asarray(block, dtype=np.int64), np.asarray(cnt, dtype=np.int64))

    # ---- drafts

    def _caps(self, lengths: np.ndarray, min_match: int, min_frequency: int, match_scale: float | None,
              frequency_scale: float | None) -> np.ndarray | None:
        """Per-row draft length limits from the caps, or None without caps."""
        if min_match <= 1 and min_frequency <= 0 and match_scale is None and frequency_scale is None:
            return None
        match = self.native.match_lengths
        freq = self.native.match_frequencies
        cap = np.where((match < min_match) | (freq < min_frequency), 0, lengths)
        if match_scale is not None:
            cap = np.minimum(cap, np.ceil(match_scale * match).astype(np.int64))
        if frequency_scale is not None:
            cap = np.where(freq > 0, np.minimum(cap, np.ceil(frequency_scale * freq).astype(np.int64)), cap)
        return cap

    @overload
    def draft(self, k: int, *, min_match: int = 1, min_frequency: int = 0, match_scale: float | None = None,
              frequency_scale: float | None = None, min_odds: float = 0.0, odds: Literal[False] = False
              ) -> tuple[np.ndarray, np.ndarray]: ...

    @overload
    def draft(self, k: int, *, min_match: int = 1, min_frequency: int = 0, match_scale: float | None = None,
              frequency_scale: float | None = None, min_odds: float = 0.0, odds: Literal[True]
              ) -> tuple[np.ndarray, np.ndarray, np.ndarray]: ...

    def draft(self, k: int, *, min_match: int = 1, min_frequency: int = 0, match_scale: float | None = None,
              frequency_scale: float | None = None, min_odds: float = 0.0, odds: bool = False
              ) -> tuple[np.ndarray, np.ndarray] | tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Up to ``k`` proposed tokens per row: (tokens int64 [batch_size,
        min(k, max_length)], padded with -1, and lengths int64 [batch_size]).
        Free rows and rows with nothing to draft from draft nothing; no draft
        is longer than its row's room (``max_length`` less the row's length).

        Odds: every proposed token carries the row's estimate that it will be
        accepted (the chance of each token given the one before, chained; the
        chances are the rates at which drafts of its kind were accepted in
        this row so far).  ``min_odds`` (0 to 1) stops each draft before the
        first token whose odds fall below it, so that a loop that pays for
        every verified token verifies only where it pays; ``odds=True`` also
        returns the odds (float64, the shape of the tokens, 0 past a row's
        length) as a third array.

        Caps on each row's longest repeated suffix: a row whose match is
        shorter than ``min_match``, or occurred fewer than ``min_frequency``
        times before, drafts nothing; ``match_scale`` limits a draft to
        ceil(match_scale x match length) tokens and ``frequency_scale`` to
        ceil(frequency_scale x frequency)."""
        k = _positive_int(k, "k")
        min_odds = _probability(min_odds, "min_odds")
        chances: np.ndarray | None = None
        if odds or min_odds > 0.0:
            tokens, lengths, chances = self.native.draft_odds(k, min_odds)
        else:
            tokens, lengths = self.native.draft(k)
        cap = self._caps(lengths, min_match, min_frequency, match_scale, frequency_scale)
        if cap is not None:
            past = np.arange(tokens.shape[1]) >= cap[:, None]
            tokens[past] = -1
            if chances is not None:
                chances[past] = 0.0
            lengths = np.minimum(lengths, cap)
        if odds:
            assert chances is not None
            return tokens, lengths, chances
        return tokens, lengths

    @overload
    def draft_tree(self, k: int, nodes: int, *, min_match: int = 1, min_frequency: int = 0,
                   match_scale: float | None = None, frequency_scale: float | None = None, min_odds: float = 0.0,
                   odds: Literal[False] = False) -> tuple[np.ndarray, np.ndarray, np.ndarray]: ...

    @overload
    def draft_tree(self, k: int, nodes: int, *, min_match: int = 1, min_frequency: int = 0,
                   match_scale: float | None = None, frequency_scale: float | None = None, min_odds: float = 0.0,
                   odds: Literal[True]) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...

    def draft_tree(self, k: int, nodes: int, *, min_match: int = 1, min_frequency: int = 0,
                   match_scale: float | None = None, frequency_scale: float | None = None, min_odds: float = 0.0,
                   odds: bool = False
                   ) -> tuple[np.ndarray, np.ndarray, np.ndarray] | tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """A tree of at most ``nodes`` proposed tokens per row, each path at
        most ``k`` tokens long, for tree verification.  Returns flat arrays
        (tokens int64 [batch_size, width], parents int64 [batch_size, width],
        sizes int64 [batch_size]): node j of row r holds tokens[r, j] and
        follows node parents[r, j], or the row's last token when that is -1; a
        parent always comes before its children; siblings differ; slots past
        sizes[r] hold -1.  The caps of ``draft`` bound the depth.  The arrays
        have as many columns as a tree can have nodes: at most ``nodes``, and
        at most (sources + 1) x min(k, max_length), where a row's sources are
        ``occurrences_r`` ends with the candidate and compact indexes and one with exact.

        Every node carries the odds that its path will be accepted, as in
        ``draft``: ``min_odds`` leaves out the nodes whose odds fall below it
        (and what would grow from them), ``odds=True`` returns the odds
        (float64 [batch_size, width], 0 past a row's size) as a fourth array."""
        k = _positive_int(k, "k")
        nodes = _positive_int(nodes, "nodes")
        min_odds = _probability(min_odds, "min_odds")
        chances: np.ndarray | None = None
        if odds or min_odds > 0.0:
            tokens, parents, sizes, chances = self.native.draft_tree_odds(k, nodes, min_odds)
        else:
            tokens, parents, sizes = self.native.draft_tree(k, nodes)
        cap = self._caps(sizes, min_match, min_frequency, match_scale, frequency_scale)
        if cap is not None:
            for r in np.flatnonzero(cap < k).tolist():
                _cut_tree(tokens[r], parents[r], None if chances is None else chances[r], sizes, r, int(cap[r]))
        if odds:
            assert chances is not None
            return tokens, parents, sizes, chances
        return tokens, parents, sizes


def _probability(value: Any, name: str) -> float:
    """A number in [0, 1] (bool and strings refused)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not 0.0 <= float(value) <= 1.0:
        raise ValueError(f"{name} must be in [0, 1]")
    return float(value)


def _cut_tree(tokens: np.ndarray, parents: np.ndarray, chances: np.ndarray | None, sizes: np.ndarray, r: int,
              depth: int) -> None:
    """Drops the nodes of row r's tree deeper than ``depth``, in place,
    renumbering the others (and their odds, when given) in their order."""
    size = int(sizes[r])
    depths: list[int] = []
    new_index: list[int] = []
    kept_tokens: list[int] = []
    kept_parents: list[int] = []
    kept_odds: list[float] = []
    for j in range(size):
        par = int(parents[j])
        d = 1 if par < 0 else depths[par] + 1
        depths.append(d)
        if d <= depth:
            new_index.append(len(kept_tokens))
            kept_tokens.append(int(tokens[j]))
            kept_parents.append(-1 if par < 0 else new_index[par])
            if chances is not None:
                kept_odds.append(float(chances[j]))
        else:
            new_index.append(-1)
    tokens[:] = -1
    parents[:] = -1
    tokens[: len(kept_tokens)] = kept_tokens
    parents[: len(kept_parents)] = kept_parents
    if chances is not None:
        chances[:] = 0.0
        chances[: len(kept_odds)] = kept_odds
    sizes[r] = len(kept_tokens)
