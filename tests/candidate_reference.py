"""Plain references for the candidate backend.

The candidates of a position are found by definition: match[e] is the length of
the common suffix of the prefixes ending at e and at the current position, so
a suffix of length l ended earlier exactly at the positions e with
match[e] >= l.  Only the state numbers come from an automaton: a textbook
suffix automaton with dict transitions, numbering states as they are created
(the new state, then its clone)."""

from __future__ import annotations

import numpy as np

ARRAY_NAMES = [
    "history", "head", "edge_token", "edge_target", "edge_next", "hash_state", "hash_token", "hash_edge",
    "suffix_link", "length", "lct_left", "lct_right", "lct_parent", "occurrences", "occurrence_size",
    "frequency", "lazy_prefix", "lazy_size", "lazy_delta", "lct_stack", "last", "size", "edge_count",
]


class ReferenceAutomaton:
    def __init__(self):
        self.length = [0]
        self.link = [-1]
        self.next = [{}]
        self.last = 0

    def extend(self, token):
        token = int(token)
        cur = len(self.length)
        self.length.append(self.length[self.last] + 1)
        self.link.append(-1)
        self.next.append({})
        p = self.last
        while p != -1 and token not in self.next[p]:
            self.next[p][token] = cur
            p = self.link[p]
        if p == -1:
            self.link[cur] = 0
        else:
            q = self.next[p][token]
            if self.length[p] + 1 == self.length[q]:
                self.link[cur] = q
            else:
                clone = len(self.length)
                self.length.append(self.length[p] + 1)
                self.link.append(self.link[q])
                self.next.append(dict(self.next[q]))
                while p != -1 and self.next[p].get(token) == q:
                    self.next[p][token] = clone
                    p = self.link[p]
                self.link[q] = clone
                self.link[cur] = clone
        self.last = cur
        return cur


def reference_candidates(tokens, K, R):
    """For every position, the list of candidates (source, length, state,
    frequency) of the token appended there."""
    h = np.asarray(tokens, dtype=np.int64)
    sam = ReferenceAutomaton()
    match = np.zeros(0, dtype=np.int64)
    answers = []
    for pos in range(len(h)):
        carried = np.concatenate(([0], match[: pos - 1])) if pos > 0 else match
        match = np.where(h[:pos] == h[pos], carried + 1, 0)
        d = sam.extend(h[pos])
        found, seen, contributing = [], set(), 0
        while d != -1 and contributing < K:
            l = sam.length[d]
            if l > 0:
                ends = np.flatnonzero(match >= l)[::-1]  # earlier ends, most recent first
                if len(ends):
                    contributing += 1
                    for u in ends[:R]:
                        if int(u) not in seen:
                            seen.add(int(u))
                            found.append((int(u), l, d, len(ends)))
            d = sam.link[d]
        answers.append(found)
    return answers


def answer_arrays(answers, K, R):
    """The answers laid out as the backend writes them: source, length, state,
    frequency [len, K*R] and count [len]."""
    m = len(answers)
    source = np.full((m, K * R), -1, dtype=np.int64)
    length = np.zeros((m, K * R), dtype=np.int64)
    state = np.full((m, K * R), -1, dtype=np.int64)
    frequency = np.zeros((m, K * R), dtype=np.int64)
    count = np.zeros(m, dtype=np.int32)
    for j, found in enumerate(answers):
        count[j] = len(found)
        for k, (u, l, d, f) in enumerate(found):
            source[j, k], length[j, k], state[j, k], frequency[j, k] = u, l, d, f
    return source, length, state, frequency, count


def reference_rows(blocks, K, R):
    """reference answer arrays of several rows, stacked: [n, len, K*R] and [n, len]."""
    per_row = [answer_arrays(reference_candidates(b, K, R), K, R) for b in blocks]
    return tuple(np.stack([r[k] for r in per_row]) for k in range(5))


def reference_payload(tokens, R):
    """Per state of the final automaton: (its R most recent end positions,
    most recent first, and its number of end positions)."""
    sam = ReferenceAutomaton()
    prefix_state = [sam.extend(t) for t in tokens]
    ends = {s: [] for s in range(len(sam.length))}
    for e in range(len(tokens) - 1, -1, -1):
        s = prefix_state[e]
        while s != -1:
            ends[s].append(e)
            s = sam.link[s]
    return sam, {s: (v[:R], len(v)) for s, v in ends.items()}


def settled_payload(state, row):
    """Per state in use: its occurrence list and frequency once every pending
    update of the splay trees has been handed down (the stored arrays hold
    them only partly applied)."""
    n = int(state.size[row])
    R = state.occurrences.shape[2]
    left, right, parent = state.lct_left[row], state.lct_right[row], state.lct_parent[row]
    occ, occ_size, freq = state.occurrences[row], state.occurrence_size[row], state.frequency[row]
    lazy, lazy_size, lazy_delta = state.lazy_prefix[row], state.lazy_size[row], state.lazy_delta[row]

    def is_splay_root(x):
        p = parent[x]
        return p == -1 or (left[p] != x and right[p] != x)

    out = {}
    stack = [(x, [], 0) for x in range(n) if is_splay_root(x)]
    while stack:
        x, owed, owed_delta = stack.pop()
        own = [int(v) for v in occ[x, : occ_size[x]]]
        out[x] = ((owed + own)[:R], int(freq[x]) + owed_delta)
        pending = (owed + [int(v) for v in lazy[x, : lazy_size[x]]])[:R]
        delta = owed_delta + int(lazy_delta[x])
        for c in (left[x], right[x]):
            if c != -1:
                stack.append((int(c), pending, delta))
    return out


def transitions_of_row(state, row):
    """The set of (source state, token, target) of a row's automaton, read from
    the per-state lists."""
    out = set()
    for s in range(int(state.size[row])):
        e = int(state.head[row, s])
        while e != -1:
            out.add((s, int(state.edge_token[row, e]), int(state.edge_target[row, e])))
            e = int(state.edge_next[row, e])
    return out


def assert_row_holds(state, row, tokens):
    """The row's automaton, occurrence lists and frequencies are exactly those
    of the token sequence `tokens`."""
    tokens = [int(t) for t in tokens]
    sam, payload = reference_payload(tokens, state.occurrences.shape[2])
    n = len(sam.length)
    assert int(state.size[row]) == n
    assert int(state.last[row]) == sam.last
    assert list(state.history[row, : len(tokens)]) == tokens
    assert list(state.length[row, :n]) == sam.length
    assert list(state.suffix_link[row, :n]) == sam.link
    want = {(s, t, d) for s in range(n) for t, d in sam.next[s].items()}
    assert transitions_of_row(state, row) == want
    assert int(state.edge_count[row]) == len(want)
    assert int((state.hash_state[row] != -1).sum()) == len(want)
    assert settled_payload(state, row) == payload


def home_slot(state_index, token, H):
    """The transition table's home slot of (state, token)."""
    mask = (1 << 64) - 1
    x = ((state_index & mask) + 0x9E3779B97F4A7C15) & mask
    x ^= token & mask
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & mask
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & mask
    x ^= x >> 31
    return x & (H - 1)


def plant_broken_slot(state, row, state_index, token):
    """Puts a slot that claims (state, token) but holds no transition into the
    pair's probe sequence.  Lookups treat it as absent; inserting the pair then
    meets it as a duplicate, half-way through an append."""
    H = state.hash_state.shape[1]
    h = home_slot(state_index, token, H)
    while state.hash_state[row, h] != -1:
        h = (h + 1) & (H - 1)
    state.hash_state[row, h] = state_index
    state.hash_token[row, h] = token
    state.hash_edge[row, h] = -1


def snapshot(state):
    """Copies of every array of a state, for checking that nothing changed."""
    arrays = {name: getattr(state, name).copy() for name in ARRAY_NAMES}
    if hasattr(state, "positions"):
        arrays["positions"] = state.positions.copy()
    return arrays


def assert_unchanged(state, before):
    for name, value in before.items():
        np.testing.assert_array_equal(getattr(state, name), value, err_msg=name)
