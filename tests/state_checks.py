"""Checks on the arrays of a candidate state: what a row holds once pending
updates are handed down, copies for "nothing changed" checks, and a way to
plant a broken hash slot.  The expected contents come from the brute-force
references in ``reference``."""

from __future__ import annotations

import numpy as np

from reference import reference_payload
from tarn_step.state import candidate_state_layout

# Every array of a candidate state, in adoption order: the module's own layout.
ARRAY_NAMES = [a.name for a in candidate_state_layout()]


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
    meets it as a duplicate, half-way through an append.  A slot in use away
    from that sequence is emptied, so the table still holds one slot per
    transition of the row and no counter shows the break."""
    H = state.hash_state.shape[1]
    h = home_slot(state_index, token, H)
    run = set()
    while state.hash_state[row, h] != -1:
        run.add(h)
        h = (h + 1) & (H - 1)
    state.hash_state[row, h] = state_index
    state.hash_token[row, h] = token
    state.hash_edge[row, h] = -1
    elsewhere = [j for j in np.flatnonzero(state.hash_state[row] != -1).tolist() if j not in run and j != h]
    assert elsewhere, "the row holds no slot away from the pair's probe sequence"
    state.hash_state[row, elsewhere[0]] = -1
