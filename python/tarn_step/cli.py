"""tarn-step: feed real token streams through a backend and report how it does.

The command cuts a token stream into a batch of rows, prefills the first
``--prompt`` tokens of every row in one call and then steps the rest one token
per row at a time, as a decoding loop does.  After each appended token the
backend proposes the next token (the token that followed the most recent
earlier occurrence of the longest repeated suffix); the command compares the
proposal with the token that really comes next and prints, per run:

* hit rate: the share of proposals equal to the true next token, over the
  positions with a proposal ("answered") and over all positions ("overall"),
  for the prefilled part, the stepped part and both;
* the mean repeated-suffix length, where the backend reports it;
* throughput in row-tokens per second for the prefill and for the steps
  (only the backend calls are timed);
* the memory the backend's state holds, in bytes and bytes per token.

Input: by default the Python standard library's own source files (no
download), tokenised as bytes or as words; or the files and directories named
on the command line (in a directory, the files matching ``--pattern``: by
default ``*.py`` for words and every regular file for bytes).  Files read as
words that are not text draw a warning.  When the input is too short for the
batch, rows are cut, but never below 256 tokens (or ``--length``).
``--backend`` picks the backend: ``exact`` (``NativeState``), ``candidate``
(``NativeCandidateState``), ``rlbwt``, ``rlbwt-mc``, ``rlbwt-compact`` (the
three RLBWT classes) or ``all``.

``--simulate-speculative K`` then replays the rows as a speculative decoding
loop with drafts of up to K tokens (``tarn_step.speculative``): per drafter
(the NumPy prompt-lookup baseline and every chosen backend through
``tarn_step.drafter.Drafter``) it prints the mean accepted draft tokens and
the tokens generated per verify step, and the drafter's microseconds per
generated token.  ``--plot FILE.png`` draws both against the history length,
from the shortest prompt to the longest row, with the timing as the median
of ``--plot-passes`` replays and their range (needs matplotlib).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, NoReturn, TextIO

import numpy as np

from . import corpus, edit_streams, git_edits, speculative
from .backends import BACKENDS
from .drafter import can_draft, drafting_backends

DEFAULT_BATCH = 64
DEFAULT_LENGTH = 16384
# Rows cut to fit a short input keep at least this many tokens (or the
# requested --length, when that is shorter): below it there is too little
# history to measure anything.
MIN_CUT_LENGTH = 256
# Patterns for the files inside named directories, by tokenizer.
DEFAULT_PATTERNS = {"words": "*.py", "bpe": "*.py", "bytes": "*"}
PLOT_PASSES = 5


# --------------------------------------------------------------------------
# Backends


# --------------------------------------------------------------------------
# Progress bar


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

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\r" + " " * 100 + "\r")
            self.stream.flush()


# --------------------------------------------------------------------------
# Scoring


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


# --------------------------------------------------------------------------
# Runs


@dataclass
class RunConfig:
    prompt: int
    max_length: int
    progress: bool
    suffix_k: int = 4
    occurrences_r: int = 4


def _throughput(row_tokens: int, seconds: float, calls: int) -> dict[str, Any]:
    return {
        "row_tokens": row_tokens,
        "seconds": seconds,
        "calls": calls,
        "row_tokens_per_s": row_tokens / seconds if seconds > 0 and row_tokens else None,
        "ns_per_row_token": seconds * 1e9 / row_tokens if row_tokens else None,
    }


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
    64 rows, with ``pool_participants`` participants (the caller is one)."""
    made = (prompt > 0 and batch_size >= 4) or (steps > 0 and batch_size >= 64)
    return pool_participants(batch_size) - 1 if made else 0


def run_exact(rows: np.ndarray, cfg: RunConfig, name: str = "exact") -> dict[str, Any]:
    """Prefill and step ``rows`` through a backend that answers one token per
    row (``NativeState`` or an RLBWT class); returns the run's figures and the
    answers ([n, length] int64)."""
    n, length = rows.shape
    P = cfg.prompt
    backend = BACKENDS[name]
    t0 = time.perf_counter()
    state, native = backend.create(n, cfg.max_length)
    setup_s = time.perf_counter() - t0
    reports_lengths = backend.answers == "sources"
    lengths = np.zeros((length, n), dtype=np.int64) if reports_lengths else None

    answers = np.empty((length, n), dtype=np.int64)  # position-major while stepping
    cols = np.ascontiguousarray(rows.T)  # cols[t] is a contiguous int64 [n]

    prompt_block = np.ascontiguousarray(rows[:, :P])
    bar = Progress(length - P, f"{name}: step", cfg.progress)
    bar.note(f"{name}: prefill {n} x {P:,} tokens ...")
    t0 = time.perf_counter()
    pre = native.prefill(prompt_block)
    prefill_s = time.perf_counter() - t0
    bar.start = bar.next_draw = time.perf_counter()
    answers[:P] = pre.T

    step_s = 0.0
    perf = time.perf_counter
    step = native.step
    for t in range(P, length):
        a = perf()
        out = step(cols[t])
        step_s += perf() - a
        answers[t] = out
        if lengths is not None:
            lengths[t] = native.lrs_lengths
        bar.update(t - P + 1)
    bar.close()

    if native.position != length or (state is not None and int(state.position) != length):
        raise RuntimeError(f"backend position {native.position} after {length} tokens")
    answers_rm = np.ascontiguousarray(answers.T)
    result = {
        "backend": name,
        "class": backend.class_name,
        "setup_seconds": setup_s,
        "prefill": _throughput(n * P, prefill_s, 1 if P else 0),
        "step": _throughput(n * (length - P), step_s, length - P),
        "hit_rate": score(rows, answers_rm, P),
        "mean_suffix_length": float(lengths[P:].mean()) if lengths is not None and length > P else None,
        "suffix_length_note": ("repeated-suffix length over stepped positions" if lengths is not None
                               else "not reported by this backend"),
        "state_bytes": backend.held_bytes(state, native),
        "worker_count": (int(native.worker_count) if hasattr(native, "worker_count")
                         else rlbwt_worker_count(n, P, length - P)),
    }
    return {"result": result, "answers": answers_rm}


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


def run_candidate(rows: np.ndarray, cfg: RunConfig) -> dict[str, Any]:
    """Prefill and step ``rows`` through ``NativeCandidateState``.  Besides the
    top-1 proposal (its first, longest and most recent candidate) it reports
    how often any candidate is the true next token, candidates per step and
    the mean longest match length."""
    n, length = rows.shape
    P = cfg.prompt
    K, R = cfg.suffix_k, cfg.occurrences_r
    t0 = time.perf_counter()
    state, native = BACKENDS["candidate"].create(n, cfg.max_length, suffix_k=K, occurrences_r=R)
    setup_s = time.perf_counter() - t0

    # truth[t] for the proposal after position t; the last position has none.
    truth_full = np.full((n, length), -1, dtype=np.int64)
    truth_full[:, :-1] = rows[:, 1:]

    top1 = np.full((n, length), -1, dtype=np.int64)
    any_hit = np.zeros((n, length), dtype=bool)
    longest = np.zeros((n, length), dtype=np.int64)
    counts = np.zeros((n, length), dtype=np.int64)

    prompt_block = np.ascontiguousarray(rows[:, :P])
    bar = Progress(length - P, "candidate: step", cfg.progress)
    bar.note(f"candidate: prefill {n} x {P:,} tokens ...")
    t0 = time.perf_counter()
    src, lng, _st, _fr, cnt = native.prefill(prompt_block)
    prefill_s = time.perf_counter() - t0
    bar.start = bar.next_draw = time.perf_counter()
    if P:
        a, b, c = _candidate_eval(rows, src, lng, cnt, truth_full[:, :P])
        top1[:, :P], any_hit[:, :P], longest[:, :P] = a, b, c
        counts[:, :P] = cnt
    del src, lng, _st, _fr, cnt

    KR = K * R
    bufs = (np.empty((n, KR), np.int64), np.empty((n, KR), np.int64),
            np.empty((n, KR), np.int64), np.empty((n, KR), np.int64), np.empty(n, np.int32))
    step_into = native.step_into
    cols = np.ascontiguousarray(rows.T)
    step_s = 0.0
    perf = time.perf_counter
    for t in range(P, length):
        tok = cols[t]
        a0 = perf()
        step_into(tok, *bufs)
        src, lng, _st, _fr, cnt = bufs
        step_s += perf() - a0
        a, b, c = _candidate_eval(rows, src, lng, cnt, truth_full[:, t])
        top1[:, t], any_hit[:, t], longest[:, t] = a, b, c
        counts[:, t] = cnt
        bar.update(t - P + 1)
    bar.close()

    if native.position != length:
        raise RuntimeError(f"backend position {native.position} after {length} tokens")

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
    result = {
        "backend": "candidate",
        "class": "NativeCandidateState",
        "suffix_k": K,
        "occurrences_r": R,
        "setup_seconds": setup_s,
        "prefill": _throughput(n * P, prefill_s, 1 if P else 0),
        "step": _throughput(n * (length - P), step_s, length - P),
        "hit_rate": hit,
        "mean_suffix_length": float(longest[answered].mean()) if answered.any() else None,
        "suffix_length_note": "longest match length over positions with a candidate",
        "candidates_per_step": float(counts[:, P:].mean()) if length > P else None,
        "state_bytes": BACKENDS["candidate"].held_bytes(state, native),
        "worker_count": int(native.worker_count),
    }
    return {"result": result, "answers": top1}




def run_speculative(rows: Any, cfg: RunConfig, k: int, backends: list[str], prompt: Any = None
                    ) -> list[speculative.SpeculativeResult]:
    """The decoding loop replayed through the prompt-lookup baseline and the
    drafter of each chosen index kind, the candidate kind always among them.
    ``rows`` may be ragged (a list of arrays) with one prompt length each."""
    n = len(rows)
    length = max(len(r) for r in rows)
    prompt = cfg.prompt if prompt is None else prompt
    first = int(np.min(prompt))
    names = ["lookup", *(b for b in backends if can_draft(b))]
    if "candidate" not in names:
        names.append("candidate")
    out = []
    for name in names:
        drafter = speculative.make_drafter(name, n, max(cfg.max_length, length))
        bar = Progress(length - first, f"{name}: speculative", cfg.progress)
        bar.note(f"{name}: starting {n} rows ...")
        bar.start = bar.next_draw = time.perf_counter()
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


def format_speculative(results: list[speculative.SpeculativeResult]) -> str:
    base = results[0].summary()
    k = base["draft_length"]
    lines = [f"speculative decoding, drafts of up to {k} tokens, greedy verification:",
             "  drafter      accepted/step  tokens/step  accepted share  µs/token"
             "   accepted vs lookup  µs vs lookup"]
    for res in results:
        s = res.summary()
        share = "n/a" if s["acceptance_rate"] is None else f"{s['acceptance_rate'] * 100:.1f}%"
        us = "n/a" if s["us_per_token"] is None else f"{s['us_per_token']:.2f}"
        acc_ratio = s["accepted_per_step"] / base["accepted_per_step"] if base["accepted_per_step"] else float("nan")
        us_ratio = (s["us_per_token"] / base["us_per_token"]
                    if s["us_per_token"] and base["us_per_token"] else float("nan"))
        lines.append(f"  {s['drafter']:<12}{s['accepted_per_step']:>14.3f}{s['tokens_per_step']:>13.3f}"
                     f"{share:>16}{us:>10}{acc_ratio:>20.3f}x{us_ratio:>13.3f}x")
    return "\n".join(lines)


# --------------------------------------------------------------------------
# Report


def _fmt_rate(x: float | None) -> str:
    return "    n/a" if x is None else f"{x:7.4f}"


def _fmt_si(x: float | None) -> str:
    if x is None:
        return "n/a"
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if x >= scale:
            return f"{x / scale:.2f} {unit}"
    return f"{x:.1f}"


def format_run(run: dict[str, Any], meta: dict[str, Any]) -> str:
    r = run
    lines = [f"backend {r['backend']} ({r['class']})"
             + (f", suffix_k {r['suffix_k']}, occurrences_r {r['occurrences_r']}"
                if "suffix_k" in r else "")]
    for phase in ("prefill", "step"):
        t = r[phase]
        if t["row_tokens"]:
            lines.append(
                f"  {phase:<8}{t['row_tokens']:>12,} row-tokens in {t['seconds']:8.3f} s"
                f" = {_fmt_si(t['row_tokens_per_s'])} row-tokens/s"
                f" ({t['ns_per_row_token']:,.0f} ns per row-token, {t['calls']:,} call(s))")
        else:
            lines.append(f"  {phase:<8}{0:>12} row-tokens (nothing to time)")
    lines.append("  hit rate   positions   answered share   hit rate (answered)   hit rate (overall)")
    for phase in ("prompt", "steps", "all"):
        s = r["hit_rate"][phase]
        share = "    n/a" if s["answered_share"] is None else f"{s['answered_share'] * 100:6.2f}%"
        lines.append(f"    {phase:<7}{s['positions']:>11,}          {share}"
                     f"               {_fmt_rate(s['hit_rate_answered'])}"
                     f"              {_fmt_rate(s['hit_rate_overall'])}")
    if "candidates_per_step" in r:
        lines.append("  any candidate = true next token:")
        for phase in ("prompt", "steps", "all"):
            s = r["hit_rate"][phase]
            lines.append(f"    {phase:<7} answered {_fmt_rate(s['any_candidate_hit_rate_answered'])}"
                         f"   overall {_fmt_rate(s['any_candidate_hit_rate_overall'])}"
                         f"   candidates per position {s['candidates_per_position'] or 0:.2f}")
        cps = r["candidates_per_step"]
        lines.append(f"  candidates per step: {'n/a' if cps is None else f'{cps:.2f}'}")
    msl = r["mean_suffix_length"]
    lines.append("  mean repeated-suffix length: "
                 + (f"{msl:.2f} tokens ({r['suffix_length_note']})" if msl is not None
                    else f"n/a ({r['suffix_length_note']})"))
    cap = meta["batch_size"] * meta["max_length"]
    used = meta["batch_size"] * meta["length"]
    lines.append(f"  state memory: {r['state_bytes']:,} bytes = {r['state_bytes'] / cap:.1f} bytes"
                 f" per token of capacity ({meta['batch_size']} x {meta['max_length']}),"
                 f" {r['state_bytes'] / used:.1f} per token held")
    lines.append(f"  worker threads: {r['worker_count']} (plus the calling thread);"
                 f" set-up {r['setup_seconds']:.3f} s")
    return "\n".join(lines)


# --------------------------------------------------------------------------
# Command line


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="tarn-step",
        description="Feed real token streams through a backend as a batch of rows: prefill a "
                    "prompt, step the rest one token at a time, and report hit rate, "
                    "throughput and memory.",
    )
    p.add_argument("files", nargs="*",
                   help="files or directories to read instead of the Python standard library "
                        "(directories: files matching --pattern)")
    p.add_argument("--pattern", default=None,
                   help="file name pattern inside directories (default: "
                        + ", ".join(f"{v!r} with --tokenize {k}" for k, v in DEFAULT_PATTERNS.items())
                        + ", i.e. every regular file)")
    p.add_argument("--backend", default="exact", choices=(*BACKENDS, "all"),
                   help=", ".join(f"{name} = {b.class_name}" for name, b in BACKENDS.items())
                        + " (tokens below 256: --tokenize bytes), all = every backend; "
                          "the drafters of --simulate-speculative are those of "
                        + " and ".join(drafting_backends()) + " (default %(default)s)")
    p.add_argument("--tokenize", default="words", choices=corpus.TOKENIZERS,
                   help="bytes, or words with ids by first appearance (default %(default)s)")
    p.add_argument("-b", "--batch-size", type=int, default=DEFAULT_BATCH,
                   help="rows (default %(default)s)")
    p.add_argument("-n", "--length", type=int, default=DEFAULT_LENGTH,
                   help="tokens per row, prompt included (default %(default)s); cut down to fit "
                        "when the input is shorter than batch-size x length")
    p.add_argument("-p", "--prompt", type=int, default=None,
                   help="prefilled tokens per row (default: half of --length)")
    p.add_argument("--max-length", type=int, default=None,
                   help="capacity of the state in tokens per row (default: --length)")
    p.add_argument("-t", "--threads", type=int, default=None,
                   help="sets TARN_NATIVE_THREADS, the upper bound of threads per pool, before "
                        "any pool exists (default: leave the environment as it is)")
    p.add_argument("--seed", type=int, default=0,
                   help="shuffles the standard library's file order (default %(default)s); "
                        "-1 keeps path order; named files keep their given order")
    p.add_argument("--suffix-k", type=int, default=4, help="candidate backend: suffix states (default %(default)s)")
    p.add_argument("--occurrences-r", type=int, default=4,
                   help="candidate backend: positions per state (default %(default)s)")
    prog = p.add_mutually_exclusive_group()
    prog.add_argument("--progress", dest="progress", action="store_true", default=None,
                      help="always show the progress bar")
    prog.add_argument("--no-progress", dest="progress", action="store_false",
                      help="never show the progress bar (default: show it on a terminal)")
    p.add_argument("--simulate-speculative", type=int, metavar="K", default=None,
                   help="also replay the rows as speculative decoding with drafts of up to K tokens "
                        "(greedy verification), through the NumPy prompt-lookup baseline and each "
                        "backend's drafter")
    p.add_argument("--streams", choices=("text", *edit_streams.MODES), default="text",
                   help="with --simulate-speculative: replay the text rows (default), or edit or quote "
                        "streams made from the input's lines: a prompt of --prompt tokens and a response "
                        "that copies it with edits, or quotes spans of it")
    p.add_argument("--edits-from-git", metavar="PATH",
                   help="with --simulate-speculative: replay edit requests from the git repository at "
                        "PATH: per text file a commit modified, the old file is the prompt and the new "
                        "one the response (--batch-size requests, each cut to --length tokens)")
    p.add_argument("--plot", metavar="FILE.png",
                   help="with --simulate-speculative: draw accepted tokens per step and drafter µs "
                        "per token against history length, from the shortest prompt to the longest "
                        "row; the replays then start from prompts of 1/64 of a row unless --prompt "
                        "is given, and run --plot-passes times for the median and its band "
                        "(needs matplotlib)")
    p.add_argument("--plot-passes", type=int, default=PLOT_PASSES, metavar="N",
                   help="with --plot: replays per drafter (default %(default)s)")
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    p.add_argument("--answers-out", metavar="FILE.npz",
                   help="save the rows and each backend's proposals (answers_<backend>, "
                        "[batch, length] int64, -1 = none) to a NumPy .npz file")
    return p


def speculative_rows(args: argparse.Namespace, files: list[Any], rows: np.ndarray, prompt: int
                     ) -> tuple[Any, Any]:
    """The rows the speculative replay uses and their prompt lengths: the text
    rows, edit or quote streams of the same shape, or edit requests from a
    git repository's history."""
    if args.edits_from_git:
        return git_edits.edit_requests(args.edits_from_git, corpus.text_encoder(args.tokenize),
                                       args.batch_size, rows.shape[1])
    if args.streams == "text":
        return rows, prompt
    made = edit_streams.edit_rows(args.streams, corpus.text_encoder(args.tokenize), files, rows.shape[0],
                                  prompt, rows.shape[1] - prompt, max(args.seed, 0))
    return made, prompt


def _fail(parser: argparse.ArgumentParser, msg: str) -> NoReturn:
    parser.error(msg)


def _named_input(parser: argparse.ArgumentParser, args: argparse.Namespace, notes: list[str]
                 ) -> tuple[list[Path], str]:
    """The files the named paths stand for and how to describe them.  A
    directory without a file matching the pattern is named in a note, or in
    the error when no file is left at all."""
    pattern = args.pattern if args.pattern is not None else DEFAULT_PATTERNS[args.tokenize]
    how = f"--pattern {pattern!r}" + ("" if args.pattern is not None
                                      else f", the default with --tokenize {args.tokenize}")
    try:
        named = corpus.expand_named(args.files, pattern)
    except FileNotFoundError as e:
        _fail(parser, str(e))
    files = [f for _, found in named for f in found]
    empty = [str(path) for path, found in named if not found]
    if not files:
        _fail(parser, f"no file in {', '.join(empty)} matches {how}")
    for where in empty:
        notes.append(f"no file in {where} matches {how}")
    parts = [f"{path} ({len(found)} file(s) matching {pattern!r})" if path.is_dir() else str(path)
             for path, found in named]
    source = ", ".join(parts) if len(parts) <= 3 else f"{len(parts)} named paths ({len(files)} files)"
    return files, source


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)

    if args.batch_size < 1:
        _fail(parser, "--batch-size must be at least 1")
    if args.length < 2:
        _fail(parser, "--length must be at least 2")
    if args.prompt is not None and args.prompt < 0:
        _fail(parser, "--prompt must not be negative")
    if args.threads is not None:
        if args.threads < 1:
            _fail(parser, "--threads must be at least 1")
        # Read by the module whenever a pool is created; no pool exists yet.
        os.environ["TARN_NATIVE_THREADS"] = str(args.threads)
    if args.suffix_k < 1 or args.occurrences_r < 1:
        _fail(parser, "--suffix-k and --occurrences-r must be at least 1")

    if args.simulate_speculative is not None and args.simulate_speculative < 1:
        _fail(parser, "--simulate-speculative must be at least 1")
    if args.plot is not None:
        if args.simulate_speculative is None:
            _fail(parser, "--plot needs --simulate-speculative")
        if args.plot_passes < 1:
            _fail(parser, "--plot-passes must be at least 1")
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            _fail(parser, "--plot needs matplotlib, which is not installed in this environment "
                          f"({sys.executable} -m pip install 'matplotlib>=3.8'; scripts/setup.sh "
                          "installs it)")

    backends = list(BACKENDS) if args.backend == "all" else [args.backend]

    progress = sys.stderr.isatty() if args.progress is None else args.progress
    notes: list[str] = []

    # Input
    t0 = time.perf_counter()
    if args.files:
        files, source = _named_input(parser, args, notes)
    else:
        files = corpus.stdlib_files(None if args.seed < 0 else args.seed)
        source = f"Python standard library at {corpus.stdlib_dir()}"
    want = args.batch_size * args.length
    try:
        stream = corpus.load_stream(files, args.tokenize, limit=want)
    except RuntimeError as e:  # a tokenizer whose extra is not installed
        _fail(parser, str(e))
    load_s = time.perf_counter() - t0
    if args.files and stream.binary:
        shown = ", ".join(map(str, stream.binary[:3])) + (", ..." if len(stream.binary) > 3 else "")
        warning = (f"{len(stream.binary)} file(s) read as words are not text (NUL bytes or not UTF-8): "
                   f"{shown}; --tokenize bytes reads them as bytes")
        print(f"tarn-step: warning: {warning}", file=sys.stderr)
        notes.append(warning)

    length = args.length
    if stream.tokens.size < want:
        held = stream.tokens.size
        length = held // args.batch_size
        need = min(args.length, MIN_CUT_LENGTH)
        if length < need:
            fix = (f"use at most {held // need:,} rows (-b) or more input" if held >= need
                   else f"give at least {need:,} tokens of input")
            _fail(parser, f"the input holds {held:,} tokens: {args.batch_size:,} rows would get "
                          f"{length:,} tokens each, fewer than the {need:,} a row needs to be measured "
                          f"(the smaller of -n and {MIN_CUT_LENGTH}); {fix}")
        notes.append(f"input holds {held:,} tokens: rows cut from {args.length:,} to {length:,} tokens")
    prompt = length // 2 if args.prompt is None else min(args.prompt, length)
    if args.prompt is not None and args.prompt > length:
        notes.append(f"prompt cut to {prompt:,} tokens (the row length)")
    max_length = length if args.max_length is None else args.max_length
    if max_length < length:
        _fail(parser, f"--max-length {max_length} is below the row length {length}")
    rows = corpus.rows_from_stream(stream.tokens, args.batch_size, length)

    meta = {
        "source": source,
        "files_read": len(stream.files),
        "tokenize": args.tokenize,
        "vocabulary_size": stream.vocabulary_size,
        "batch_size": args.batch_size,
        "length": length,
        "prompt": prompt,
        "steps": length - prompt,
        "max_length": max_length,
        "threads_env": os.environ.get("TARN_NATIVE_THREADS"),
        "cpu_count": os.cpu_count(),
        "load_seconds": load_s,
        "notes": notes,
    }
    cfg = RunConfig(prompt=prompt, max_length=max_length, progress=progress,
                    suffix_k=args.suffix_k, occurrences_r=args.occurrences_r)

    if not args.json:
        print(f"tarn-step: {source}; {meta['files_read']} of {len(files)} file(s) read"
              f"{'' if stream.exhausted else f' (enough for {args.batch_size} x {args.length:,} tokens)'}"
              f", tokenised as "
              f"{args.tokenize} (vocabulary {stream.vocabulary_size:,}) in {load_s:.2f} s")
        print(f"  {args.batch_size} rows x {length:,} tokens: prompt {prompt:,} prefilled, "
              f"{length - prompt:,} stepped; max_length {max_length:,}; "
              f"TARN_NATIVE_THREADS={meta['threads_env'] or '(unset)'}, {meta['cpu_count']} CPUs")
        for note in notes:
            print(f"  note: {note}")

    runs = []
    saved: dict[str, Any] = {"rows": rows, "prompt": np.int64(prompt)}
    for name in backends:
        backend = BACKENDS[name]
        if backend.max_vocabulary is not None and int(rows.max(initial=0)) >= backend.max_vocabulary:
            if not args.json:
                print(f"backend {name}: skipped, the stream has tokens beyond its vocabulary "
                      f"of {backend.max_vocabulary} (try --tokenize bytes)")
            continue
        out = (run_candidate(rows, cfg) if backend.answers == "candidates" else run_exact(rows, cfg, name))
        runs.append(out["result"])
        saved[f"answers_{name}"] = out["answers"]
        if not args.json:
            print(format_run(out["result"], meta))
        del out

    if "answers_exact" in saved and "answers_candidate" in saved:
        same = float(np.mean(saved["answers_exact"] == saved["answers_candidate"]))
        meta["top1_agreement_exact_candidate"] = same
        if not args.json:
            print(f"candidate top-1 proposal equals the exact answer at {same * 100:.2f}% of positions")

    doc: dict[str, Any] = {"input": meta, "runs": runs}
    if args.simulate_speculative is not None:
        # The plot shows the text rows' history from a short prompt on, unless
        # one is given; edit and quote streams keep their prompts.
        short = args.plot and args.prompt is None and args.streams == "text" and not args.edits_from_git
        spec_cfg = replace(cfg, prompt=max(1, length // 64)) if short else cfg
        try:
            spec_rows, spec_prompt = speculative_rows(args, files, rows, spec_cfg.prompt)
        except (RuntimeError, ValueError) as e:
            _fail(parser, str(e))
        meta["speculative_rows"] = args.streams if not args.edits_from_git else f"edits from {args.edits_from_git}"
        passes = [run_speculative(spec_rows, spec_cfg, args.simulate_speculative, backends, spec_prompt)
                  for _ in range(args.plot_passes if args.plot else 1)]
        spec = passes[0]
        shortest = int(np.min(spec_prompt))
        doc["speculative"] = [r.summary() for r in spec]
        meta["speculative_prompt"] = shortest
        if not args.json:
            if short:
                print(f"speculative replays from {spec_cfg.prompt:,}-token prompts (for the plot), "
                      f"{len(passes)} passes; the figures are the first pass's")
            print(format_speculative(spec))
        if args.plot:
            speculative.plot(passes, args.plot, (shortest, length),
                             f"{args.batch_size} rows x {length:,} tokens ({args.tokenize}), "
                             f"prompt {shortest:,}")
            if not args.json:
                print(f"plot written to {args.plot}")

    if args.answers_out:
        np.savez(args.answers_out, **saved)
    if args.json:
        json.dump(doc, sys.stdout, indent=2)
        sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
