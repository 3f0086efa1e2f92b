"""Benchmark of NativeCandidateState against a NumPy prompt-lookup baseline
that proposes several candidates, and against NativeState.

Run with the project's interpreter (after the module is installed):

    .venv/bin/python bench/bench_candidate_state.py            # full run, about 50 s
    .venv/bin/python bench/bench_candidate_state.py --quick    # about 20-25 seconds

What is measured, all in one run, for (K, R) = (4, 4) and (2, 2) (see
bench/README.md):

1. step: ns per row-token of ``NativeCandidateState.step_into`` (and of the
   allocating ``step``) at batch 1, 8, 64 and 256 with histories of 1K and 16K
   tokens (prefilled first), against the baseline and against
   ``NativeState.step`` on the same data;
2. prefill: tokens per second of ``prefill`` and of ``prefill_selected`` (16
   queries per row) at batch 4 and 64 with 4K tokens, against
   ``NativeState.prefill`` and against the baseline answering the same
   positions;
3. bytes per token of the adopted arrays, against NativeState's;
4. quality: candidates per step and the share of steps whose true next token
   is proposed by one of the candidates, against the exact backend's and the
   baseline's hit rates.

The baseline is the one of ``bench_native_state.py`` widened to K*R
candidates: per row, with NumPy, the earlier end positions of the last 3
tokens, most recent first, then those of the last 2 and of the last token
that are not already taken, up to K*R of them; each proposes the token that
followed it.

Helpers (data, rows, timing, the single-answer baseline, NativeState runs)
come from ``bench_native_state.py``.
"""

from __future__ import annotations

import gc
import os
import platform
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_native_state import (  # noqa: E402
    K,
    Rows,
    bench_prefill,
    bench_step,
    bytes_per_token,
    finish,
    fmt_ns,
    hist_label,
    load_tokens,
    make_native,
    parse_arguments,
    time_baseline,
    time_steps,
)
from bench_native_state import self_check as exact_self_check  # noqa: E402
from tarn_step.backends import BACKENDS  # noqa: E402
from tarn_step.drafting.lookup import NumpyLookup, lookup_row  # noqa: E402
from reference import lookup_sources  # noqa: E402  (tests/, put on the path by bench_native_state)

KRS = ((4, 4), (2, 2))


# --------------------------------------------------------------------------
# Baseline: prompt lookup with NumPy, widened to several candidates


def candidate_lookup_row(h: np.ndarray, p: int, width: int, max_ngram: int = 3) -> np.ndarray:
    """Up to ``width`` proposals after position p of history h (h[: p + 1]
    valid): the earlier end positions e < p of the last n tokens, for n =
    max_ngram down to 1, most recent first and each position once; each
    proposes h[e + 1].  The first proposal is ``lookup_row``'s answer."""
    ends = np.flatnonzero(h[:p] == h[p])  # earlier ends of the last 1-gram
    if ends.size == 0:
        return ends
    level = np.ones(ends.size, dtype=np.int8)  # longest n whose n-gram ends there
    cur = np.arange(ends.size)
    top = 1
    for n in range(2, max_ngram + 1):
        if p - n + 1 < 0:
            break
        e = ends[cur]
        keep = e >= n - 1
        cur, e = cur[keep], e[keep]
        cur = cur[h[e - (n - 1)] == h[p - (n - 1)]]
        if cur.size == 0:
            break
        level[cur] = n
        top = n
    if top == 1:
        picked = ends[::-1][:width]
    else:
        parts, need = [], width
        for n in range(top, 0, -1):
            sel = ends[level == n][::-1][:need]
            parts.append(sel)
            need -= sel.size
            if need == 0:
                break
        picked = np.concatenate(parts)
    return h[picked + 1]


class NumpyCandidateLookup(NumpyLookup):
    """The baseline's state is still only the histories; ``step`` answers with
    up to ``width`` proposals per row ([n, width], -1 padded) and their count."""

    def __init__(self, batch_size: int, max_length: int, width: int) -> None:
        super().__init__(batch_size, max_length)
        self.width = width

    def answer(self, p: int, rows: range | None = None) -> tuple[np.ndarray, np.ndarray]:
        h = self.history
        rows = range(h.shape[0]) if rows is None else rows
        out = np.full((len(rows), self.width), -1, dtype=np.int64)
        count = np.zeros(len(rows), dtype=np.int32)
        for j, i in enumerate(rows):
            c = candidate_lookup_row(h[i], p, self.width)
            out[j, : c.size] = c
            count[j] = c.size
        return out, count

    def step(self, tokens: np.ndarray) -> tuple[np.ndarray, np.ndarray]:  # type: ignore[override]  # answers several candidates per row
        p = self.position
        self.history[:, p] = tokens
        res = self.answer(p)
        self.position = p + 1
        return res


def self_check() -> None:
    """Both baselines answer as their definitions say, on small random
    streams, and the first candidate is the single-answer baseline's."""
    exact_self_check()
    rng = np.random.default_rng(2)
    for vocab in (1, 2, 3, 5, 40):
        h = rng.integers(0, vocab, 150)
        hl = h.tolist()
        for p in range(len(hl)):
            for width in (1, 4, 16):
                got = candidate_lookup_row(h, p, width).tolist()
                assert got == [hl[e + 1] for e in lookup_sources(hl, p, width)], (vocab, p, width)
                assert (got[0] if got else -1) == lookup_row(h, p), (vocab, p)


# --------------------------------------------------------------------------
# Native candidate backend


def make_candidate(batch: int, max_length: int, k: int, r: int):
    return BACKENDS["candidate"].create(batch, max_length, suffix_k=k, occurrences_r=r)


def out_buffers(batch: int, width: int) -> tuple[np.ndarray, ...]:
    return (np.empty((batch, width), np.int64), np.empty((batch, width), np.int64),
            np.empty((batch, width), np.int64), np.empty((batch, width), np.int64),
            np.empty(batch, np.int32))


def prime(native, block: np.ndarray) -> float:
    """Prefills ``block`` asking only for the answers at its last position (the
    full answers of 256 rows x 16K tokens with K*R = 16 would take 2 GB);
    returns the seconds taken."""
    n, N = block.shape
    last = np.full((n, 1), N - 1, dtype=np.int64)
    t0 = time.perf_counter()
    native.prefill_selected(np.ascontiguousarray(block), last)
    return time.perf_counter() - t0


def bench_candidate_step(rows: Rows, batch: int, hist: int, k: int, r: int, warm: int, steady: int,
                         base_budget: float, base_steps: int) -> dict:
    """Prefill ``hist`` tokens, time ``warm`` steps of ``step_into``, then
    ``steady`` steps in six groups alternating ``step_into`` and ``step``;
    then the baseline from the same history.  The data are those
    ``bench_step`` uses for NativeState with the same arguments."""
    total = hist + warm + steady
    data = rows.get(batch, total)
    cols = np.ascontiguousarray(data.T)
    state, native = make_candidate(batch, total, k, r)
    prefill_s = prime(native, data[:, :hist])
    bufs = out_buffers(batch, k * r)
    step_into = native.step_into

    def into(tokens: np.ndarray) -> None:
        step_into(tokens, *bufs)

    warm_s = time_steps(into, cols, hist, warm)[0] if warm else float("nan")
    per = max(steady // 6, 1)
    into_s: list[float] = []
    alloc_s: list[float] = []
    t = hist + warm
    for g in range(6):
        fn, dst = (into, into_s) if g % 2 == 0 else (native.step, alloc_s)
        dst.append(time_steps(fn, cols, t, per)[0])
        t += per
    workers = native.worker_count
    nbytes = state.nbytes()
    del native, state
    gc.collect()

    base = NumpyCandidateLookup(batch, total, k * r)
    base.prefill(data[:, :hist])
    base_s = time_baseline(base, cols, hist, base_budget, min(base_steps, warm + steady))
    del base
    into_med = statistics.median(into_s)
    return {
        "k": k, "r": r, "batch": batch, "history": hist,
        "into_ns": into_med * 1e9 / batch,
        "first_ns": warm_s * 1e9 / batch,
        "step_ns": statistics.median(alloc_s) * 1e9 / batch,
        "baseline_ns": base_s * 1e9 / batch,
        "ratio": base_s / into_med,
        "workers": workers,
        "prime_tokens_per_s": batch * hist / prefill_s,
        "state_bytes_per_token": nbytes / (batch * total),
    }


def best_of(repeats: int, run) -> tuple[float, int]:
    """Best seconds of ``repeats`` runs of ``run()``, which returns (seconds,
    worker count)."""
    times, workers = [], 0
    for _ in range(repeats):
        s, workers = run()
        times.append(s)
        gc.collect()
    return min(times), workers


def bench_candidate_prefill(rows: Rows, batch: int, length: int, k: int, r: int, queries: int,
                            repeats: int, step_compare: bool) -> dict:
    data = rows.get(batch, length)
    rng = np.random.default_rng(batch * 131 + length)
    q = np.sort(np.stack([rng.choice(length, queries, replace=False) for _ in range(batch)]), axis=1)
    q = np.ascontiguousarray(q, dtype=np.int64)

    def full() -> tuple[float, int]:
        state, native = make_candidate(batch, length, k, r)
        t0 = time.perf_counter()
        out = native.prefill(data)
        s = time.perf_counter() - t0
        w = native.worker_count
        del out, native, state
        return s, w

    def selected() -> tuple[float, int]:
        state, native = make_candidate(batch, length, k, r)
        t0 = time.perf_counter()
        out = native.prefill_selected(data, q)
        s = time.perf_counter() - t0
        w = native.worker_count
        del out, native, state
        return s, w

    full_s, workers = best_of(repeats, full)
    sel_s, _ = best_of(repeats, selected)
    cores = min(workers + 1, os.cpu_count() or 1)
    tokens = batch * length

    # The baseline answers the same positions: all of them for prefill (timed
    # on at most 4 rows, its cost is the same for every row), the queries for
    # prefill_selected (after copying the block, which is all its prefill is).
    base_rows = min(batch, 4)
    base = NumpyCandidateLookup(base_rows, length, k * r)
    base.prefill(data[:base_rows])
    t0 = time.perf_counter()
    for p in range(length):
        base.answer(p)
    base_full_s = (time.perf_counter() - t0) * batch / base_rows
    base = NumpyCandidateLookup(batch, length, k * r)
    t0 = time.perf_counter()
    base.prefill(data)
    for i in range(batch):
        for p in q[i]:
            candidate_lookup_row(base.history[i], int(p), k * r)
    base_sel_s = time.perf_counter() - t0
    del base

    res = {
        "k": k, "r": r, "batch": batch, "length": length, "queries": queries,
        "prefill_tokens_per_s": tokens / full_s,
        "prefill_tokens_per_s_per_core": tokens / full_s / cores,
        "selected_tokens_per_s": tokens / sel_s,
        "participants": workers + 1,
        "cores": cores,
        "baseline_prefill_tokens_per_s": tokens / base_full_s,
        "baseline_selected_tokens_per_s": tokens / base_sel_s,
        "step_tokens_per_s": None,
    }
    if step_compare:
        cols = np.ascontiguousarray(data.T)
        state, native = make_candidate(batch, length, k, r)
        bufs = out_buffers(batch, k * r)
        t0 = time.perf_counter()
        for i in range(length):
            native.step_into(cols[i], *bufs)
        res["step_tokens_per_s"] = tokens / (time.perf_counter() - t0)
        del native, state
        gc.collect()
    return res


def candidate_bytes_per_token(max_lengths: list[int], k: int, r: int) -> list[dict]:
    from tarn_step import make_candidate_state

    out = []
    for L in max_lengths:
        st = make_candidate_state(1, L, k, r)
        arrays = {n: v.nbytes for n, v in vars(st).items() if isinstance(v, np.ndarray)}
        out.append({"k": k, "r": r, "max_length": L, "bytes_per_token": st.nbytes() / L,
                    "arrays": {n: v / L for n, v in sorted(arrays.items(), key=lambda kv: -kv[1])}})
        del st
    return out


def distinct_valid(proposals: np.ndarray) -> np.ndarray:
    """Per row, the number of distinct proposals that are not -1."""
    s = np.sort(proposals, axis=1)
    if s.shape[1] == 0:
        return np.zeros(s.shape[0], dtype=np.int64)
    return (s[:, 0] >= 0).astype(np.int64) + ((s[:, 1:] != s[:, :-1]) & (s[:, 1:] >= 0)).sum(axis=1)


def bench_quality(rows: Rows, batch: int, hist: int, steps: int) -> dict:
    """Prefill ``hist`` tokens, then step ``steps`` tokens through each backend
    and the baseline and score every answer against the true next token."""
    total = hist + steps + 1
    data = rows.get(batch, total)
    cols = np.ascontiguousarray(data.T)
    row_steps = batch * steps
    res: dict = {"batch": batch, "history": hist, "steps": steps}

    # exact backend
    state, native = make_native(batch, total)
    native.prefill(np.ascontiguousarray(data[:, :hist]))
    exact = np.empty((steps, batch), dtype=np.int64)
    for j in range(steps):
        exact[j] = native.step(cols[hist + j])
    del native, state
    gc.collect()
    truth = cols[hist + 1 : hist + steps + 1]  # [steps, batch]
    res["exact_hit"] = float((exact == truth).mean())
    res["exact_answered"] = float((exact >= 0).mean())

    # candidate backend
    ridx = np.arange(batch)[:, None]
    for k, r in KRS:
        state, native = make_candidate(batch, total, k, r)
        prime(native, data[:, :hist])
        src, lng, sid, frq, cnt = out_buffers(batch, k * r)
        anyhit = top1hit = cands = distinct = agree = 0
        for j in range(steps):
            native.step_into(cols[hist + j], src, lng, sid, frq, cnt)
            valid = src >= 0
            prop = np.where(valid, data[ridx, np.where(valid, src + 1, 0)], -1)
            t = truth[j][:, None]
            anyhit += int((valid & (prop == t)).any(axis=1).sum())
            top1hit += int((prop[:, 0] == truth[j]).sum())
            agree += int((prop[:, 0] == exact[j]).sum())
            cands += int(cnt.sum())
            distinct += int(distinct_valid(prop).sum())
        del native, state
        gc.collect()
        res[f"cand_{k}x{r}"] = {
            "any_hit": anyhit / row_steps, "top1_hit": top1hit / row_steps,
            "candidates_per_step": cands / row_steps, "distinct_tokens_per_step": distinct / row_steps,
            "top1_equals_exact": agree / row_steps,
        }

    # baseline, at the widest width; narrower widths are its prefixes
    wmax = max(k * r for k, r in KRS)
    base = NumpyCandidateLookup(batch, total, wmax)
    base.prefill(data[:, :hist])
    props = np.empty((steps, batch, wmax), dtype=np.int64)
    for j in range(steps):
        props[j] = base.step(cols[hist + j])[0]
    del base
    res["baseline_top1_hit"] = float((props[:, :, 0] == truth).mean())
    for k, r in KRS:
        w = props[:, :, : k * r]
        res[f"baseline_{k * r}"] = {
            "any_hit": float((w == truth[:, :, None]).any(axis=2).mean()),
            "candidates_per_step": float((w >= 0).sum(axis=2).mean()),
            "distinct_tokens_per_step": float(distinct_valid(w.reshape(-1, k * r)).mean()),
        }
    return res


# --------------------------------------------------------------------------
# Report


def pct(x: float) -> str:
    return f"{100 * x:.1f}%"


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(__doc__, "smaller run (about 20-25 s): fewer steps, repeats and quality steps", argv)
    quick = args.quick
    t_start = time.perf_counter()
    self_check()

    batches = [1, 8, 64, 256]
    histories = [1 * K, 16 * K]
    warm = 256 if quick else 512
    steady_row_tokens = 60_000 if quick else 600_000
    base_budget = 0.1 if quick else 0.5
    prefill_repeats = 2 if quick else 5
    quality_batch, quality_steps = 64, (192 if quick else 2048)
    queries = 16

    def steady_for(b: int) -> int:
        return int(min(max(steady_row_tokens // b, 384), 8192 if quick else 16384))

    max_need = max(256 * (16 * K + warm + steady_for(256)), quality_batch * (16 * K + quality_steps + 1))
    tokens, data_desc = load_tokens(args.data, max_need)
    rows = Rows(tokens)

    print("NativeCandidateState benchmark")
    print(f"  {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, "
          f"Python {platform.python_version()}, NumPy {np.__version__}, "
          f"TARN_NATIVE_THREADS={os.environ.get('TARN_NATIVE_THREADS', '(unset)')}")
    print(f"  data: {data_desc}")
    print("  baseline: NumPy prompt lookup widened to K*R candidates (earlier ends of the last 3, then 2, then 1 "
          "tokens, most recent first), per row")
    print(f"  'into' is step_into's steady state after {warm} warm-up steps; 'first' is those warm-up steps; "
          "'step()' allocates its outputs")
    print("  'exact' is NativeState.step (it allocates its one-column answer) on the same rows and positions")
    sys.stdout.flush()

    results: dict = {"quick": quick, "data": data_desc, "cpu_count": os.cpu_count()}

    # 1. step
    print("\n1. step: ns per row-token (history prefilled first)")
    exact_by_cfg: dict = {}
    step_res = []
    for k, r in KRS:
        print(f"   K={k}, R={r} (up to {k * r} candidates)")
        print(f"   {'batch':>5} {'history':>7} {'into':>9} {'first':>9} {'step()':>9} {'baseline':>9} "
              f"{'base/into':>9} {'exact':>9} {'into/exact':>10} {'step/exact':>10} {'workers':>7}")
        for hist in histories:
            for b in batches:
                steady = steady_for(b)
                if (b, hist) not in exact_by_cfg:
                    exact_by_cfg[(b, hist)] = bench_step(rows, b, hist, warm, steady, base_budget / 2,
                                                         base_steps=max(4, 20_000 // b))
                    gc.collect()
                ex = exact_by_cfg[(b, hist)]
                res = bench_candidate_step(rows, b, hist, k, r, warm, steady, base_budget,
                                           base_steps=max(4, 20_000 // b))
                gc.collect()
                res["exact_ns"] = ex["native_ns"]
                res["exact_first_ns"] = ex["native_first_ns"]
                res["exact_baseline_ns"] = ex["baseline_ns"]
                res["into_over_exact"] = res["into_ns"] / ex["native_ns"]
                res["step_over_exact"] = res["step_ns"] / ex["native_ns"]
                step_res.append(res)
                print(f"   {b:>5} {hist_label(hist):>7} {fmt_ns(res['into_ns']):>9} {fmt_ns(res['first_ns']):>9} "
                      f"{fmt_ns(res['step_ns']):>9} {fmt_ns(res['baseline_ns']):>9} {res['ratio']:>8.1f}x "
                      f"{fmt_ns(ex['native_ns']):>9} {res['into_over_exact']:>9.2f}x "
                      f"{res['step_over_exact']:>9.2f}x {res['workers']:>7}")
                sys.stdout.flush()
    print("   exact backend's own figures on these rows (first steps after prefill / single-answer baseline):")
    for (b, hist), ex in exact_by_cfg.items():
        print(f"   {b:>5} {hist_label(hist):>7}  first {fmt_ns(ex['native_first_ns']):>9}   "
              f"single-answer baseline {fmt_ns(ex['baseline_ns']):>9}")
    results["step"] = step_res
    results["exact_step"] = [dict(v) for v in exact_by_cfg.values()]

    # 2. prefill
    print(f"\n2. prefill: tokens per second, 4K tokens per row, prefill_selected with {queries} queries per row")
    print(f"   {'K,R':>4} {'batch':>5} {'prefill':>9} {'per core':>9} {'selected':>9} {'sel/pre':>7} "
          f"{'exact':>9} {'exact/pre':>9} {'base pre':>9} {'pre/base':>8} {'base sel':>9} {'sel/base':>8} "
          f"{'step_into':>9} {'pre/step':>8}")
    exact_pre: dict = {}
    pre_res = []
    for k, r in KRS:
        for b in (4, 64):
            if b not in exact_pre:
                exact_pre[b] = bench_prefill(rows, b, 4 * K, repeats=prefill_repeats, compare_steps=False)
            ex = exact_pre[b]
            res = bench_candidate_prefill(rows, b, 4 * K, k, r, queries, prefill_repeats, step_compare=True)
            res["exact_tokens_per_s"] = ex["tokens_per_s"]
            pre_res.append(res)
            M = 1e6
            print(f"   {k},{r:<2} {b:>5} {res['prefill_tokens_per_s'] / M:>7.2f} M "
                  f"{res['prefill_tokens_per_s_per_core'] / M:>7.2f} M {res['selected_tokens_per_s'] / M:>7.2f} M "
                  f"{res['selected_tokens_per_s'] / res['prefill_tokens_per_s']:>6.1f}x "
                  f"{ex['tokens_per_s'] / M:>7.2f} M {ex['tokens_per_s'] / res['prefill_tokens_per_s']:>8.1f}x "
                  f"{res['baseline_prefill_tokens_per_s'] / M:>7.3f} M "
                  f"{res['prefill_tokens_per_s'] / res['baseline_prefill_tokens_per_s']:>7.0f}x "
                  f"{res['baseline_selected_tokens_per_s'] / M:>7.2f} M "
                  f"{res['selected_tokens_per_s'] / res['baseline_selected_tokens_per_s']:>7.2f}x "
                  f"{res['step_tokens_per_s'] / M:>7.2f} M "
                  f"{res['prefill_tokens_per_s'] / res['step_tokens_per_s']:>7.1f}x")
            sys.stdout.flush()
    print(f"   threads taking part: {pre_res[-1]['participants']} (per core = tokens/s divided by "
          f"min(threads, CPUs)); 'exact' is NativeState.prefill; 'base pre' answers every position with the "
          f"baseline, 'base sel' only the {queries} queries")
    results["prefill"] = pre_res
    results["exact_prefill"] = list(exact_pre.values())

    # 3. memory
    print("\n3. memory: bytes per token of the adopted arrays (one row, capacity max_length)")
    lengths = [1 * K, 16 * K, 64 * K]
    mem = []
    for k, r in KRS:
        for m in candidate_bytes_per_token(lengths, k, r):
            mem.append(m)
            top = ", ".join(f"{n} {v:.0f}" for n, v in list(m["arrays"].items())[:5])
            print(f"   K={k} R={r} max_length {hist_label(m['max_length']):>4}: {m['bytes_per_token']:6.1f} B/token "
                  f" ({top}, ...)")
    exact_mem = bytes_per_token(lengths)
    for m in exact_mem:
        print(f"   exact NativeState max_length {hist_label(m['max_length']):>4}: {m['bytes_per_token']:6.1f} B/token")
    print("   baseline: 8.0 B/token (its int64 history only)")
    results["memory"] = {"candidate": mem, "exact": exact_mem}

    # 4. quality
    print(f"\n4. quality: batch {quality_batch}, {quality_steps} steps after a prefilled history; "
          "hit = the true next token is proposed")
    print(f"   {'history':>7} {'answerer':<24} {'cands/step':>10} {'distinct':>8} {'any hit':>8} {'top-1 hit':>9}")
    qual = []
    for hist in histories:
        qr = bench_quality(rows, quality_batch, hist, quality_steps)
        qual.append(qr)
        print(f"   {hist_label(hist):>7} {'exact NativeState':<24} {qr['exact_answered']:>10.2f} "
              f"{'':>8} {pct(qr['exact_hit']):>8} {pct(qr['exact_hit']):>9}")
        for k, r in KRS:
            c = qr[f"cand_{k}x{r}"]
            print(f"   {'':>7} {f'candidate K={k} R={r}':<24} {c['candidates_per_step']:>10.2f} "
                  f"{c['distinct_tokens_per_step']:>8.2f} {pct(c['any_hit']):>8} {pct(c['top1_hit']):>9}")
        for k, r in KRS:
            bq = qr[f"baseline_{k * r}"]
            print(f"   {'':>7} {f'baseline, {k * r} candidates':<24} {bq['candidates_per_step']:>10.2f} "
                  f"{bq['distinct_tokens_per_step']:>8.2f} {pct(bq['any_hit']):>8} {pct(qr['baseline_top1_hit']):>9}")
        agree = ", ".join(f"K={k} R={r} {pct(qr[f'cand_{k}x{r}']['top1_equals_exact'])}" for k, r in KRS)
        print(f"   {'':>7} candidate's first proposal equals the exact answer: {agree}")
        sys.stdout.flush()
    print("   (cands/step for the exact backend is the share of steps it answers at all; 'distinct' counts "
          "distinct proposed tokens)")
    results["quality"] = qual

    # Summary
    print("\nSummary")
    for k, r in KRS:
        sel = [s for s in step_res if s["k"] == k and s["r"] == r]
        ie = [s["into_over_exact"] for s in sel]
        se = [s["step_over_exact"] for s in sel]
        rb = [s["ratio"] for s in sel]
        print(f"   K={k} R={r}: step_into costs {min(ie):.2f}x .. {max(ie):.2f}x NativeState.step "
              f"(median {statistics.median(ie):.2f}x; step() {statistics.median(se):.2f}x); "
              f"baseline/step_into {min(rb):.1f}x .. {max(rb):.1f}x")
        slow = [p["exact_tokens_per_s"] / p["prefill_tokens_per_s"] for p in pre_res if (p["k"], p["r"]) == (k, r)]
        bpt = max(m["bytes_per_token"] for m in mem if (m["k"], m["r"]) == (k, r))
        exact_bpt = max(m["bytes_per_token"] for m in exact_mem)
        print(f"             prefill {min(slow):.1f}x .. {max(slow):.1f}x slower than NativeState.prefill; "
              f"{bpt:.0f} B/token, {bpt / exact_bpt:.2f}x NativeState's")
    # cost(batch) ~ fixed / batch + per_row: the fixed cost per call, from batch 1 and 8 at the shortest history
    h0 = histories[0]
    into_at = {(s["k"], s["r"], s["batch"]): s["into_ns"] for s in step_res if s["history"] == h0}
    fixed = {"exact": (exact_by_cfg[(1, h0)]["native_ns"] - exact_by_cfg[(8, h0)]["native_ns"]) * 8 / 7}
    for k, r in KRS:
        fixed[f"K={k} R={r}"] = (into_at[(k, r, 1)] - into_at[(k, r, 8)]) * 8 / 7
    print(f"   fixed cost per call, (ns at batch 1 - ns at batch 8) x 8/7 at {hist_label(h0)}: "
          + ", ".join(f"{n} {fmt_ns(v)}" for n, v in fixed.items()) + "; it is most of the gap at batch 1")
    results["fixed_cost_per_call_ns"] = fixed
    q16 = qual[-1]
    hits = ", ".join(f"K={k} R={r} {pct(q16[f'cand_{k}x{r}']['any_hit'])}" for k, r in KRS)
    bh = ", ".join(f"{k * r} {pct(q16[f'baseline_{k * r}']['any_hit'])}" for k, r in KRS)
    print(f"   {hist_label(q16['history'])} history: some candidate is the next token at {hits}; "
          f"exact {pct(q16['exact_hit'])}; baseline with {bh}")

    finish(results, t_start, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
