"""The worker pool against the calling thread alone, idle or loaded.

    .venv/bin/python bench/bench_pool.py                 # loaded: one busy process per core
    .venv/bin/python bench/bench_pool.py --busy 0        # idle (check `uptime` first)
    .venv/bin/python bench/bench_pool.py --busy 3 --backends exact,candidate --rounds 5

For every backend, two objects over the same rows: one made with
TARN_NATIVE_THREADS=1 (no workers: every row runs on the calling thread)
and one with the default pool.  Each round builds both afresh, times their
``prefill`` of a [batch, history] block (alternating which goes first), then
their ``step`` in alternating groups of a few calls, so that both see the
same load; the prefill is timed on ``--prefills`` pairs of fresh objects per
round.  The candidate backend's prefill is ``prefill_selected`` asking
for the last position only.  Printed per backend: the pool's time over the
calling thread's (``pool/one``, at most 1.0 is the goal) for prefill (the
geometric mean over the pairs) and step (the median over every pair of adjacent groups), and
the speed-up (``one/pool``).

``--control`` also steps a second object without workers, taking turns
with the other two, and prints its time over the first one's
(``step control/one``): what the benchmark reads when nothing differs.

``--busy N`` starts N processes that spin for the whole run (one per core by
default), to give the figures of a machine where the decoding loop, the
tokeniser and the scheduler share the cores; ``--busy 0`` starts none.  The
load average before the run is printed with the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
from typing import Any

import numpy as np

from tarn_step.backends import BACKENDS

SPIN = "while True:\n    pass\n"


def start_busy(count: int) -> list[subprocess.Popen]:
    return [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(count)]


def stop_busy(procs: list[subprocess.Popen]) -> None:
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def make(name: str, batch: int, capacity: int):
    """A fresh object; its pool comes with its first operation (first_call)."""
    _, native = BACKENDS[name].create(batch, capacity)
    return native


def first_call(native, threads: int | None, call):
    """Runs the object's first operation, which creates its pool, with
    TARN_NATIVE_THREADS set as asked."""
    saved = os.environ.pop("TARN_NATIVE_THREADS", None)
    if threads is not None:
        os.environ["TARN_NATIVE_THREADS"] = str(threads)
    try:
        return call(native)
    finally:
        os.environ.pop("TARN_NATIVE_THREADS", None)
        if saved is not None:
            os.environ["TARN_NATIVE_THREADS"] = saved


def timed(f) -> float:
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def one_round(name: str, rows: np.ndarray, history: int, steps: int, group: int, prefills: int,
              flip: bool, control: bool = False) -> dict[str, Any]:
    batch = rows.shape[0]
    block = np.ascontiguousarray(rows[:, :history])
    columns = np.ascontiguousarray(rows[:, history:history + steps].T)
    capacity = history + steps
    if BACKENDS[name].max_vocabulary is not None:
        block %= BACKENDS[name].max_vocabulary
        columns %= BACKENDS[name].max_vocabulary
    out: dict[str, Any] = {"prefill one": 0.0, "prefill pool": 0.0, "prefill pairs": [], "step one": 0.0, "step pool": 0.0,
           "step pairs": [], "step control": 0.0, "control pairs": []}
    if name == "candidate":
        # The full answers of every position would take K*R*32 bytes per
        # token; asking for the last position alone still builds every
        # row's whole automaton.
        last = np.full((batch, 1), history - 1, np.int64)
        fill = lambda n: n.prefill_selected(block, last)  # noqa: E731
    else:
        fill = lambda n: n.prefill(block)  # noqa: E731
    # Several pairs of fresh objects, which goes first alternating from pair
    # to pair (a prefill's time depends much on the fresh memory it touches
    # first); the last pair is then stepped.
    for k in range(prefills):
        one = make(name, batch, capacity)
        pool = make(name, batch, capacity)
        order = [(one, 1, "one"), (pool, None, "pool")]
        if flip != (k % 2 == 1):
            order.reverse()
        spent = {}
        for native, threads, label in order:
            spent[label] = timed(lambda: first_call(native, threads, fill))
            out[f"prefill {label}"] += spent[label]
        out["prefill pairs"].append(spent["pool"] / spent["one"])
        if k + 1 < prefills:
            del one, pool, order
    if control:
        # A second object without workers, stepped in turn with the other
        # two: its time over the first one's is the benchmark's noise.
        twin = make(name, batch, capacity)
        first_call(twin, 1, fill)
        order = order + [(twin, 1, "control")]
    # The first steps after a prefill build the link-cut trees' preferred
    # paths in the automaton backends; the objects take them untimed.
    warm = min(steps // 4, 64)
    for native, _, _ in order:
        for c in columns[:warm]:
            native.step(c)
    for k, start in enumerate(range(warm, steps, group)):
        chunk = columns[start:start + group]
        # Which object goes first changes from group to group: two objects
        # alternate, three take turns.
        turn = order if k % 2 == 0 else order[::-1]
        if len(order) == 3:
            turn = order[k % 3:] + order[:k % 3]
        spent = {}
        for native, _, label in turn:
            t = time.perf_counter()
            for c in chunk:
                native.step(c)
            spent[label] = time.perf_counter() - t
            out[f"step {label}"] += spent[label]
        out["step pairs"].append(spent["pool"] / spent["one"])
        if control:
            out["control pairs"].append(spent["control"] / spent["one"])
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--busy", type=int, default=os.cpu_count() or 1,
                    help="busy processes to run meanwhile (default: one per core)")
    ap.add_argument("--backends", default="exact,candidate,rlbwt,rlbwt-mc,rlbwt-compact")
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--history", type=int, default=16 * 1024, help="tokens prefilled per row")
    ap.add_argument("--steps", type=int, default=512, help="steps per round after the prefill")
    ap.add_argument("--group", type=int, default=8, help="steps timed together before switching object")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--prefills", type=int, default=2,
                    help="pairs of objects prefilled per round (even: as many with the pool first)")
    ap.add_argument("--data", default="words", choices=["words", "bytes", "random"])
    ap.add_argument("--control", action="store_true",
                    help="also step a second object without workers, to show the benchmark's noise")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_native_state as b

    names = [n for n in args.backends.split(",") if n]
    tokens, what = b.load_tokens(args.data, args.batch * (args.history + args.steps) + 100_000)
    rows = b.Rows(tokens).get(args.batch, args.history + args.steps)
    load = os.getloadavg()
    # A terminated run still stops its busy processes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    busy = start_busy(args.busy)
    results: dict[str, dict[str, list[float]]] = {}
    try:
        time.sleep(0.2 if busy else 0.0)
        for name in names:
            for r in range(args.rounds):
                for k, v in one_round(name, rows, args.history, args.steps, args.group, args.prefills,
                                      r % 2 == 1, args.control).items():
                    kept = results.setdefault(name, {}).setdefault(k, [])
                    kept.extend(v) if isinstance(v, list) else kept.append(v)
    finally:
        stop_busy(busy)

    print(f"batch {args.batch}, {args.history} tokens prefilled per row, {args.steps} steps per round, "
          f"{args.rounds} rounds; {what}")
    print(f"{args.busy} busy processes on {os.cpu_count()} cores; load average before the run "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"  {'backend':<14} {'prefill pool/one':>17} {'step pool/one':>14} {'prefill one/pool':>17} "
          f"{'step one/pool':>14}" + (f" {'step control/one':>17}" if args.control else ""))
    summary = {}
    for name in names:
        got = results[name]
        # Prefill: the geometric mean over the pairs, half of which ran the
        # pool first, so that what the order costs (the one that touches
        # memory the process never used before is slower) cancels.  Step:
        # the median over every pair of adjacent groups, which a burst of
        # other work disturbs least.
        ratio = {"prefill": statistics.geometric_mean(got["prefill pairs"]),
                 "step": statistics.median(got["step pairs"])}
        if args.control:
            ratio["control"] = statistics.median(got["control pairs"])
        summary[name] = ratio
        print(f"  {name:<14} {ratio['prefill']:>17.3f} {ratio['step']:>14.3f} {1 / ratio['prefill']:>17.2f} "
              f"{1 / ratio['step']:>14.2f}" + (f" {ratio['control']:>17.3f}" if args.control else ""))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"busy": args.busy, "load": load, "ratios": summary, "raw": results}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
