"""Benchmark of the drafter: a speculative decoding loop replayed on real text.

    .venv/bin/python bench/bench_drafter.py            # about 15 s on an idle machine
    .venv/bin/python bench/bench_drafter.py --quick    # about 5 s

For the standard library's source tokenised as words and as bytes, at batch 1
(16K-token histories) and batch 64 (4K-token histories, 1K with --quick),
every row is started with its history as the prompt and then generates the
next tokens of its stream through ``tarn_step.speculative.simulate``: drafts
of up to 8 tokens, greedy verification (accepted up to the first wrong token,
plus the verifier's own token).  Drafters: the NumPy prompt lookup (n-gram of
3 down to 1, most recent match; ``tarn_step.lookup``), and
``tarn_step.drafter.Drafter`` on the exact backend and on the candidate backend
with K x R = 1 x 1 and 4 x 4.  All drafters see the same rows in one run.

Printed per configuration: accepted draft tokens and generated tokens per
verify step, the drafter's microseconds per generated token (draft and accept
calls only; starting the prompts is not counted), and both as ratios to the
prompt lookup.  The goals: accepted tokens per 8-token draft at least 1.25x
the prompt lookup's, and at most 5 us per generated token at batch 1 with a
16K history.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np

from tarn_step import corpus, speculative

DRAFTERS = [
    ("lookup", "lookup", {}),
    ("exact", "exact", {}),
    ("candidate 1x1", "candidate", {"suffix_k": 1, "occurrences_r": 1}),
    ("candidate 4x4", "candidate", {"suffix_k": 4, "occurrences_r": 4}),
]


def run(kind: str, batch: int, history: int, generate: int, k: int) -> list[dict]:
    length = history + generate
    stream = corpus.load_stream(corpus.stdlib_files(), kind, limit=batch * length).tokens
    rows = corpus.wrapped_rows(stream, batch, length)
    out = []
    for label, name, options in DRAFTERS:
        drafter = speculative.make_drafter(name, batch, length, **options)
        res = speculative.simulate(drafter, rows, history, k, label).summary()
        res.update(data=kind, batch=batch, history=history)
        out.append(res)
    return out


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true")
    p.add_argument("-k", type=int, default=8, help="draft length (default %(default)s)")
    p.add_argument("--json", metavar="FILE")
    args = p.parse_args(argv)
    configs = [(1, 16384, 1024 if args.quick else 4096), (64, 1024 if args.quick else 4096, 256 if args.quick else 512)]
    results = []
    print(f"speculative loop, drafts of up to {args.k} tokens, greedy verification; "
          f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")
    print(f"{'data':<6}{'batch':>6}{'history':>8}  {'drafter':<14}{'acc/step':>9}{'tok/step':>9}"
          f"{'us/token':>10}{'acc/lookup':>12}{'tok/lookup':>11}{'us/lookup':>10}")
    for kind in ("words", "bytes"):
        for batch, history, generate in configs:
            rs = run(kind, batch, history, generate, args.k)
            base = rs[0]
            for r in rs:
                r["accepted_ratio"] = r["accepted_per_step"] / base["accepted_per_step"]
                r["tokens_ratio"] = r["tokens_per_step"] / base["tokens_per_step"]
                r["cost_ratio"] = r["us_per_token"] / base["us_per_token"]
                print(f"{kind:<6}{batch:>6}{history:>8}  {r['drafter']:<14}{r['accepted_per_step']:>9.3f}"
                      f"{r['tokens_per_step']:>9.3f}{r['us_per_token']:>10.2f}{r['accepted_ratio']:>11.3f}x"
                      f"{r['tokens_ratio']:>10.3f}x{r['cost_ratio']:>9.3f}x")
            results.extend(rs)
            sys.stdout.flush()
    best = [r for r in results if r["drafter"] == "candidate 4x4"]
    print("goals (candidate 4x4):")
    for r in best:
        print(f"  {r['data']:<6} batch {r['batch']:>2}: accepted {r['accepted_ratio']:.3f}x lookup "
              f"({'met' if r['accepted_ratio'] >= 1.25 else 'not met'}: >= 1.25x)"
              + (f"; {r['us_per_token']:.2f} us per token "
                 f"({'met' if r['us_per_token'] <= 5 else 'not met'}: <= 5 us)" if r["batch"] == 1 else ""))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
