"""Simple copy rules replayed in plain Python on the plain BPE continuations.

    .venv/bin/python bench/copy_rules.py recent freq lookup          # a few minutes each on 1 core
    .venv/bin/python bench/copy_rules.py recent+freq                 # the better of the two at every step
    .venv/bin/python bench/copy_rules.py best16 --half second

A quick bench for ideas before they go into the engine: each rule proposes a
draft of up to k tokens from the row's history alone (n-gram tables of up to
12 tokens, no sticky source, no odds), the draft is verified greedily against
the true continuation, and tokens per verify step are printed.  Rules:

* ``lookup``: the most recent earlier end of the last 3, 2 or 1 tokens (the
  NumPy lookup baseline, to the token);
* ``recent``: the most recent earlier end of the longest repeated suffix;
* ``freq``: the frequency path over its 16 most recent ends (half-life 2048);
* ``skip``: when the last token is new, the most recent end of the context
  before it, copying past one token (a substitution); else ``recent``;
* ``hamW``: of the 16 most recent ends, the one whose W tokens before the
  match agree most, position by position, with the row's (ties: recent);
* ``bagW``: of the 16 most recent ends, the one whose 2W tokens before it
  share the most distinct tokens with the row's last W;
* ``nearW``: of the 16 most recent ends, the one nearest (within W) to where
  the row's last accepted draft copied from, moved on by the tokens since;
* ``best16``, ``bestall``, ``bestone``: the end that copies the truth
  longest, of the 16 most recent ends of the longest repeated suffix, of all
  of them, or of all earlier ends of the last token: bounds for a drafter
  that would choose among those ends without error.

``a+b+...`` takes, at every step, the draft of whichever rule is accepted
longest (knowing the truth: a bound for choosing among them).  ``--half``
takes alternate modules as ``workload_rows.plain_continuations`` does.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from workload_rows import plain_continuations  # noqa: E402

N = 12  # longest n-gram kept
R = 16  # ends the frequency path and the choosing rules look at


class Ngrams:
    """Earlier ends of every n-gram (n <= N) of a history, in order."""

    def __init__(self, h: list[int], upto: int) -> None:
        self.h = h
        self.ends: list[dict[tuple[int, ...], list[int]]] = [{} for _ in range(N + 1)]
        self.n = 0
        while self.n < upto:
            self.add()

    def add(self) -> None:
        e, h = self.n, self.h
        for n in range(1, min(N, e + 1) + 1):
            self.ends[n].setdefault(tuple(h[e - n + 1 : e + 1]), []).append(e)
        self.n += 1

    def longest(self, ctx: list[int], limit: int) -> tuple[int, list[int]]:
        """(n, ends <= limit) of the longest suffix of ctx that ends there."""
        best: tuple[int, list[int]] = (0, [])
        for n in range(1, min(N, len(ctx)) + 1):
            found = self.ends[n].get(tuple(ctx[-n:]))
            if not found or found[0] > limit:
                break
            best = (n, [e for e in found if e <= limit])
        return best


def accepted(draft: list[int], truth: list[int]) -> int:
    a = 0
    for x, y in zip(draft, truth):
        if x != y:
            break
        a += 1
    return a


def propose(rule: str, ix: Ngrams, h: list[int], p: int, k: int, state: dict) -> list[int]:
    """Rule `rule`'s draft after h[:p]; state["end"] is the end it copied from."""
    limit = p - 2  # an end with a next token inside the history
    L, ends = ix.longest(h[max(0, p - N) : p], limit)
    recent = ends[::-1][:R]

    def copy(e: int) -> list[int]:
        state["end"] = e
        return h[e + 1 : min(e + 1 + k, p)]

    if rule == "lookup":
        for n in (3, 2, 1):
            if n <= L:
                return copy([e for e in ix.ends[n][tuple(h[p - n : p])] if e <= limit][-1])
        return []
    if not ends:
        if rule == "skip" and p >= 3:
            L2, ends2 = ix.longest(h[max(0, p - 1 - N) : p - 1], limit - 1)
            if L2:
                return copy(ends2[-1] + 1)
        return []
    if rule in ("recent", "skip"):
        return copy(ends[-1])
    if rule == "freq":
        alive = [(e, 2.0 ** (-(p - 1 - e) / 2048.0)) for e in recent]
        out: list[int] = []
        for j in range(1, k + 1):
            votes: dict[int, list[float]] = {}
            for e, w in alive:
                if e + j <= p - 1:
                    v = votes.setdefault(h[e + j], [0.0, e])
                    v[0] += w
                    v[1] = max(v[1], e)
            if not votes:
                break
            t = max(votes.items(), key=lambda kv: (kv[1][0], kv[1][1]))[0]
            out.append(t)
            alive = [(e, w) for e, w in alive if e + j <= p - 1 and h[e + j] == t]
        return out
    if rule.startswith("ham"):
        W = int(rule[3:])
        return copy(max(recent, key=lambda e: (sum(h[e - i] == h[p - 1 - i] for i in range(L, min(W, e + 1))), e)))
    if rule.startswith("bag"):
        W = int(rule[3:])
        mine = set(h[p - W : p])
        return copy(max(recent, key=lambda e: (len(mine.intersection(h[max(0, e - 2 * W) : e + 1])), e)))
    if rule.startswith("near"):
        W = int(rule[4:])
        if "source" in state:
            want = state["source"] + (p - state["at"])
            close = [e for e in recent if abs(e - want) <= W]
            if close:
                return copy(min(close, key=lambda e: (abs(e - want), -e)))
        return copy(recent[0])
    if rule.startswith("best"):
        pool = {"best16": recent, "bestall": ends,
                "bestone": [e for e in ix.ends[1].get((h[p - 1],), []) if e <= limit]}[rule]
        truth = h[p : p + k]
        return copy(max(pool, key=lambda e: accepted(h[e + 1 : min(e + 1 + k, p)], truth)))
    raise SystemExit(f"unknown rule {rule!r}")


def replay(rules: list[str], rows, prompts, k: int) -> float:
    steps = made = 0
    for row, prompt in zip(rows, prompts):
        h = [int(x) for x in row]
        ix = Ngrams(h, prompt - 1)
        states: dict[str, dict] = {r: {} for r in rules}
        p = prompt
        while p < len(h):
            truth = h[p : p + k]
            got = []
            for r in rules:
                states[r].pop("end", None)
                got.append(accepted(propose(r, ix, h, p, k, states[r]), truth))
            a = min(max(got), len(h) - p - 1)
            for r, g in zip(rules, got):  # where each rule's accepted tokens came from
                if g > 0 and "end" in states[r]:
                    states[r]["source"], states[r]["at"] = states[r]["end"] + g, p + g
            p += a + 1
            while ix.n < p - 1:
                ix.add()
            steps += 1
            made += a + 1
    return made / steps


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("rules", nargs="+", help="rules, or a+b+... for the better of several at every step")
    ap.add_argument("--half", choices=("first", "second"), default="first")
    ap.add_argument("-k", type=int, default=8)
    args = ap.parse_args(argv)
    rows, prompts = plain_continuations(half=args.half)
    for spec in args.rules:
        print(f"{spec:<32}{replay(spec.split('+'), rows, prompts, args.k):>8.3f} tokens per step", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
