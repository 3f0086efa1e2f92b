"""Benchmark of the drafter: speculative decoding loops replayed on real text.

    .venv/bin/python bench/bench_drafter.py            # several minutes on 2 cores
    .venv/bin/python bench/bench_drafter.py --quick    # about a minute, smaller rows

Every row is started with its prompt and then generates the rest of its
stream through ``tarn_step.drafting.speculative.simulate``: drafts of up to 8 tokens
(or trees of 8 and 16 nodes of depth 8), greedy verification (accepted up to
the first wrong token, plus the verifier's own token).  Drafters: the NumPy
prompt lookup (``tarn_step.drafting.lookup``, the baseline), and
``tarn_step.drafting.drafter.Drafter`` with the ``exact``, ``candidate`` and
``compact`` backends (single drafts), the ``candidate`` kind's trees, and
its single drafts cut where their odds fall below 0.3 (the recommended cut:
on the plain BPE modules where parameters are chosen, 0.25 is the lowest
that keeps half of the proposed tokens accepted, 0.3 keeps 56% of them).
Beside them, the oracle: at every verify step the longest prefix of the true continuation
found anywhere in the row's history (``speculative.oracle``), a ceiling for
any drafter that copies; every drafter's tokens per step are also given as
its fraction of the oracle's.

Workloads, all in one run, so that every figure is a ratio within it:

* quality on the main job's rows: the standard library's source as words, as
  bytes and as cl100k BPE ids, 64 rows x 16K tokens with an 8K prompt
  (--quick: 16 x 4K, 2K);
* quality on edit and quote streams (``tarn_step.workloads.edit_streams``): 64 rows x
  16K tokens with a 12K prompt (--quick: 16 x 4K, 3K);
* plain BPE continuation: the 2nd, 4th, ... 16th longest standard-library
  modules (at most 32K tokens each), each continued from its first half (the
  1st, 3rd, ... are where parameters are chosen, with
  ``bench/drafting_misses.py --plain --half first``; --quick: 3 of them);
* real edit requests: every 16th request of the second half of the flask
  history (``workload_rows.flask_requests``; the first half is where
  parameters are chosen, with ``bench/drafting_misses.py``), cl100k ids
  (--quick: every 64th);
* cost at batch 1 with 16K and 256K-token histories (--quick: 16K and 64K),
  and at batch 64 with 4K histories: drafter seconds (draft and accept calls
  only) per generated token, and for batch 64 per verify step;
* memory: bytes held per token held, per backend, after the loop (the
  rows then hold their whole streams).

The cost workloads run ``--passes`` times (3 by default), the drafters taking
turns, and each drafter keeps its fastest pass: on a loaded machine a pass
that was interrupted would otherwise stand for it.  ``--cost-only`` runs just
them (acceptance and memory do not depend on timing).  The BPE workloads need
the ``bpe`` extra (``TARN_EXTRAS=bpe scripts/setup.sh``).

Printed: tokens per verify step, their fraction of the oracle's and ratio to
the lookup's, accepted / proposed draft tokens, drafter microseconds per
generated token and per verify step with their ratios to the lookup, bytes
held per token, then the goals as ratios.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

import numpy as np

import workload_rows
from tarn_step.drafting import speculative
from tarn_step.workloads import corpus, edit_streams
from tarn_step.drafting.drafter import Drafter
from tarn_step.drafting.lookup import LookupDrafter

# (label, kind or "lookup", tree nodes or None, min_odds or None)
DRAFTERS = [
    ("lookup", "lookup", None, None),
    ("exact", "exact", None, None),
    ("candidate", "candidate", None, None),
    ("candidate tree8", "candidate", 8, None),
    ("candidate tree16", "candidate", 16, None),
    ("candidate odds>=0.3", "candidate", None, 0.3),
    ("compact", "compact", None, None),
]


def make(kind: str, batch: int, length: int):
    return LookupDrafter(batch, length) if kind == "lookup" else Drafter(batch, length, kind)


def replay(rows, prompt, k: int, drafters=DRAFTERS, passes: int = 1, oracle: bool = True) -> list[dict]:
    """Every drafter over the rows, and the oracle (the longest prefix of the
    truth found anywhere in the history); with several passes (fresh
    drafters, the drafters taking turns) each keeps its fastest, so that a
    pass the loaded machine interrupted does not stand for it (the drafts are
    the same in every pass)."""
    out = []
    length = max(len(r) for r in rows)
    best: dict[str, tuple] = {}
    for _ in range(passes):
        for label, kind, nodes, min_odds in drafters:
            d = make(kind, len(rows), length)
            res = speculative.simulate(d, rows, prompt, k, label, nodes=nodes, min_odds=min_odds)
            held = d.bytes_held if kind != "lookup" else None
            if label not in best or res.seconds < best[label][0].seconds:
                best[label] = (res, held)
            del d
    top = speculative.oracle(rows, prompt, k).summary()["tokens_per_step"] if oracle else None
    for label, kind, nodes, min_odds in drafters:
        res, held = best[label]
        s = res.summary()
        s["seconds"] = res.seconds
        s["us_per_step"] = res.seconds * 1e6 / max(res.calls, 1)
        s["passes"] = passes
        s["oracle_tokens_per_step"] = top
        s["of_oracle"] = s["tokens_per_step"] / top if top else None
        if held is not None:
            s["bytes_per_token"] = held / float(sum(len(r) for r in rows))
        out.append(s)
    base = out[0]
    for s in out:
        s["accepted_ratio"] = s["accepted_per_step"] / base["accepted_per_step"]
        s["tokens_ratio"] = s["tokens_per_step"] / base["tokens_per_step"]
        s["cost_ratio"] = s["us_per_token"] / base["us_per_token"]
        s["step_cost_ratio"] = s["us_per_step"] / base["us_per_step"]
    return out


def print_rows(title: str, results: list[dict]) -> None:
    top = results[0]["oracle_tokens_per_step"]
    print(title + (f"; the oracle makes {top:.3f} tokens per step" if top else ""))
    for s in results:
        mem = f"{s['bytes_per_token']:>9.1f}" if "bytes_per_token" in s else f"{'':>9}"
        share = f"{s['acceptance_rate']:>9.3f}" if s["acceptance_rate"] is not None else f"{'n/a':>9}"
        of = f"{s['of_oracle']:>9.3f}" if s["of_oracle"] is not None else f"{'':>9}"
        print(f"  {s['drafter']:<20}{s['tokens_per_step']:>9.3f}{of}{s['tokens_ratio']:>9.3f}x{share}"
              f"{s['us_per_token']:>10.3f}{s['cost_ratio']:>9.3f}x{s['us_per_step']:>10.2f}{mem}")
    sys.stdout.flush()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true")
    p.add_argument("-k", type=int, default=8, help="draft length (default %(default)s)")
    p.add_argument("--json", metavar="FILE")
    p.add_argument("--passes", type=int, default=3,
                   help="passes of the cost workloads, each drafter keeping its fastest (default %(default)s)")
    p.add_argument("--cost-only", action="store_true",
                   help="only the cost workloads (acceptance and memory do not depend on timing)")
    args = p.parse_args(argv)
    passes = max(1, args.passes)
    q = args.quick
    k = args.k
    files = corpus.stdlib_files(0)
    print(f"speculative loops, drafts of up to {k} tokens (trees of 8 and 16 nodes, depth {k}), greedy "
          f"verification; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")
    print(f"  {'drafter':<20}{'tok/step':>9}{'of oracle':>9}{'vs lookup':>10}{'acc/prop':>9}{'us/token':>10}"
          f"{'vs lookup':>10}{'us/step':>10}{'B/token':>9}")
    results: dict[str, list[dict]] = {}
    t_all = time.perf_counter()

    batch, length, prompt = (16, 4096, 2048) if q else (64, 16384, 8192)
    for kind in () if args.cost_only else ("words", "bytes", "bpe"):
        stream = corpus.load_stream(files, kind, limit=batch * length).tokens
        rows = corpus.rows_from_stream(stream, batch, length)
        key = f"main {kind}"
        results[key] = replay(rows, prompt, k)
        print_rows(f"{key}: {batch} rows x {length} tokens, prompt {prompt}", results[key])

    batch, length, prompt = (16, 4096, 3072) if q else (64, 16384, 12288)
    for kind in () if args.cost_only else ("words", "bytes"):
        encode = corpus.text_encoder(kind)
        for mode in edit_streams.MODES:
            rows = edit_streams.edit_rows(mode, encode, files, batch, prompt, length - prompt, seed=0)
            key = f"{mode} {kind}"
            results[key] = replay(rows, prompt, k)
            print_rows(f"{key}: {batch} rows x {length} tokens, prompt {prompt}", results[key])

    if not args.cost_only:
        rows, prompts = workload_rows.plain_continuations(count=6 if q else 17, half="second")
        key = "plain bpe"
        results[key] = replay(rows, prompts, k)
        print_rows(f"{key}: {len(rows)} long standard-library modules (cl100k; the 2nd, 4th, ... longest) continued "
                   f"from their first half", results[key])
        rows, prompts = workload_rows.flask_requests("second", every=64 if q else 16)
        key = "flask bpe"
        results[key] = replay(rows, prompts, k)
        print_rows(f"{key}: {len(rows)} edit requests of the second half of the flask history (cl100k; every "
                   f"{64 if q else 16}th)", results[key])

    cost = [("lookup", "lookup", None, None), ("candidate", "candidate", None, None),
            ("candidate tree8", "candidate", 8, None)]
    words = corpus.load_stream(files, "words", limit=(65536 if q else 262144) + 4096).tokens
    for history in (16384, 65536 if q else 262144):
        rows = words[None, : history + 4096]
        key = f"batch 1 history {history}"
        results[key] = replay(rows, history, k, cost, passes, oracle=False)
        print_rows(f"{key}: 1 row, {history} prompt, 4096 generated", results[key])
    rows = corpus.wrapped_rows(words, 64, 4096 + 512)
    key = "batch 64 history 4096"
    results[key] = replay(rows, 4096, k, cost, passes, oracle=False)
    print_rows(f"{key}: 64 rows, 4096 prompt, 512 generated", results[key])

    def get(key: str, label: str) -> dict:
        return next(s for s in results[key] if s["drafter"] == label)

    big = 65536 if q else 262144
    quality = [] if args.cost_only else [
        ("accepted, single, main words", get("main words", "candidate")["accepted_ratio"], ">=", 1.15),
        ("accepted, single, main bytes", get("main bytes", "candidate")["accepted_ratio"], ">=", 1.25),
        ("accepted, single, edit words", get("edit words", "candidate")["accepted_ratio"], ">=", 1.5),
        ("accepted, single, edit bytes", get("edit bytes", "candidate")["accepted_ratio"], ">=", 1.5),
        ("accepted, tree8, main words", get("main words", "candidate tree8")["accepted_ratio"], ">=", 1.25),
        ("accepted, tree8, main bytes", get("main bytes", "candidate tree8")["accepted_ratio"], ">=", 1.3),
        ("flask: single, of the oracle", get("flask bpe", "candidate")["of_oracle"], ">=", 0.88),
        ("flask: single, tokens/step vs lookup", get("flask bpe", "candidate")["tokens_ratio"], ">=", 1.3),
        ("flask: tree16, of the oracle", get("flask bpe", "candidate tree16")["of_oracle"], ">=", 0.93),
        ("plain bpe: single, tokens/step vs lookup", get("plain bpe", "candidate")["tokens_ratio"], ">=", 1.15),
        ("plain bpe: tree16, tokens/step vs lookup", get("plain bpe", "candidate tree16")["tokens_ratio"], ">=", 1.15),
        ("plain bpe: odds>=0.3, accepted/proposed", get("plain bpe", "candidate odds>=0.3")["acceptance_rate"],
         ">=", 0.5),
        ("plain bpe: odds>=0.3, tokens/step vs lookup", get("plain bpe", "candidate odds>=0.3")["tokens_ratio"],
         ">=", 1.1),
    ]
    goals = quality + [
        ("cost per token, batch 1, 16K", get("batch 1 history 16384", "candidate")["cost_ratio"], "<=", 0.4),
        (f"cost per token, batch 1, {big // 1024}K", get(f"batch 1 history {big}", "candidate")["cost_ratio"],
         "<=", 0.1),
        ("cost per step, batch 64", get("batch 64 history 4096", "candidate")["step_cost_ratio"], "<=", 0.2),
        ("tree8 cost vs single, batch 1, 16K",
         get("batch 1 history 16384", "candidate tree8")["us_per_step"]
         / get("batch 1 history 16384", "candidate")["us_per_step"], "<=", 1.5),
    ]
    if not args.cost_only:
        goals.append(("bytes per token held, compact, words", get("main words", "compact")["bytes_per_token"],
                      "<=", 16.0))
    print(f"goals (ratios within this run; cost workloads: each drafter's fastest of {passes} passes):")
    for name, value, op, bound in goals:
        ok = value >= bound if op == ">=" else value <= bound
        print(f"  {name:<40}{value:>8.3f}  ({'met' if ok else 'not met'}: {op} {bound})")
    for label in () if args.cost_only else ("exact", "candidate", "compact"):
        print(f"  bytes per token held, {label:<10} {get('main words', label)['bytes_per_token']:>8.1f} (words rows)")
    print(f"total {time.perf_counter() - t_all:.0f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "goals": goals}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
