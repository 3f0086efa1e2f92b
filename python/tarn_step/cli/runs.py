"""The runs of the ``tarn-step`` command: one runner per answer kind of the
backend table, and the scoring of proposals against the true next tokens
(the progress bar is in ``progress``, the speculative replays in
``replays``).

Every runner prefills the first ``RunConfig.prompt`` tokens of each row in one
call, steps the rest one token per row at a time (only the backend calls are
timed) and returns ``{"result": figures, "answers": [n, length] int64}``, the
answers being the top proposal after each position (-1 = none).
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..backends import BACKENDS
from .progress import Progress

# --------------------------------------------------------------------------
# Progress bar


def phase_stats(pred: np.ndarray, truth: np.ndarray) -> dict[str, Any]:
    """Hit statistics of proposals ``pred`` against ``truth`` (same shape;
    -1 in ``pred`` means no proposal)."""
    answered = pred != -1
    hits = answered & (pred == truth)
    n_pos, n_ans, n_hit = int(pred.size), int(answered.sum()), int(hits.sum())
    return {
        "positions": n_pos,
        "answered": n_ans,
        "hits": n_hit,
        "hit_rate_answered": n_hit / n_ans if n_ans else None,
        "hit_rate_overall": n_hit / n_pos if n_pos else None,
        "answered_share": n_ans / n_pos if n_pos else None,
    }


def score(rows: np.ndarray, answers: np.ndarray, prompt: int) -> dict[str, dict[str, Any]]:
    """The proposal made after position t is checked against the token at
    t + 1, for t = 0 .. length - 2; positions t < prompt belong to the
    prefilled part, the others to the stepped part."""
    pred, truth = answers[:, :-1], rows[:, 1:]
    split = min(prompt, pred.shape[1])
    return {
        "prompt": phase_stats(pred[:, :split], truth[:, :split]),
        "steps": phase_stats(pred[:, split:], truth[:, split:]),
        "all": phase_stats(pred, truth),
    }


def _throughput(row_tokens: int, seconds: float, calls: int) -> dict[str, Any]:
    return {
        "row_tokens": row_tokens,
        "seconds": seconds,
        "calls": calls,
        "row_tokens_per_s": row_tokens / seconds if seconds > 0 and row_tokens else None,
        "ns_per_row_token": seconds * 1e9 / row_tokens if row_tokens else None,
    }


# --------------------------------------------------------------------------
# Pools


def pool_participants(batch_size: int) -> int:
    """Participants of a pool built for ``batch_size`` rows, by the module's
    sizing rule: the smallest of the rows, the hardware threads, 16 and
    TARN_NATIVE_THREADS (a value that is not a plain positive decimal number
    means 1)."""
    hw = os.cpu_count() or 1
    env = os.environ.get("TARN_NATIVE_THREADS")
    requested = hw
    if env is not None:
        ok = env.isascii() and env.isdigit() and 0 < int(env) < 1 << 32
        requested = int(env) if ok else 1
    return max(1, min(requested, hw, 16, batch_size))


def rlbwt_worker_count(batch_size: int, prompt: int, steps: int) -> int:
    """Worker threads of an RLBWT object after a prefill of ``prompt`` tokens
    and ``steps`` steps.  These classes do not report their pool; it is
    created by a non-empty prefill of at least 4 rows or a step of at least
    128 rows, with ``pool_participants`` participants (the caller is one)."""
    made = (prompt > 0 and batch_size >= 4) or (steps > 0 and batch_size >= 128)
    return pool_participants(batch_size) - 1 if made else 0


# --------------------------------------------------------------------------
# Runners


@dataclass
class RunConfig:
    """What every run of one command shares: the prompt prefilled per row,
    the state's capacity, whether to draw progress, and the candidate
    backend's sizes."""

    prompt: int
    max_length: int
    progress: bool
    suffix_k: int = 4
    occurrences_r: int = 4


class _Run:
    """One backend's run over ``rows``: builds the backend (the set-up is
    timed), prefills the prompt in one call and steps the rest, timing only
    the backend's calls, with a progress bar over the steps."""

    def __init__(self, rows: np.ndarray, cfg: RunConfig, name: str, **options: Any) -> None:
        self.rows, self.cfg, self.backend = rows, cfg, BACKENDS[name]
        self.n, self.length = rows.shape
        t0 = time.perf_counter()
        self.state, self.native = self.backend.create(self.n, cfg.max_length, **options)
        self.setup_s = time.perf_counter() - t0
        self.prefill_s = self.step_s = 0.0
        self.bar = Progress(self.length - cfg.prompt, f"{name}: step", cfg.progress)

    def prefill(self) -> Any:
        """The prefill's result for the prompt of every row."""
        P = self.cfg.prompt
        prompt_block = np.ascontiguousarray(self.rows[:, :P])
        self.bar.note(f"{self.backend.name}: prefill {self.n} x {P:,} tokens ...")
        t0 = time.perf_counter()
        out = self.native.prefill(prompt_block)
        self.prefill_s = time.perf_counter() - t0
        self.bar.restart()
        return out

    def steps(self, step: Callable[..., Any], *outputs: np.ndarray) -> Iterator[tuple[int, Any]]:
        """``(t, step(tokens at t, *outputs))`` for every position after the
        prompt; at the end, checks that the backend holds every row's tokens."""
        P, length = self.cfg.prompt, self.length
        cols = np.ascontiguousarray(self.rows.T)  # cols[t] is a contiguous int64 [n]
        perf = time.perf_counter
        for t in range(P, length):
            tokens = cols[t]
            a = perf()
            out = step(tokens, *outputs)
            self.step_s += perf() - a
            yield t, out
            self.bar.update(t - P + 1)
        self.bar.close()
        native, state = self.native, self.state
        if native.position != length or (state is not None and int(state.position) != length):
            raise RuntimeError(f"backend position {native.position} after {length} tokens")

    def figures(self, hit_rate: dict[str, Any], mean_suffix_length: float | None, suffix_length_note: str,
                worker_count: int, options: dict[str, Any] | None = None,
                extra: dict[str, Any] | None = None) -> dict[str, Any]:
        """The run's figures: ``options`` follow the class, ``extra`` the
        suffix-length note."""
        n, length, P = self.n, self.length, self.cfg.prompt
        return {
            "backend": self.backend.name,
            "class": self.backend.class_name,
            **(options or {}),
            "setup_seconds": self.setup_s,
            "prefill": _throughput(n * P, self.prefill_s, 1 if P else 0),
            "step": _throughput(n * (length - P), self.step_s, length - P),
            "hit_rate": hit_rate,
            "mean_suffix_length": mean_suffix_length,
            "suffix_length_note": suffix_length_note,
            **(extra or {}),
            "state_bytes": self.backend.held_bytes(self.state, self.native),
            "worker_count": worker_count,
        }


def _one_answer_per_row(run: _Run, lengths: np.ndarray | None) -> np.ndarray:
    """Prefills and steps a backend that answers one token per row; returns
    the answers [n, length] and fills ``lengths`` (position-major) with the
    repeated-suffix length of each step."""
    P = run.cfg.prompt
    answers = np.empty((run.length, run.n), dtype=np.int64)  # position-major while stepping
    answers[:P] = run.prefill().T
    native = run.native
    for t, out in run.steps(native.step):
        answers[t] = out
        if lengths is not None:
            lengths[t] = native.lrs_lengths
    return np.ascontiguousarray(answers.T)


def run_exact(rows: np.ndarray, cfg: RunConfig, name: str = "exact") -> dict[str, Any]:
    """Prefill and step ``rows`` through ``NativeState``, which answers one
    token per row and reports its pool; returns the run's figures and the
    answers ([n, length] int64)."""
    run = _Run(rows, cfg, name)
    answers = _one_answer_per_row(run, None)
    result = run.figures(score(rows, answers, cfg.prompt), None, "not reported by this backend",
                         int(run.native.worker_count))
    return {"result": result, "answers": answers}


def run_rlbwt(rows: np.ndarray, cfg: RunConfig, name: str = "rlbwt") -> dict[str, Any]:
    """Prefill and step ``rows`` through an RLBWT class, which answers one
    token per row and reports the repeated-suffix length of each step but
    not its pool (``rlbwt_worker_count``)."""
    n, length = rows.shape
    P = cfg.prompt
    run = _Run(rows, cfg, name)
    lengths = np.zeros((length, n), dtype=np.int64)
    answers = _one_answer_per_row(run, lengths)
    result = run.figures(score(rows, answers, P), float(lengths[P:].mean()) if length > P else None,
                         "repeated-suffix length over stepped positions", rlbwt_worker_count(n, P, length - P))
    return {"result": result, "answers": answers}


def _candidate_eval(rows_i: np.ndarray, src: np.ndarray, lng: np.ndarray, cnt: np.ndarray,
                    truth: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """For candidate outputs of some positions (``src``/``lng`` [..., K*R],
    ``cnt`` [...]) of rows ``rows_i`` ([n, length], broadcast to the leading
    shape): the top-1 proposal (-1 when none), whether any candidate proposes
    ``truth``, and the longest match length (0 when none)."""
    valid = src >= 0
    nxt_idx = np.where(valid, src + 1, 0)
    proposals = np.take_along_axis(rows_i, nxt_idx.reshape(rows_i.shape[0], -1), axis=1)
    proposals = proposals.reshape(src.shape)
    proposals = np.where(valid, proposals, -1)
    top1 = proposals[..., 0] if src.shape[-1] else np.full(cnt.shape, -1, dtype=np.int64)
    any_hit = (valid & (proposals == truth[..., None])).any(axis=-1)
    longest = np.where(cnt > 0, lng[..., 0] if lng.shape[-1] else 0, 0)
    return top1, any_hit, longest


def run_candidate(rows: np.ndarray, cfg: RunConfig, name: str = "candidate") -> dict[str, Any]:
    """Prefill and step ``rows`` through ``NativeCandidateState``.  Besides the
    top-1 proposal (its first, longest and most recent candidate) it reports
    how often any candidate is the true next token, candidates per step and
    the mean longest match length."""
    n, length = rows.shape
    P = cfg.prompt
    K, R = cfg.suffix_k, cfg.occurrences_r
    run = _Run(rows, cfg, name, suffix_k=K, occurrences_r=R)

    # truth[t] for the proposal after position t; the last position has none.
    truth_full = np.full((n, length), -1, dtype=np.int64)
    truth_full[:, :-1] = rows[:, 1:]

    top1 = np.full((n, length), -1, dtype=np.int64)
    any_hit = np.zeros((n, length), dtype=bool)
    longest = np.zeros((n, length), dtype=np.int64)
    counts = np.zeros((n, length), dtype=np.int64)

    src, lng, _st, _fr, cnt = run.prefill()
    if P:
        a, b, c = _candidate_eval(rows, src, lng, cnt, truth_full[:, :P])
        top1[:, :P], any_hit[:, :P], longest[:, :P] = a, b, c
        counts[:, :P] = cnt
    del src, lng, _st, _fr, cnt

    KR = K * R
    bufs = (np.empty((n, KR), np.int64), np.empty((n, KR), np.int64),
            np.empty((n, KR), np.int64), np.empty((n, KR), np.int64), np.empty(n, np.int32))
    for t, _ in run.steps(run.native.step_into, *bufs):
        src, lng, _st, _fr, cnt = bufs
        a, b, c = _candidate_eval(rows, src, lng, cnt, truth_full[:, t])
        top1[:, t], any_hit[:, t], longest[:, t] = a, b, c
        counts[:, t] = cnt

    hit = score(rows, top1, P)
    ev = slice(0, length - 1)  # positions with a true next token
    split = min(P, length - 1)
    for phase, sl in (("prompt", slice(0, split)), ("steps", slice(split, length - 1)), ("all", ev)):
        ah = any_hit[:, sl]
        nz = counts[:, sl] > 0
        hit[phase]["any_candidate_hits"] = int(ah.sum())
        hit[phase]["any_candidate_hit_rate_answered"] = (
            float(ah.sum() / nz.sum()) if nz.sum() else None)
        hit[phase]["any_candidate_hit_rate_overall"] = float(ah.mean()) if ah.size else None
        hit[phase]["candidates_per_position"] = float(counts[:, sl].mean()) if ah.size else None
    answered = counts > 0
    result = run.figures(
        hit, float(longest[answered].mean()) if answered.any() else None,
        "longest match length over positions with a candidate", int(run.native.worker_count),
        options={"suffix_k": K, "occurrences_r": R},
        extra={"candidates_per_step": float(counts[:, P:].mean()) if length > P else None})
    return {"result": result, "answers": top1}


#: The runner of each answer kind of the backend table.
RUNNERS: dict[str, Callable[[np.ndarray, RunConfig, str], dict[str, Any]]] = {
    "token": run_exact,
    "candidates": run_candidate,
    "sources": run_rlbwt,
}


def run_backend(rows: np.ndarray, cfg: RunConfig, name: str) -> dict[str, Any]:
    """Prefill and step ``rows`` through the backend ``name`` by the runner of
    its answer kind."""
    return RUNNERS[BACKENDS[name].answers](rows, cfg, name)


# --------------------------------------------------------------------------
# Speculative replays
