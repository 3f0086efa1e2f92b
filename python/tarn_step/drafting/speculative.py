"""A speculative decoding loop replayed on known token streams.

Each row of ``rows`` stands for one request: its first ``prompt`` tokens are
the prompt, the rest is what the model generates.  Verification is greedy:
the true continuation is the verifier's answer, so a draft is accepted up to
its first wrong token and the verifier then adds one token of its own.  Per
verify step a row therefore gains (accepted + 1) tokens.  Only the drafter's
calls (``draft`` and ``accept``) are timed.
"""

from __future__ import annotations

import time
import warnings
from dataclasses import dataclass, field
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .drafter import Drafter
from ..extras import install_hint
from .lookup import LookupDrafter


@dataclass
class SpeculativeResult:
    name: str
    draft_length: int
    verify_steps: int = 0  # summed over rows
    calls: int = 0  # verify calls for the whole batch
    accepted: int = 0  # draft tokens accepted, summed over rows
    generated: int = 0  # tokens appended after the prompts
    drafted: int = 0  # draft tokens proposed
    seconds: float = 0.0  # in draft and accept
    start_seconds: float = 0.0  # in start (the prompts)
    # per verify call: the mean history length of the rows verified, their
    # accepted tokens, rows verified, tokens generated and seconds, over the
    # rows with more than k tokens left (a draft near a row's end is cut by
    # the end, not by the drafter); the call's time is shared out by the
    # tokens generated.  Calls with no such row are left out.
    trace: list[tuple[float, int, int, int, float]] = field(default_factory=list)

    def summary(self) -> dict[str, Any]:
        steps = max(self.verify_steps, 1)
        return {
            "drafter": self.name,
            "draft_length": self.draft_length,
            "verify_steps": self.verify_steps,
            "accepted_per_step": self.accepted / steps,
            "tokens_per_step": self.generated / steps,
            "drafted_per_step": self.drafted / steps,
            "acceptance_rate": self.accepted / self.drafted if self.drafted else None,
            "us_per_token": self.seconds * 1e6 / self.generated if self.generated else None,
            "prompt_seconds": self.start_seconds,
        }


def make_drafter(name: str, batch_size: int, max_length: int, **options: Any) -> Any:
    """``lookup`` (the NumPy prompt-lookup baseline) or a drafting backend."""
    if name == "lookup":
        return LookupDrafter(batch_size, max_length)
    return Drafter(batch_size, max_length, name, **options)


def longest_earlier_prefixes(row: np.ndarray, k: int) -> np.ndarray:
    """For every position i of ``row``: the length (at most k) of the longest
    prefix of row[i:] that occurs inside row[:i], i.e. what a perfect copier
    holding the history row[:i] could propose and have accepted.  O(k n log n)
    with 64-bit polynomial fingerprints of the m-grams."""
    h = np.asarray(row, dtype=np.int64).view(np.uint64)
    n = h.size
    out = np.zeros(n, dtype=np.int64)
    if n == 0:
        return out
    alive = np.ones(n, dtype=bool)  # the (m-1)-gram at i occurred before i
    key = np.zeros(n, dtype=np.uint64)
    mult = np.uint64(0x9E3779B97F4A7C15)
    positions = np.arange(n)
    with np.errstate(over="ignore"):
        for m in range(1, k + 1):
            size = n - m + 1
            if size <= 0:
                break
            key = key[:size] * mult + (h[m - 1 :] ^ np.uint64(0xD6E8FEB86659FD93)) * np.uint64(0xFF51AFD7ED558CCD)
            _, first, inverse = np.unique(key, return_index=True, return_inverse=True)
            seen = first[inverse] + m <= positions[:size]  # an occurrence that ends before i
            alive = alive[:size] & seen
            if not alive.any():
                break
            out[:size] += alive
    return out


def oracle(rows: Sequence[np.ndarray], prompt: Any, k: int) -> SpeculativeResult:
    """The greedy loop of a perfect copier: at every verify step it proposes
    the longest prefix (at most k tokens) of the true continuation found
    anywhere in the row's history, which is accepted whole, and the verifier
    adds its token.  No drafter that copies from the history does better."""
    prompts = [int(prompt)] * len(rows) if np.ndim(prompt) == 0 else [int(x) for x in prompt]
    res = SpeculativeResult("oracle", k)
    for row, p in zip(rows, prompts):
        longest = longest_earlier_prefixes(row, k).tolist()
        size, end = len(row), p
        while end < size:
            a = min(longest[end], size - end - 1)
            res.verify_steps += 1
            res.accepted += a
            res.drafted += a
            res.generated += a + 1
            end += a + 1
    res.calls = res.verify_steps
    return res


def _accepted_along(truth: np.ndarray, tokens: np.ndarray, parents: np.ndarray | None, size: int) -> int:
    """Draft tokens accepted by greedy verification: along the chain, or along
    the tree's path that follows ``truth`` longest (at most truth.size - 1, so
    that the verifier's own token exists)."""
    limit = min(size, truth.size - 1)
    if parents is None:
        m = min(size, truth.size)
        wrong = np.flatnonzero(truth[:m] != tokens[:m])
        return min(int(wrong[0]) if wrong.size else m, truth.size - 1)
    a, node = 0, -1
    toks, pars = tokens[:size].tolist(), parents[:size].tolist()
    while a < limit:
        want = int(truth[a])
        node = next((j for j in range(node + 1, size) if pars[j] == node and toks[j] == want), -2)
        if node == -2:
            break
        a += 1
    return a


def simulate(drafter: Any, rows: Any, prompt: Any, k: int, name: str | None = None,
             progress: Any = None, nodes: int | None = None,
             observe: Callable[[int, int, int, int, np.ndarray | None], None] | None = None,
             min_odds: float | None = None) -> SpeculativeResult:
    """Replays ``rows`` (an int64 array [n, length], or a list of n
    one-dimensional arrays of any lengths) through ``drafter`` (a fresh one
    with n rows) with drafts of up to ``k`` tokens, or with ``nodes``, trees
    of at most that many tokens (tree verification); ``prompt`` is the
    prompt length of every row, or a list with one per row.  With
    ``min_odds`` (a ``Drafter``'s drafts only) every draft is cut where its
    odds fall below it.  ``observe(row, held, drafted, accepted, odds)`` is
    called for every row at every verify step (drafted: the draft's length or
    the tree's size; odds: the drafted tokens' odds with ``min_odds``, else
    None).  Returns the figures."""
    n = len(rows)
    sizes = [len(row) for row in rows]
    prompts = [int(prompt)] * n if np.ndim(prompt) == 0 else [int(x) for x in prompt]
    res = SpeculativeResult(name or drafter.backend, k)
    perf = time.perf_counter
    t0 = perf()
    for r in range(n):
        drafter.start(r, rows[r][: prompts[r]])
    res.start_seconds = perf() - t0
    ends = list(prompts)  # tokens held per row
    live = [ends[r] < sizes[r] for r in range(n)]
    while any(live):
        t0 = perf()
        if nodes is None:
            if min_odds is None:
                tokens, lengths = drafter.draft(k)
                odds = None
            else:
                tokens, lengths, odds = drafter.draft(k, min_odds=min_odds, odds=True)
            parents = None
        else:
            if min_odds is None:
                tokens, parents, lengths = drafter.draft_tree(k, nodes)
                odds = None
            else:
                tokens, parents, lengths, odds = drafter.draft_tree(k, nodes, min_odds=min_odds, odds=True)
        spent = perf() - t0
        pieces: list[np.ndarray | None] = [None] * n
        step_acc = step_gen = verified = 0
        hist_sum = 0
        inner_acc = inner_gen = inner_rows = 0  # rows far from their end
        for r in range(n):
            if not live[r]:
                continue
            end, d = ends[r], int(lengths[r])
            truth = rows[r][end : end + (d if nodes is None else k) + 1]
            a = _accepted_along(truth, tokens[r], None if parents is None else parents[r], d)
            pieces[r] = truth[: a + 1]
            if observe is not None:
                observe(r, end, d, a, None if odds is None else odds[r, :d])
            step_acc += a
            step_gen += a + 1
            verified += 1
            if sizes[r] - end > k:
                inner_acc += a
                inner_gen += a + 1
                inner_rows += 1
                hist_sum += end
            res.drafted += d
            ends[r] = end + a + 1
            live[r] = ends[r] < sizes[r]
        t0 = perf()
        drafter.accept(pieces)
        spent += perf() - t0
        res.seconds += spent
        res.calls += 1
        res.verify_steps += verified
        res.accepted += step_acc
        res.generated += step_gen
        if inner_rows:
            res.trace.append((hist_sum / inner_rows, inner_acc, inner_rows, inner_gen, spent * inner_gen / step_gen))
        if progress is not None:
            progress.update(min(ends))
    return res


def binned(trace: list[tuple[float, int, int, int, float]], edges: np.ndarray
           ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per bin of history length (``edges``, increasing; a step belongs to
    the bin of its rows' mean history): (bin centre, accepted tokens per
    verify step, µs per generated token); NaN where a bin holds no step.
    The time is the median over the bin's verify steps of each step's µs per
    generated token, so that a step the machine interrupted does not stand
    for the bin."""
    bins = len(edges) - 1
    centres = (edges[:-1] + edges[1:]) / 2
    acc = np.full(bins, np.nan)
    us = np.full(bins, np.nan)
    if trace:
        t = np.array(trace, dtype=np.float64)
        which = np.clip(np.searchsorted(edges, t[:, 0], side="right") - 1, 0, bins - 1)
        for b in range(bins):
            sel = t[which == b]
            if sel.size:
                acc[b] = sel[:, 1].sum() / sel[:, 2].sum()
                us[b] = float(np.median(sel[:, 4] * 1e6 / sel[:, 3]))
    return centres, acc, us


def plot(passes: list[list[SpeculativeResult]], path: str, history: tuple[int, int], title: str = "",
         bins: int = 24) -> None:
    """Accepted tokens per verify step and drafter µs per generated token
    against history length, one line per drafter, saved to ``path``.
    ``passes`` holds one list of results (one per drafter, in the same
    order) per replay of the same rows; ``history`` is (shortest prompt,
    longest row), the range of the x axis.  The timing panel shows per bin
    the median over the passes and, shaded, their range; accepted tokens do
    not depend on timing and come from the first pass.  Needs matplotlib
    (``scripts/setup.sh`` installs it)."""
    try:
        import matplotlib
    except ImportError:
        raise RuntimeError("plotting needs matplotlib: " + install_hint("plot")) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    lo, hi = history
    edges = np.linspace(lo, max(hi, lo + 1), bins + 1)
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11, 4.2))
    for i, first in enumerate(passes[0]):
        xs, acc, _ = binned(first.trace, edges)
        us = np.array([binned(p[i].trace, edges)[2] for p in passes])
        have = ~np.isnan(acc)
        line = ax1.plot(xs[have], acc[have], marker=".", label=first.name)[0]
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a bin no pass reached stays NaN
            mid = np.nanmedian(us, axis=0) if len(passes) > 1 else us[0]
            low, high = np.nanmin(us, axis=0), np.nanmax(us, axis=0)
        ax2.plot(xs[have], mid[have], marker=".", color=line.get_color(), label=first.name)
        if len(passes) > 1:
            ax2.fill_between(xs[have], low[have], high[have], color=line.get_color(), alpha=0.2, linewidth=0)
    k = passes[0][0].draft_length if passes[0] else 0
    ax1.set_ylabel(f"accepted tokens per verify step (k = {k})")
    ax2.set_ylabel("drafter µs per generated token")
    if len(passes) > 1:
        ax2.set_title(f"median of {len(passes)} passes, their range shaded", fontsize="medium")
    ax2.set_yscale("log")
    plain = FuncFormatter(lambda v, _pos: f"{v:g}")
    ax2.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    ax2.yaxis.set_major_formatter(plain)
    ax2.yaxis.set_minor_formatter(NullFormatter())
    for ax in (ax1, ax2):
        ax.set_xlabel("history length (tokens)")
        ax.set_xlim(lo, hi)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _pos: f"{v:,.0f}"))
        ax.grid(alpha=0.3)
        ax.legend()
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
