"""Step cost of two builds of the module, side by side.

    .venv/bin/python bench/compare_builds.py DIR_A DIR_B [--rounds 5]

Each DIR holds a built ``tarn_native_step`` extension (for example a copy of
the installed one made before a change).  Two builds of one extension cannot
be loaded into one process, so each measurement runs in a child process with
its DIR first on ``sys.path``; the children alternate A, B, A, B ... so that
both see the same machine load, and the median of the rounds is reported.
Measured: ns per row-token of ``NativeState.step`` and
``NativeCandidateState.step`` in the steady state after a prefill, on the
standard-library words stream (``bench_native_state.bench_step`` for the
exact backend).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

CONFIGS = [(1, 16 * 1024), (64, 16 * 1024), (8, 64 * 1024)]

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(1, sys.argv[2])
import numpy as np
import tarn_native_step
assert tarn_native_step.__file__.startswith(sys.argv[1]), tarn_native_step.__file__
import bench_native_state as b
from tarn_step.backends import BACKENDS
configs = json.loads(sys.argv[3])
tokens, _ = b.load_tokens("words", 64 * max(h for _, h in configs) + 100_000)
rows = b.Rows(tokens)
out = {}
for batch, hist in configs:
    steady = int(min(max(100_000 // batch, 256), 8192))
    r = b.bench_step(rows, batch, hist, 256, steady, 0.0, 1)
    out[f"exact {batch}x{hist // 1024}K"] = r["native_ns"]
    data = rows.get(batch, hist + 256 + steady)
    cols = np.ascontiguousarray(data.T)
    state, native = BACKENDS["candidate"].create(batch, hist + 256 + steady)
    native.prefill_selected(np.ascontiguousarray(data[:, :hist]), np.full((batch, 1), hist - 1, np.int64))
    b.time_steps(native.step, cols, hist, 256)
    chunks = b.time_steps(native.step, cols, hist + 256, steady, chunks=5)
    out[f"candidate {batch}x{hist // 1024}K"] = sorted(chunks)[2] * 1e9 / batch
print(json.dumps(out))
"""


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    results: dict[str, dict[str, list[float]]] = {args.a: {}, args.b: {}}
    for _ in range(args.rounds):
        for d in (args.a, args.b):
            out = subprocess.run([sys.executable, "-c", CHILD, os.path.abspath(d), here, json.dumps(CONFIGS)],
                                 check=True, capture_output=True, text=True).stdout
            for k, v in json.loads(out).items():
                results[d].setdefault(k, []).append(v)
    print(f"median of {args.rounds} alternating rounds, ns per row-token")
    print(f"  {'configuration':<20} {'A':>9} {'B':>9} {'B/A':>7}")
    for k in results[args.a]:
        a, b = statistics.median(results[args.a][k]), statistics.median(results[args.b][k])
        print(f"  {k:<20} {a:>9.0f} {b:>9.0f} {b / a:>7.3f}")
    print(f"  A = {args.a}\n  B = {args.b}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
