"""Where drafts lose tokens against a perfect copier, on real requests.

    .venv/bin/python bench/drafting_misses.py [--half first|second] [--plain] [-k 8] [--every 16]
        [--set name=value ...] [--nodes N] [--odds]

Replays the edit requests of one half of the flask history (cl100k BPE ids,
``workload_rows.flask_requests``), or with ``--plain`` the plain BPE
continuations of long standard-library modules (all 17, or with ``--half``
alternate ones: first the 1st, 3rd, ... longest, where parameters are chosen,
second the others), through the lookup baseline and the drafter,
and at every verify step compares the tokens accepted with what the oracle
(the longest prefix of the true continuation found anywhere in the history,
at most k tokens) would have had accepted at the same place.  Each token lost
is put down to one cause:

* no draft: the drafter proposed nothing;
* stopped early: every proposed token was accepted, but the draft was shorter
  than the oracle's;
* wrong token: a proposed token was wrong before the oracle's length (the
  source, or the path's choice, was not the one that copies on); for trees,
  every loss of a tree that proposed something.  Of these, the tokens lost
  where the first drafted token was already wrong are also given apart
  ("first wrong": the source followed, or the ends' vote, was wrong from the
  start).

``--set`` overrides policy parameters (``--set half_life=512``), so that the
same command compares settings.  Prints tokens per verify step, the fraction
of the oracle, accepted / proposed, and the table of losses.

``--odds`` prints instead how well the drafter's odds are calibrated: the
drafted tokens by tenth of their odds, with the mean odds and the share
accepted in each, and what cuts at several ``min_odds`` keep.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections import Counter
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from workload_rows import flask_requests, plain_continuations  # noqa: E402

from tarn_step.drafting import speculative  # noqa: E402
from tarn_step.drafting.drafter import Drafter  # noqa: E402
from tarn_step.drafting.lookup import LookupDrafter  # noqa: E402


def parse_settings(items: list[str]) -> dict[str, float | int]:
    out: dict[str, float | int] = {}
    for item in items:
        name, _, value = item.partition("=")
        out[name] = float(value) if any(c in value for c in ".e") else int(value)
    return out


def study(rows, prompts, k: int, drafter, nodes: int | None = None, label: str = "") -> dict:
    """One replay with the losses against the oracle, by cause."""
    best = [speculative.longest_earlier_prefixes(r, k) for r in rows]
    lost: Counter[str] = Counter()
    steps: Counter[str] = Counter()

    def observe(r: int, end: int, drafted: int, accepted: int, odds: np.ndarray | None) -> None:
        size = len(rows[r])
        could = min(int(best[r][end]), size - end - 1)
        if accepted >= could:
            return
        if drafted == 0:
            cause = "no draft"
        elif accepted == drafted and nodes is None:
            cause = "stopped early"
        else:
            cause = "wrong token"
        lost[cause] += could - accepted
        steps[cause] += 1
        if cause == "wrong token" and accepted == 0:
            lost["first wrong"] += could  # the first drafted token: the source or the vote was wrong

    t0 = time.perf_counter()
    res = speculative.simulate(drafter, rows, prompts, k, label, nodes=nodes, observe=observe)
    s = res.summary()
    s["seconds"] = time.perf_counter() - t0
    s["lost"] = dict(lost)
    s["lost_steps"] = dict(steps)
    return s


def calibration(rows, prompts, k: int, kind: str, settings: dict, length: int) -> int:
    """The odds of every drafted token against whether it was accepted, by
    tenth of the odds; then drafts cut at several min_odds."""
    n = len(rows)
    lookup = speculative.simulate(LookupDrafter(n, length), rows, prompts, k).summary()["tokens_per_step"]
    predicted: list[float] = []
    accepted: list[float] = []

    def observe(r: int, end: int, drafted: int, got: int, odds: np.ndarray | None) -> None:
        assert odds is not None
        predicted.extend(odds.tolist())
        accepted.extend(1.0 if j < got else 0.0 for j in range(drafted))

    for cut in (0.0, 0.2, 0.25, 0.35, 0.5, 0.65, 0.8):
        s = speculative.simulate(Drafter(n, length, kind, **settings), rows, prompts, k, min_odds=cut,
                                 observe=observe if cut == 0.0 else None).summary()
        if cut == 0.0:
            p, a = np.array(predicted), np.array(accepted)
            tenth = np.minimum((p * 10).astype(int), 9)
            print(f"  {'odds':<12}{'tokens':>10}{'mean odds':>11}{'accepted':>10}")
            for b in range(10):
                m = tenth == b
                if m.any():
                    print(f"  {f'[{b / 10:.1f}, {(b + 1) / 10:.1f})':<12}{int(m.sum()):>10,}{p[m].mean():>11.3f}"
                          f"{a[m].mean():>10.3f}")
            print(f"  Brier score {np.mean((p - a) ** 2):.4f}")
            print(f"  {'min_odds':<12}{'tokens/step':>12}{'vs lookup':>10}{'acc/prop':>9}")
        share = "n/a" if s["acceptance_rate"] is None else f"{s['acceptance_rate']:.3f}"
        print(f"  {cut:<12.2f}{s['tokens_per_step']:>12.3f}{s['tokens_per_step'] / lookup:>9.3f}x{share:>9}")
    return 0


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--half", choices=("first", "second"), default=None,
                   help="flask: the half of the history by commit order (default first); --plain: alternate "
                        "modules, first the 1st, 3rd, ... longest, second the others (default all 17)")
    p.add_argument("--plain", action="store_true",
                   help="instead of flask: long standard-library modules continued from their first half")
    p.add_argument("-k", type=int, default=8)
    p.add_argument("--every", type=int, default=16, help="every N-th request of the half (default %(default)s)")
    p.add_argument("--kind", default="candidate")
    p.add_argument("--nodes", type=int, default=None, help="trees of this many nodes instead of single drafts")
    p.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--odds", action="store_true", help="the odds' calibration and cuts instead of the losses")
    args = p.parse_args(argv)
    half = args.half or ("all" if args.plain else "first")
    rows, prompts = (plain_continuations(half=args.half) if args.plain
                     else flask_requests(half, every=args.every))
    k = args.k
    oracle = speculative.oracle(rows, prompts, k).summary()
    n = len(rows)
    length = max(len(r) for r in rows)
    what = (f"plain continuations of standard-library modules ({half})" if args.plain
            else f"{half} half of the flask history")
    print(f"{what}: {n} requests, "
          f"{sum(len(r) - q for r, q in zip(rows, prompts)):,} generated tokens; k = {k}")
    print(f"  {'drafter':<28}{'tokens/step':>12}{'of oracle':>10}{'acc/prop':>9}"
          f"{'no draft':>10}{'stopped':>10}{'wrong':>10}{'1st wrong':>10}   (tokens lost per step)")
    print(f"  {'oracle':<28}{oracle['tokens_per_step']:>12.3f}{1.0:>10.3f}")
    if args.odds:
        return calibration(rows, prompts, k, args.kind, parse_settings(args.set), length)
    runs = [("lookup", LookupDrafter(n, length), None)]
    settings = parse_settings(args.set)
    label = args.kind + (f" tree{args.nodes}" if args.nodes else "") + (" " + " ".join(args.set) if args.set else "")
    runs.append((label, Drafter(n, length, args.kind, **settings), args.nodes))
    for name, drafter, nodes in runs:
        s = study(rows, prompts, k, drafter, nodes, name)
        steps = s["verify_steps"]
        share = "n/a" if s["acceptance_rate"] is None else f"{s['acceptance_rate']:.3f}"
        lost = [s["lost"].get(c, 0) / steps for c in ("no draft", "stopped early", "wrong token", "first wrong")]
        print(f"  {name:<28}{s['tokens_per_step']:>12.3f}{s['tokens_per_step'] / oracle['tokens_per_step']:>10.3f}"
              f"{share:>9}" + "".join(f"{x:>10.3f}" for x in lost))
    return 0


if __name__ == "__main__":
    sys.exit(main())
