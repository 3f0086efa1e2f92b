"""A short, slow reference of the drafting policy, over plain lists.

Sources are found by brute force: the longest suffix of a row's history that
also ends earlier, and its R most recent earlier ends.  The policy follows
the definitions written for the native engine: a sticky source that drafts
while it is an occurrence of the longest match (momentum) or, for short
matches, while the tokens before it agree with the row's last tokens;
otherwise a recency-weighted frequency path over the ends; trees expand the
ends and the sticky source best first within a node budget, each node scored
by its members' weight discounted by depth.  Every drafted token carries its
odds: the chance of each token given its parent, chained down its path, where
a token's chance is the rate at which tokens of its kind were accepted in the
row so far (float32 counters, as the engine keeps them)."""

from __future__ import annotations

import numpy as np

from tarn_step.drafting.drafter import policy_defaults

DEFAULTS = policy_defaults()  # the engine's


def sources(h: list[int], R: int) -> tuple[int, list[int], int]:
    """(length of the longest repeated suffix, its R most recent earlier ends,
    how many earlier ends it has)."""
    p = len(h)

    def common(e: int) -> int:
        m = 0
        while m <= e and h[e - m] == h[p - 1 - m]:
            m += 1
        return m

    lengths = [common(e) for e in range(p - 1)]
    L = max(lengths, default=0)
    if L == 0:
        return 0, [], 0
    ends = [e for e in range(p - 2, -1, -1) if lengths[e] >= L]
    return L, ends[:R], len(ends)


def weight(p: int, e: int, half_life: float) -> float:
    return 2.0 ** (-(p - 1 - e) / half_life) if half_life > 0 else 1.0


MEMORY = np.float32(1.0 - 1.0 / 512.0)
PRIOR_TRIALS = 2.0


STICKY_KINDS = 15
BASE_KINDS = STICKY_KINDS + 48
KINDS = 2 * BASE_KINDS  # each kind after a draft whose first token was rejected (or none), or accepted


def sticky_kind(L: int, depth: int) -> int:
    return 3 * (0 if L < 1 else 1 if L < 2 else 2 if L < 8 else 3 if L < 32 else 4) + (
        0 if depth < 2 else 1 if depth < 4 else 2)


def vote_kind(share: float, support: int, context: int) -> int:
    s = 0 if share < 0.25 else 1 if share < 0.5 else 2 if share < 0.75 else 3
    n = 0 if support < 2 else 1 if support < 4 else 2
    c = 0 if context < 2 else 1 if context < 4 else 2 if context < 8 else 3
    return STICKY_KINDS + 12 * s + 4 * n + c


def prior(kind: int) -> float:
    kind %= BASE_KINDS
    if kind < STICKY_KINDS:
        return [0.3, 0.5, 0.7, 0.85, 0.92][kind // 3]
    v = kind - STICKY_KINDS
    return [0.15, 0.4, 0.6, 0.85][v // 12] * [0.5, 0.7, 0.85, 0.95][v % 4]


class Row:
    def __init__(self) -> None:
        self.h: list[int] = []
        self.busy = False
        self.sticky = -1
        self.root = -1
        self.nodes: list[tuple[int, int, int]] = []  # (token, parent, position)
        self.kinds: list[int] = []  # the odds' kind of each node
        self.hot = False  # the last draft's first token was accepted
        self.odds: list[float] = []
        self.hits = [np.float32(0.0)] * KINDS
        self.trials = [np.float32(0.0)] * KINDS

    def after(self, kind: int) -> int:
        return kind + BASE_KINDS if self.hot else kind

    def chance(self, kind: int) -> float:
        return (float(self.hits[kind]) + PRIOR_TRIALS * prior(kind)) / (float(self.trials[kind]) + PRIOR_TRIALS)

    def record(self, kind: int, won: bool) -> None:
        self.hits[kind] = np.float32(self.hits[kind] * MEMORY + np.float32(1.0 if won else 0.0))
        self.trials[kind] = np.float32(self.trials[kind] * MEMORY + np.float32(1.0))


class PolicyReference:
    """The reference drafter: ``batch`` rows, ``R`` recent ends per match."""

    def __init__(self, batch: int, R: int = 16, **params: float) -> None:
        self.R = R
        self.p = dict(DEFAULTS, **params)
        self.rows = [Row() for _ in range(batch)]

    def start(self, r: int, prompt: list[int]) -> None:
        self.rows[r] = Row()
        self.rows[r].h = list(prompt)
        self.rows[r].busy = True

    def free(self, r: int) -> None:
        self.rows[r] = Row()

    def _sticky_drafts(self, row: Row, L: int, ends: list[int]) -> bool:
        s, h, p = row.sticky, row.h, len(row.h)
        if not 0 <= s <= p - 2:
            return False
        if not ends:  # nothing else to draft from
            return True
        if L < self.p["sticky_match"]:
            w = min(self.p["agreement_window"], s + 1)
            if sum(h[s - w + 1 + i] == h[p - w + i] for i in range(w)) >= self.p["agreement_min"]:
                return True
        m = min(L, s + 1)
        return L > 0 and h[s - m + 1 : s + 1] == h[p - m : p]

    def draft(self, k: int, min_odds: float = 0.0) -> list[list[int]]:
        return [self._draft_row(row, k, min_odds) for row in self.rows]

    def odds(self) -> list[list[float]]:
        """The odds of the last draft's tokens or nodes, per row."""
        return [list(row.odds) for row in self.rows]

    def _draft_row(self, row: Row, k: int, min_odds: float = 0.0) -> list[int]:
        row.nodes, row.root, row.kinds, row.odds = [], -1, [], []
        h, p = row.h, len(row.h)
        if not row.busy or p < 2:
            return []
        L, ends, _ = sources(h, self.R)
        path: list[tuple[int, int]] = []  # (token, position)
        odds = 1.0
        if self._sticky_drafts(row, L, ends):
            s = row.sticky
            for j in range(s + 1, s + 1 + min(k, p - 1 - s)):
                kind = row.after(sticky_kind(L, j - s))
                odds *= row.chance(kind)
                if odds < min_odds:
                    break
                path.append((h[j], j))
                row.kinds.append(kind)
                row.odds.append(odds)
        elif ends:
            alive = [(e, weight(p, e, self.p["half_life"])) for e in ends]
            total = sum(w for _, w in alive)
            for j in range(1, k + 1):
                votes: dict[int, list] = {}
                for e, w in alive:
                    if e + j <= p - 1:
                        v = votes.setdefault(h[e + j], [0.0, e, 0])
                        v[0] += w
                        v[1] = max(v[1], e)
                        v[2] += 1
                if not votes:
                    break
                t, (w, latest, support) = max(votes.items(), key=lambda kv: (kv[1][0], kv[1][1]))
                if self.p["min_probability"] > 0 and w < self.p["min_probability"] * total:
                    break
                consistent = 0.0
                for v in votes.values():
                    consistent += v[0]
                kind = row.after(vote_kind(w / consistent, support, L + j - 1))
                odds *= row.chance(kind)
                if odds < min_odds:
                    break
                row.kinds.append(kind)
                row.odds.append(odds)
                path.append((t, latest + j))
                alive = [(e, x) for e, x in alive if e + j <= p - 1 and h[e + j] == t]
        row.nodes = [(t, i - 1, pos) for i, (t, pos) in enumerate(path)]
        row.root = path[0][1] - 1 if path else -1
        return [t for t, _ in path]

    def draft_tree(self, k: int, budget: int, min_odds: float = 0.0) -> list[tuple[list[int], list[int]]]:
        return [self._tree_row(row, k, budget, min_odds) for row in self.rows]

    def _tree_row(self, row: Row, k: int, budget: int, min_odds: float = 0.0) -> tuple[list[int], list[int]]:
        row.nodes, row.root, row.kinds, row.odds = [], -1, [], []
        h, p = row.h, len(row.h)
        if not row.busy or p < 2:
            return [], []
        L, ends, _ = sources(h, self.R)
        members = [(e, weight(p, e, self.p["tree_half_life"])) for e in ends]
        total = sum(w for _, w in members)
        drafts = self._sticky_drafts(row, L, ends)
        sticky_member = -1
        if drafts or (self.p["sticky_branch_weight"] > 0 and 0 <= row.sticky <= p - 2):
            if drafts:
                sticky_member = len(members)
            w = (self.p["sticky_weight"] if drafts else self.p["sticky_branch_weight"]) * total if ends else 1.0
            members.append((row.sticky, w))
            total += w
        frontier: list[dict] = []

        def expand(parent: int, d: int, chosen: list[int]) -> None:
            groups: dict[int, dict] = {}
            going_on = 0.0
            for i in chosen:
                e, w = members[i]
                if e + d + 1 <= p - 1:
                    going_on += w
                    g = groups.setdefault(h[e + d + 1], dict(parent=parent, depth=d + 1, token=h[e + d + 1],
                                                             weight=0.0, latest=e, members=[]))
                    g["weight"] += w
                    g["latest"] = max(g["latest"], e)
                    g["members"].append(i)
            for g in groups.values():
                g["score"] = g["weight"] * self.p["tree_depth_decay"] ** d
                g["base"] = going_on
            frontier.extend(groups.values())

        expand(-1, 0, list(range(len(members))))
        while len(row.nodes) < budget and frontier:
            best = max(frontier, key=lambda c: (c["score"], c["latest"]))
            if self.p["min_probability"] > 0 and best["weight"] < self.p["min_probability"] * total:
                break
            frontier.remove(best)
            if sticky_member in best["members"]:
                kind = row.after(sticky_kind(L, best["depth"]))
            else:
                kind = row.after(vote_kind(best["weight"] / best["base"], len(best["members"]), L + best["depth"] - 1))
            odds = (1.0 if best["parent"] < 0 else row.odds[best["parent"]]) * row.chance(kind)
            if odds < min_odds:
                continue
            row.kinds.append(kind)
            row.odds.append(odds)
            row.nodes.append((best["token"], best["parent"], best["latest"] + best["depth"]))
            if best["depth"] < k:
                expand(len(row.nodes) - 1, best["depth"], best["members"])
        row.root = row.nodes[0][2] - 1 if row.nodes else -1
        return [t for t, _, _ in row.nodes], [par for _, par, _ in row.nodes]

    def accept(self, pieces: list[list[int]]) -> None:
        for row, t in zip(self.rows, pieces):
            if t:
                self._accept_row(row, list(t))

    def _accept_row(self, row: Row, t: list[int]) -> None:
        row.hot = any(par < 0 and x == t[0] for x, par, _ in row.nodes)
        node = -1  # the odds learn from the draft's tokens the verifier reached
        for tok in t:
            nxt_node = -1
            for i, (x, par, _) in enumerate(row.nodes):
                if par == node:
                    row.record(row.kinds[i], x == tok)
                    if x == tok:
                        nxt_node = i
            if nxt_node < 0:
                break
            node = nxt_node
        before = len(row.h)
        row.h += t
        h, last, tv = row.h, before - 1, t[-1]
        nxt = -1
        if row.root < 0:
            nxt = row.sticky + 1 if row.sticky >= 0 else -1
        else:
            q, node, lost = row.root, -1, False
            for tok in t[:-1]:
                child = next((i for i, (x, par, _) in enumerate(row.nodes)
                              if node != -2 and par == node and x == tok), None)
                if child is not None:
                    node, q = child, row.nodes[child][2]
                elif q + 1 <= last and h[q + 1] == tok:
                    node, q = -2, q + 1
                else:
                    lost = True
                    break
            if not lost and q + 1 <= last:
                nxt = q + 1
                if h[q + 1] != tv:
                    for j in range(1, self.p["deletion_skip"] + 1):
                        if q + 1 + j > last:
                            break
                        if h[q + 1 + j] == tv:
                            nxt = q + 1 + j
                            break
        row.sticky = nxt
        row.nodes, row.root, row.kinds, row.odds = [], -1, [], []
