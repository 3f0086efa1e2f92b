"""Benchmark of NativeState against a plain NumPy prompt-lookup baseline.

Run with the project's interpreter (after the module is installed):

    .venv/bin/python bench/bench_native_state.py            # full run, under a minute
    .venv/bin/python bench/bench_native_state.py --quick    # about 15-20 seconds

What is measured, all in one run (see bench/README.md):

1. step: ns per row-token of ``NativeState.step`` at batch 1, 8, 64 and 256
   with histories of 1K, 16K and 64K tokens (prefilled first), against the
   baseline, with the ratio baseline / native;
2. prefill: tokens per second (and per core) at batch 4 and 64 with 4K and
   64K tokens, and against feeding the same tokens through ``step``;
3. bytes per token of the adopted arrays;
4. growth: how the step cost grows with the history (1K .. 64K, or 256K in
   the full run), for both;
5. latency: percentiles (p50, p99, p99.9, max) of single ``step`` calls at
   batch 1, stepping from an empty state and after a prefill, with 64K and
   1M tokens of history, on the words stream and on a run of one token;
   from empty both without and with the builder's page touching.

The baseline does what users do without this module: prompt lookup.  Per row,
with NumPy, it finds the most recent earlier occurrence of the last n tokens
of the history, n = 3 down to 1, and proposes the token that followed it.

Token streams are real: the Python standard library's source tokenised as
words (``tarn_step.workloads.corpus``); ``--data bytes`` or ``--data random`` change it.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import platform
import statistics
import sys
import time
from collections.abc import Callable

import numpy as np

from tarn_step.backends import BACKENDS
from tarn_step.drafting.lookup import NumpyLookup, lookup_row

# The plain definitions the self-checks compare with live beside the tests.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from reference import lookup_source  # noqa: E402

K = 1024


# --------------------------------------------------------------------------
# Baseline: prompt lookup with NumPy, vectorised per row (tarn_step.drafting.lookup)


def self_check() -> None:
    """The baseline answers as its definition says, on small random streams."""
    rng = np.random.default_rng(1)
    for vocab in (1, 2, 3, 5, 40):
        h = rng.integers(0, vocab, 200)
        hl = h.tolist()
        for p in range(len(hl)):
            e = lookup_source(hl, p)
            assert lookup_row(h, p) == (hl[e + 1] if e >= 0 else -1), (vocab, p)


# --------------------------------------------------------------------------
# Data


def load_tokens(kind: str, need: int) -> tuple[np.ndarray, str]:
    if kind == "random":
        rng = np.random.default_rng(0)
        return rng.integers(0, 50_000, need, dtype=np.int64), "uniform random tokens, vocabulary 50,000"
    from tarn_step.workloads import corpus

    stream = corpus.load_stream(corpus.stdlib_files(), kind, limit=need)
    what = (f"Python standard library source as {kind} ({stream.tokens.size:,} tokens, "
            f"vocabulary {stream.vocabulary_size:,}")
    if stream.tokens.size < need:
        what += "; rows wrap around the stream"
    return stream.tokens, what + ")"


class Rows:
    """Rows for a configuration: row i starts at offset i * stride of the
    stream, so different rows hold different text."""

    def __init__(self, tokens: np.ndarray) -> None:
        self.tokens = tokens

    def get(self, batch: int, length: int, stride: int | None = None) -> np.ndarray:
        stride = length if stride is None else stride
        idx = (np.arange(batch, dtype=np.int64)[:, None] * stride
               + np.arange(length, dtype=np.int64)[None, :]) % self.tokens.size
        return np.ascontiguousarray(self.tokens[idx])


# --------------------------------------------------------------------------
# Measurements


def make_native(batch: int, max_length: int):
    return BACKENDS["exact"].create(batch, max_length)


def time_steps(step: Callable[[np.ndarray], object], cols: np.ndarray, start: int, count: int,
               chunks: int = 1) -> list[float]:
    """Seconds per step of each of ``chunks`` consecutive groups of steps."""
    out = []
    per = max(count // chunks, 1)
    t = start
    for _ in range(chunks):
        t0 = time.perf_counter()
        for i in range(t, t + per):
            step(cols[i])
        out.append((time.perf_counter() - t0) / per)
        t += per
    return out


def time_baseline(base: NumpyLookup, cols: np.ndarray, start: int, budget_s: float, max_steps: int,
                  min_steps: int = 3) -> float:
    """Seconds per step of the baseline, stepping until the time budget is
    used (at least ``min_steps``, at most ``max_steps``)."""
    t0 = time.perf_counter()
    n = 0
    while n < max_steps and (n < min_steps or time.perf_counter() - t0 < budget_s):
        base.step(cols[start + n])
        n += 1
    return (time.perf_counter() - t0) / n


def bench_step(rows: Rows, batch: int, hist: int, warm: int, steady: int, base_budget: float,
               base_steps: int) -> dict:
    """Prefill ``hist`` tokens, then time ``warm`` steps (the first steps after
    a prefill also build the link-cut tree's preferred paths) and ``steady``
    further steps; then the baseline from the same history."""
    total = hist + warm + steady
    data = rows.get(batch, total)
    cols = np.ascontiguousarray(data.T)
    state, native = make_native(batch, total)
    t0 = time.perf_counter()
    native.prefill(np.ascontiguousarray(data[:, :hist]))
    prefill_s = time.perf_counter() - t0
    warm_s = time_steps(native.step, cols, hist, warm)[0] if warm else float("nan")
    chunks = time_steps(native.step, cols, hist + warm, steady, chunks=5)
    native_s = statistics.median(chunks)
    workers = native.worker_count
    nbytes = state.nbytes()
    del native, state
    gc.collect()

    base = NumpyLookup(batch, total)
    base.prefill(data[:, :hist])
    base_s = time_baseline(base, cols, hist, base_budget, min(base_steps, warm + steady))
    del base
    return {
        "batch": batch,
        "history": hist,
        "native_ns": native_s * 1e9 / batch,
        "native_first_ns": warm_s * 1e9 / batch,
        "baseline_ns": base_s * 1e9 / batch,
        "ratio": base_s / native_s,
        "workers": workers,
        "prefill_tokens_per_s": batch * hist / prefill_s,
        "state_bytes_per_token": nbytes / (batch * total),
    }


def bench_prefill(rows: Rows, batch: int, length: int, repeats: int, compare_steps: bool) -> dict:
    data = rows.get(batch, length)
    times = []
    workers = 0
    for _ in range(repeats):
        state, native = make_native(batch, length)
        t0 = time.perf_counter()
        native.prefill(data)
        times.append(time.perf_counter() - t0)
        workers = native.worker_count
        del native, state
        gc.collect()
    best = min(times)
    participants = workers + 1
    cores = min(participants, os.cpu_count() or 1)
    res = {
        "batch": batch,
        "length": length,
        "seconds": best,
        "tokens_per_s": batch * length / best,
        "tokens_per_s_per_core": batch * length / best / cores,
        "participants": participants,
        "cores": cores,
        "step_tokens_per_s": None,
        "ratio_vs_step": None,
    }
    if compare_steps:
        cols = np.ascontiguousarray(data.T)
        state, native = make_native(batch, length)
        t0 = time.perf_counter()
        for i in range(length):
            native.step(cols[i])
        step_s = time.perf_counter() - t0
        res["step_tokens_per_s"] = batch * length / step_s
        res["ratio_vs_step"] = step_s / best
        del native, state
        gc.collect()
    return res


def bench_latency(tokens: np.ndarray, stream: str, hist: int, start: str, touch: bool, quick: bool) -> dict:
    """Per-call latency of ``step`` at batch 1.  From empty, every one of
    ``hist`` tokens is stepped into a state of that capacity; after a prefill
    of ``hist`` tokens, the next steps (2,000, or 20,000 in the full run)."""
    from tarn_step import make_inference_state
    import tarn_native_step

    after = 2_000 if quick else 20_000
    total = hist + after
    if stream == "words":
        data = np.ascontiguousarray(np.resize(tokens, total).reshape(1, total))
    else:
        data = np.full((1, total), 7, np.int64)
    cols = np.ascontiguousarray(data.T)
    if start.startswith("empty"):
        state = make_inference_state(1, hist, touch_pages=touch)
        native = tarn_native_step.NativeState(state)
        first, count = 0, hist
    else:
        state = make_inference_state(1, total)
        native = tarn_native_step.NativeState(state)
        native.prefill(np.ascontiguousarray(data[:, :hist]))
        first, count = hist, after
    times = np.empty(count, np.int64)
    clock = time.perf_counter_ns
    step = native.step
    gc.disable()
    try:
        for k in range(count):
            t0 = clock()
            step(cols[first + k])
            times[k] = clock() - t0
    finally:
        gc.enable()
    del native, state
    gc.collect()
    us = times / 1e3
    return {"stream": stream, "history": hist, "start": start, "touch_pages": touch, "steps": count,
            "p50_us": float(np.percentile(us, 50)), "p99_us": float(np.percentile(us, 99)),
            "p99.9_us": float(np.percentile(us, 99.9)), "max_us": float(us.max())}


def bytes_per_token(max_lengths: list[int]) -> list[dict]:
    from tarn_step import make_inference_state

    out = []
    for L in max_lengths:
        st = make_inference_state(1, L)
        arrays = {k: v.nbytes for k, v in vars(st).items() if isinstance(v, np.ndarray)}
        out.append({"max_length": L, "bytes_per_token": st.nbytes() / L,
                    "arrays": {k: v / L for k, v in sorted(arrays.items(), key=lambda kv: -kv[1])}})
        del st
    return out


def loglog_slope(xs: list[float], ys: list[float]) -> float:
    lx, ly = np.log(xs), np.log(ys)
    return float(np.polyfit(lx, ly, 1)[0])


# --------------------------------------------------------------------------
# Report


def fmt_ns(x: float) -> str:
    if x != x:
        return "n/a"
    if x >= 1e6:
        return f"{x / 1e6:.2f} ms"
    if x >= 1e3:
        return f"{x / 1e3:.2f} us"
    return f"{x:.0f} ns"


def hist_label(h: int) -> str:
    return f"{h // K}K" if h % K == 0 else str(h)


def parse_arguments(doc: str, quick_help: str, argv: list[str] | None) -> argparse.Namespace:
    """The options an automaton benchmark takes; sets the pool's thread count before any pool exists."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help=quick_help)
    ap.add_argument("--data", choices=("words", "bytes", "random"), default="words")
    ap.add_argument("--threads", type=int, help="sets TARN_NATIVE_THREADS before any pool exists")
    ap.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    args = ap.parse_args(argv)
    if args.threads is not None:
        os.environ["TARN_NATIVE_THREADS"] = str(args.threads)

    import tarn_native_step  # noqa: F401  (fail early when the module is missing)
    return args


def finish(results: dict, t_start: float, json_path: str | None) -> None:
    """Prints the run's total time and writes the figures as JSON when asked."""
    elapsed = time.perf_counter() - t_start
    print(f"\ntotal {elapsed:.0f} s")
    results["seconds"] = elapsed
    if json_path:
        with open(json_path, "w") as f:
            json.dump(results, f, indent=2)


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(__doc__, "smaller run (about 15-20 s): no batch 256 x 64K, fewer steps", argv)
    quick = args.quick
    t_start = time.perf_counter()
    self_check()

    batches = [1, 8, 64, 256]
    histories = [1 * K, 16 * K, 64 * K]
    warm = 256 if quick else 512
    steady_row_tokens = 100_000 if quick else 300_000
    base_budget = 0.15 if quick else 0.4
    skip = {(256, 64 * K)} if quick else set()
    growth_hist = [1 * K, 4 * K, 16 * K, 64 * K] if quick else [1 * K, 2 * K, 4 * K, 8 * K, 16 * K,
                                                                 32 * K, 64 * K, 128 * K, 256 * K]
    growth_batch = 8

    max_need = max(256 * (64 * K + warm + 4096), growth_batch * (max(growth_hist) + warm + 40_000))
    tokens, data_desc = load_tokens(args.data, min(max_need, 40_000_000))
    rows = Rows(tokens)

    print("NativeState benchmark")
    print(f"  {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, "
          f"Python {platform.python_version()}, NumPy {np.__version__}, "
          f"TARN_NATIVE_THREADS={os.environ.get('TARN_NATIVE_THREADS', '(unset)')}")
    print(f"  data: {data_desc}")
    print("  baseline: NumPy prompt lookup (last 3..1 tokens, most recent earlier occurrence), per row")
    print(f"  native step figures are steady state after {warm} warm-up steps; 'first' is those warm-up steps")
    sys.stdout.flush()

    results: dict = {"quick": quick, "data": data_desc, "cpu_count": os.cpu_count()}

    # 1. step
    print("\n1. step: ns per row-token (history prefilled first)")
    print(f"   {'batch':>5} {'history':>7} {'native':>10} {'first':>10} {'baseline':>10} "
          f"{'baseline/native':>16} {'workers':>7}")
    step_res = []
    for hist in histories:
        for b in batches:
            if (b, hist) in skip:
                print(f"   {b:>5} {hist_label(hist):>7}   skipped (--quick)")
                continue
            steady = int(min(max(steady_row_tokens // b, 256), 8192))
            r = bench_step(rows, b, hist, warm, steady, base_budget,
                           base_steps=max(4, 20_000 // b))
            step_res.append(r)
            print(f"   {b:>5} {hist_label(hist):>7} {fmt_ns(r['native_ns']):>10} "
                  f"{fmt_ns(r['native_first_ns']):>10} {fmt_ns(r['baseline_ns']):>10} "
                  f"{r['ratio']:>15.1f}x {r['workers']:>7}")
            sys.stdout.flush()
    results["step"] = step_res

    # 2. prefill
    print("\n2. prefill: tokens per second")
    print(f"   {'batch':>5} {'tokens':>7} {'tokens/s':>10} {'per core':>10} {'threads':>7} "
          f"{'step-by-step tok/s':>18} {'prefill/step':>12}")
    pre_res = []
    for length in (4 * K, 64 * K):
        for b in (4, 64):
            r = bench_prefill(rows, b, length, repeats=1 if quick and length > 4 * K else 3,
                              compare_steps=(length == 4 * K))
            pre_res.append(r)
            sts = "n/a" if r["step_tokens_per_s"] is None else f"{r['step_tokens_per_s'] / 1e6:.2f} M"
            rvs = "n/a" if r["ratio_vs_step"] is None else f"{r['ratio_vs_step']:.1f}x"
            print(f"   {b:>5} {hist_label(length):>7} {r['tokens_per_s'] / 1e6:>8.2f} M "
                  f"{r['tokens_per_s_per_core'] / 1e6:>8.2f} M {r['participants']:>7} {sts:>18} {rvs:>12}")
            sys.stdout.flush()
    print("   (the baseline has no prefill work: it only copies the prompt into its history)")
    results["prefill"] = pre_res

    # 3. memory
    print("\n3. memory: bytes per token of the adopted arrays (one row, capacity max_length)")
    mem = bytes_per_token([1 * K, 16 * K, 64 * K])
    for m in mem:
        top = ", ".join(f"{k} {v:.0f}" for k, v in list(m["arrays"].items())[:5])
        print(f"   max_length {hist_label(m['max_length']):>4}: {m['bytes_per_token']:6.1f} B/token  ({top}, ...)")
    print("   baseline: 8.0 B/token (its int64 history only)")
    results["memory"] = mem

    # 4. growth
    print(f"\n4. growth of the step cost with the history (batch {growth_batch})")
    print(f"   {'history':>7} {'native':>10} {'native/log2(h)':>14} {'baseline':>10} {'baseline/native':>16}")
    growth = []
    for hist in growth_hist:
        steady = int(min(max(steady_row_tokens // growth_batch, 256), 8192))
        r = bench_step(rows, growth_batch, hist, warm, steady, base_budget / 2,
                       base_steps=max(4, 20_000 // growth_batch))
        growth.append(r)
        print(f"   {hist_label(hist):>7} {fmt_ns(r['native_ns']):>10} {r['native_ns'] / math.log2(hist):>12.1f} ns "
              f"{fmt_ns(r['baseline_ns']):>10} {r['ratio']:>15.1f}x")
        sys.stdout.flush()
    hs = [g["history"] for g in growth]
    s_nat = loglog_slope(hs, [g["native_ns"] for g in growth])
    s_base = loglog_slope(hs, [g["baseline_ns"] for g in growth])
    span = hs[-1] / hs[0]
    grow_nat = growth[-1]["native_ns"] / growth[0]["native_ns"]
    grow_base = growth[-1]["baseline_ns"] / growth[0]["baseline_ns"]
    log_bound = math.log2(hs[-1]) / math.log2(hs[0])
    print(f"   history x{span:.0f}: native cost x{grow_nat:.2f}, baseline cost x{grow_base:.1f}; "
          f"logarithmic growth would be x{log_bound:.2f}, linear x{span:.0f}")
    print(f"   log-log slope (cost ~ history^s): native s = {s_nat:.2f}, baseline s = {s_base:.2f}")
    results["growth"] = {"batch": growth_batch, "points": growth, "slope_native": s_nat,
                         "slope_baseline": s_base, "native_growth": grow_nat,
                         "baseline_growth": grow_base, "log_bound": log_bound}

    # 5. latency
    print("\n5. latency of single steps at batch 1 (us)")
    print(f"   {'stream':>12} {'history':>7} {'start':>22} {'steps':>7} {'p50':>7} {'p99':>7} "
          f"{'p99.9':>7} {'max':>9}")
    lat = []
    for stream in ("words", "one token"):
        for hist in (64 * K, 1024 * K):
            runs = [("after prefill", True)]
            if not quick or hist == 64 * K:
                runs = [("empty", False), ("empty, pages touched", True)] + runs
            for start, touch in runs:
                r = bench_latency(tokens, stream, hist, start, touch, quick)
                lat.append(r)
                print(f"   {stream:>12} {hist_label(hist):>7} {start:>22} {r['steps']:>7} {r['p50_us']:>7.2f} "
                      f"{r['p99_us']:>7.2f} {r['p99.9_us']:>7.2f} {r['max_us']:>9.1f}")
                sys.stdout.flush()
    print("   'empty': max_length = history, every token stepped; 'after prefill': the history is")
    print("   prefilled, then the next steps are timed (the first pays for the link-cut tree's paths)")
    results["latency"] = lat

    # Goals
    print("\nGoals")
    g1 = next((r for r in step_res if r["batch"] == 64 and r["history"] == 16 * K), None)
    if g1:
        ok = g1["native_ns"] < 2000
        print(f"   step, batch 64, 16K history, under 2 us per row-token: {fmt_ns(g1['native_ns'])} "
              f"(first {warm} steps after prefill: {fmt_ns(g1['native_first_ns'])}) -> {'met' if ok else 'NOT met'}")
    best_core = max(r["tokens_per_s_per_core"] for r in pre_res)
    worst_core = min(r["tokens_per_s_per_core"] for r in pre_res)
    print(f"   prefill above 1.5 M tokens/s per core: {worst_core / 1e6:.2f} .. {best_core / 1e6:.2f} M "
          f"-> {'met' if worst_core > 1.5e6 else ('partly met' if best_core > 1.5e6 else 'NOT met')}")
    # Judged over the histories of the step table (up to 64K), with 10 % for noise.
    inside = [g for g in growth if g["history"] <= 64 * K]
    g_in = inside[-1]["native_ns"] / inside[0]["native_ns"]
    b_in = math.log2(inside[-1]["history"]) / math.log2(inside[0]["history"])
    print(f"   cost per token at most logarithmic in the history: x{g_in:.2f} from "
          f"{hist_label(inside[0]['history'])} to {hist_label(inside[-1]['history'])} (log bound x{b_in:.2f}, "
          f"10% allowed for noise) -> {'met' if g_in <= b_in * 1.1 else 'NOT met'}")
    if len(inside) < len(growth):
        print(f"     beyond 64K: x{grow_nat:.2f} from {hist_label(hs[0])} to {hist_label(hs[-1])} "
              f"(log bound x{log_bound:.2f}); the state then spans "
              f"{growth_batch * hs[-1] * growth[-1]['state_bytes_per_token'] / 2**20:,.0f} MiB, "
              f"so cache and TLB misses probably add to the per-level cost")
    finish(results, t_start, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
