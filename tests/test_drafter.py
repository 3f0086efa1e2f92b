"""The drafter against a short reference of its policy: drafts and trees
along a greedy verification loop, random ragged start/accept/free/draft
sequences, errors that leave the batch unchanged, memory exhaustion, and
threads."""

import os
import re
import subprocess
import sys
import threading
import textwrap

import numpy as np
import pytest

from draft_policy import PolicyReference, sources
from tarn_step.drafting.drafter import Drafter
from tarn_step.drafting.lookup import LookupDrafter
from reference import lookup_source, random_streams

KINDS = [("exact", 1, {}), ("candidate", 16, {}), ("candidate", 3, {"occurrences_r": 3}), ("compact", 16, {}),
         ("compact", 3, {"occurrences_r": 3})]
KIND_IDS = ["exact", "candidate-16", "candidate-3", "compact-16", "compact-3"]
POLICIES = [{}, {"half_life": 0.0, "min_probability": 0.3}, {"half_life": 8.0, "tree_half_life": 32.0},
            {"sticky_match": 4, "agreement_window": 6, "agreement_min": 4, "deletion_skip": 1, "sticky_weight": 0.25,
             "sticky_branch_weight": 0.0},
            {"tree_half_life": 0.0, "sticky_weight": 1.0, "sticky_branch_weight": 0.1, "tree_depth_decay": 1.0},
            {"tree_depth_decay": 0.25, "min_probability": 0.1}]
POLICY_IDS = ["defaults", "no-recency-cut", "short-half-lives", "other-sticky", "no-depth-discount", "steep-discount"]


def copy_heavy(rng, count, length):
    """Streams that copy stretches of themselves with substitutions,
    deletions and insertions, as edits of a text do."""
    out = []
    for _ in range(count):
        s = list(rng.integers(0, 20, size=12))
        while len(s) < length:
            start = int(rng.integers(0, len(s) - 1))
            for x in s[start : start + int(rng.integers(3, 25))]:
                u = rng.random()
                if u < 0.05:
                    continue  # deleted
                if u < 0.1:
                    s.append(int(rng.integers(0, 40)))  # inserted before
                s.append(int(rng.integers(0, 40)) if 0.1 <= u < 0.15 else x)
        out.append(np.array(s[:length], dtype=np.int64))
    return out


def stream_set(seed, count, length):
    """Random, adversarial and copy-heavy streams of drafter tokens: negative
    values become their complement (the extremes stay extreme)."""
    rng = np.random.default_rng(seed)
    made = [s for _, s in random_streams(rng, count, length)] + copy_heavy(rng, 4, length)
    return [np.where(s < 0, ~s, s) for s in made]


def verify(truth, end, tokens, parents=None):
    """Tokens accepted by greedy verification, then the verifier's own: along
    the chain, or along the tree's path that follows the truth longest."""
    accepted, node = [], -1
    while end + len(accepted) < len(truth) - 1:
        want = int(truth[end + len(accepted)])
        if parents is None:
            j = len(accepted)
            ok = j < len(tokens) and tokens[j] == want
        else:
            j = next((i for i in range(len(tokens)) if parents[i] == node and tokens[i] == want), None)
            ok = j is not None
        if not ok:
            break
        accepted.append(want)
        node = j
    return accepted + [int(truth[end + len(accepted)])]


@pytest.mark.parametrize("policy", POLICIES, ids=POLICY_IDS)
@pytest.mark.parametrize(("kind", "R", "options"), KINDS, ids=KIND_IDS)
def test_drafts_follow_the_reference_along_verification(kind, R, options, policy):
    """Random, adversarial (runs, periodic, extreme values) and copy-heavy
    streams, verified greedily; chains and trees alternate, with and without
    a cut on the odds, and after every call the drafter's proposals and their
    odds equal the reference's."""
    data = stream_set(17, 9, 160)
    n = len(data)
    d = Drafter(n, 200, kind, **options, **policy)
    ref = PolicyReference(n, R, **policy)
    ends = [int(x) for x in np.random.default_rng(1).integers(1, 20, size=n)]
    for r in range(n):
        d.start(r, data[r][: ends[r]])
        ref.start(r, data[r][: ends[r]].tolist())
    step = 0
    while any(e < 160 for e in ends):
        k = 1 + step % 7
        min_odds = (0.0, 0.0, 0.3, 0.6)[(step // 3) % 4]
        if step % 3 == 2:
            nodes = 1 + step % 11
            tokens, parents, sizes, odds = d.draft_tree(k, nodes, min_odds=min_odds, odds=True)
            want = ref.draft_tree(k, nodes, min_odds)
            got = [(tokens[r, : sizes[r]].tolist(), parents[r, : sizes[r]].tolist()) for r in range(n)]
            assert got == want, step
            assert tokens.shape == parents.shape == odds.shape and tokens.shape[1] <= nodes
            assert (tokens[np.arange(tokens.shape[1]) >= sizes[:, None]] == -1).all()
            lengths = sizes
            pieces = [verify(data[r], ends[r], *want[r]) if ends[r] < 160 else [] for r in range(n)]
        else:
            tokens, lengths, odds = d.draft(k, min_odds=min_odds, odds=True)
            want = ref.draft(k, min_odds)
            assert [tokens[r, : lengths[r]].tolist() for r in range(n)] == want, step
            assert tokens.shape == odds.shape == (n, k)  # k is within max_length
            assert (tokens[np.arange(k) >= lengths[:, None]] == -1).all()
            pieces = [verify(data[r], ends[r], want[r]) if ends[r] < 160 else [] for r in range(n)]
        for r, expected in enumerate(ref.odds()):
            np.testing.assert_allclose(odds[r, : lengths[r]], expected, rtol=1e-12, err_msg=f"step {step}")
            assert (odds[r, lengths[r] :] == 0).all() and (np.asarray(expected) >= min_odds).all()
        d.accept(pieces)
        ref.accept(pieces)
        ends = [e + len(p) for e, p in zip(ends, pieces)]
        np.testing.assert_array_equal(d.native.sticky_sources, [row.sticky for row in ref.rows])
        step += 1
    assert [d.history(r).tolist() for r in range(n)] == [s.tolist() for s in data[:n]]


@pytest.mark.parametrize(("kind", "R", "options"), KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_ragged_sequences_follow_the_reference(kind, R, options, seed):
    """Starts (empty prompts included), ragged accepts of arbitrary tokens in
    both argument forms (zero counts included), frees, drafts and trees in
    random order."""
    rng = np.random.default_rng(seed)
    n = 5
    d = Drafter(n, 400, kind, **options)
    ref = PolicyReference(n, R)
    pool = stream_set(seed + 40, 9, 120)
    for _ in range(150):
        op = rng.integers(0, 10)
        if op == 0:
            r, s = int(rng.integers(0, n)), pool[int(rng.integers(0, len(pool)))]
            prompt = s[: int(rng.integers(0, 60))]
            d.start(r, prompt)
            ref.start(r, prompt.tolist())
        elif op == 1:
            r = int(rng.integers(0, n))
            d.free(r)
            ref.free(r)
        elif op < 6:
            pieces = []
            for r, row in enumerate(ref.rows):
                if not row.busy or len(row.h) > 300 or rng.random() < 0.3:
                    pieces.append([])
                elif rng.random() < 0.5 and row.nodes:  # the draft's first tokens, then one more
                    a = int(rng.integers(0, len(row.nodes) + 1))
                    pieces.append([t for t, _, _ in row.nodes[:a]] + [int(rng.integers(0, 5))])
                else:
                    pieces.append(rng.integers(0, 5, size=int(rng.integers(1, 6))).tolist())
            if op % 2:
                width = max(len(p) for p in pieces) + 1
                block = np.full((n, width), 99, dtype=np.int64)
                for r, p in enumerate(pieces):
                    block[r, : len(p)] = p
                d.accept(block, np.array([len(p) for p in pieces], dtype=np.uint8))
            elif op == 2:
                d.accept([p if r % 2 else np.array(p, dtype=np.int64) for r, p in enumerate(pieces)])
            else:  # int64 vectors as a decoding loop slices them, None for none, in one native call
                d.accept(tuple(np.array(p, dtype=np.int64) if p or rng.random() < 0.5 else None for p in pieces))
            ref.accept(pieces)
        elif op < 9:
            k = int(rng.integers(1, 9))
            tokens, lengths = d.draft(k)
            assert [tokens[r, : lengths[r]].tolist() for r in range(n)] == ref.draft(k)
        else:
            k, nodes = int(rng.integers(1, 6)), int(rng.integers(1, 12))
            tokens, parents, sizes = d.draft_tree(k, nodes)
            got = [(tokens[r, : sizes[r]].tolist(), parents[r, : sizes[r]].tolist()) for r in range(n)]
            assert got == ref.draft_tree(k, nodes)
        assert [d.history(r).tolist() for r in range(n)] == [row.h for row in ref.rows]
        np.testing.assert_array_equal(d.busy, [row.busy for row in ref.rows])
        np.testing.assert_array_equal(d.lengths, [len(row.h) for row in ref.rows])
        np.testing.assert_array_equal(d.native.sticky_sources, [row.sticky for row in ref.rows])
        want_sources = [sources(row.h, R) for row in ref.rows]
        np.testing.assert_array_equal(d.native.match_lengths, [L for L, _, _ in want_sources])
        np.testing.assert_array_equal(d.native.match_frequencies, [f for _, _, f in want_sources])


@pytest.mark.parametrize("caps", [{"min_match": 3}, {"match_scale": 0.5}, {"min_frequency": 2},
                                  {"frequency_scale": 1.0, "min_match": 2}])
def test_caps_bound_drafts_and_trees_by_the_longest_match(caps):
    """A capped draft is the uncapped one cut to the cap; a capped tree keeps
    the uncapped tree's nodes of depth within the cap, in order."""
    data = stream_set(23, 9, 90)
    d = Drafter(len(data), 90)
    for r, s in enumerate(data):
        d.start(r, s)
    k = 6
    chain, chain_len = d.draft(k)
    tokens, parents, sizes = d.draft_tree(k, 10)
    capped, capped_len = d.draft(k, **caps)
    ctokens, cparents, csizes = d.draft_tree(k, 10, **caps)
    for r, s in enumerate(data):
        L, _, f = sources(s.tolist(), 16)
        cap = k
        if L < caps.get("min_match", 1) or f < caps.get("min_frequency", 0):
            cap = 0
        if "match_scale" in caps:
            cap = min(cap, int(np.ceil(caps["match_scale"] * L)))
        if "frequency_scale" in caps and f > 0:
            cap = min(cap, int(np.ceil(caps["frequency_scale"] * f)))
        assert capped[r, : capped_len[r]].tolist() == chain[r, : min(cap, chain_len[r])].tolist()
        assert (capped[r, capped_len[r] :] == -1).all()
        depth, new_index, kept = {}, {}, []
        for j in range(sizes[r]):
            par = int(parents[r, j])
            depth[j] = 1 if par < 0 else depth[par] + 1
            if depth[j] <= cap:
                new_index[j] = len(kept)
                kept.append((int(tokens[r, j]), -1 if par < 0 else new_index[par]))
        assert list(zip(ctokens[r, : csizes[r]].tolist(), cparents[r, : csizes[r]].tolist())) == kept
        assert (ctokens[r, csizes[r] :] == -1).all() and (cparents[r, csizes[r] :] == -1).all()


@pytest.mark.parametrize("kind", ["exact", "candidate", "compact"])
def test_memory_follows_the_tokens_held(kind):
    """Rows reserve nothing for max_length: a drafter for long rows holding a
    few tokens is small, and it grows with the tokens, not before."""
    small = Drafter(4, 10_000_000, kind)
    empty = small.bytes_held
    assert empty < 64 * 1024
    s = stream_set(3, 1, 4096)[0]
    small.start(0, s[:256])
    at_256 = small.bytes_held - empty
    small.accept([s[256:], None, None, None])
    at_4096 = small.bytes_held - empty
    # 16 times the tokens: the first leaf's arrays are held for all its
    # slots from the start, so the held bytes grow less than the tokens.
    assert 3 * at_256 < at_4096 < 32 * at_256
    small.free(0)
    assert small.bytes_held == empty


def test_lookup_drafter_follows_its_definition():
    for s in [s for _, s in random_streams(np.random.default_rng(2), 9, 50)]:
        d = LookupDrafter(1, 50)
        d.start(0, s[:1])
        for p in range(1, 50):
            tokens, lengths = d.draft(4)
            e = lookup_source(s[:p].tolist(), p - 1)
            assert tokens[0, : lengths[0]].tolist() == ([] if e < 0 else s[e + 1 : min(e + 5, p)].tolist())
            d.accept([s[p : p + 1]])


# --------------------------------------------------------------------------
# Errors leave the batch as it was


def used_drafter(kind):
    d = Drafter(3, 8, kind)
    d.start(0, [1, 2, 1, 2])
    d.start(1, [5, 5])
    return d


def observe(d):
    return (d.lengths, d.busy, [d.history(r) for r in range(3)], d.native.sticky_sources, d.native.match_lengths,
            d.bytes_held, d.draft(3), d.draft_tree(3, 4))


ERRORS = [
    ("row out of range", lambda d: d.start(3, [1]), IndexError, "out of range"),
    ("negative row", lambda d: d.start(-1, [1]), IndexError, "out of range"),
    ("free a row out of range", lambda d: d.free(3), IndexError, "out of range"),
    ("row not an integer", lambda d: d.start(1.0, [1]), TypeError, "row must be an integer"),
    ("row a bool", lambda d: d.free(True), TypeError, "row must be an integer"),
    ("history of a wrong row", lambda d: d.history(5), IndexError, "out of range"),
    ("float prompt", lambda d: d.start(2, [1.5]), TypeError, "prompt must be integers"),
    ("string prompt", lambda d: d.start(2, "abc"), TypeError, "prompt must be integers"),
    ("two-dimensional prompt", lambda d: d.start(2, [[1, 2]]), ValueError, "one-dimensional"),
    ("prompt too long", lambda d: d.start(2, list(range(9))), ValueError, "does not fit"),
    ("negative prompt token", lambda d: d.start(2, [3, -1, 3]), ValueError, "at least 0 .the prompt's token 1 is -1"),
    ("accept a negative token", lambda d: d.accept([[1], [2, -5], None]), ValueError, "at least 0 .row 1 has -5"),
    ("accept -1 as int64 vectors", lambda d: d.accept((np.ones(1, np.int64), np.array([-1], np.int64), None)),
     ValueError, "tokens must be at least 0"),
    ("accept a negative token in a block", lambda d: d.accept(np.array([[4, -2], [0, 0], [0, 0]]),
                                                              np.array([2, 0, 0])), ValueError, "row 0 has -2"),
    ("accept too many", lambda d: d.accept([[1], [1, 2, 3, 4, 5, 6, 7], None]), ValueError, "do not fit"),
    ("accept into a free row", lambda d: d.accept([[1], None, [3]]), ValueError, "holds no request"),
    ("accept float tokens", lambda d: d.accept([[1], np.array([1.0]), None]), TypeError, "tokens of row 1"),
    ("accept a wrong row count", lambda d: d.accept([[1], [2]]), ValueError, "entries for a batch of 3"),
    ("accept an array without counts", lambda d: d.accept(np.ones((3, 1), np.int64)), TypeError, "sequence"),
    ("accept float block", lambda d: d.accept(np.ones((3, 1)), np.ones(3, np.int64)), TypeError, "integers"),
    ("accept float counts", lambda d: d.accept(np.ones((3, 1), np.int64), np.ones(3)), TypeError, "integers"),
    ("accept counts beyond the block", lambda d: d.accept(np.ones((3, 1), np.int64), np.array([2, 0, 0])),
     ValueError, "counts must be in"),
    ("accept negative counts", lambda d: d.accept(np.ones((3, 1), np.int64), np.array([1, -1, 0])),
     ValueError, "counts must be in"),
    ("accept a wrong block shape", lambda d: d.accept(np.ones((2, 1), np.int64), np.ones(2, np.int64)),
     ValueError, "row_tokens must be"),
    ("accept too many int64 vectors", lambda d: d.accept([np.ones(1, np.int64), np.ones(7, np.int64), None]),
     ValueError, "do not fit"),
    ("accept int64 vectors into a free row", lambda d: d.accept((np.ones(1, np.int64), None, np.ones(1, np.int64))),
     ValueError, "holds no request"),
    ("native accept_rows a wrong row count", lambda d: d.native.accept_rows([None, None]), ValueError, "3 entries"),
    ("native accept_rows an array", lambda d: d.native.accept_rows(np.ones((3, 1), np.int64)), TypeError,
     "list or a tuple"),
    ("accept too large unsigned", lambda d: d.accept([np.array([2**63], np.uint64), None, None]),
     ValueError, "int64"),
    ("draft k zero", lambda d: d.draft(0), ValueError, "k must be at least 1"),
    ("draft k float", lambda d: d.draft(2.0), TypeError, "k must be an integer"),
    ("tree nodes zero", lambda d: d.draft_tree(3, 0), ValueError, "nodes must be at least 1"),
    ("native accept int32 tokens", lambda d: d.native.accept(np.ones((3, 1), np.int32), np.ones(3, np.int64)),
     TypeError, "int64"),
    ("native accept a wrong batch", lambda d: d.native.accept(np.ones((2, 1), np.int64), np.ones(2, np.int64)),
     ValueError, "tokens must be"),
    ("native tree k zero", lambda d: d.native.draft_tree(0, 3), ValueError, "k must be at least 1"),
    ("min_odds above 1", lambda d: d.draft(3, min_odds=1.5), ValueError, "min_odds must be in .0, 1."),
    ("min_odds NaN", lambda d: d.draft_tree(3, 4, min_odds=float("nan")), ValueError, "min_odds must be in"),
    ("min_odds a string", lambda d: d.draft(3, min_odds="0.5"), TypeError, "min_odds must be a number"),
    ("native min_odds negative", lambda d: d.native.draft_odds(3, -0.1), ValueError, "min_odds must be in"),
    ("native tree min_odds above 1", lambda d: d.native.draft_tree_odds(3, 4, 2.0), ValueError, "min_odds must"),
]


@pytest.mark.parametrize("kind", ["exact", "candidate", "compact"])
@pytest.mark.parametrize(("name", "call", "exc", "message"), ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_leave_the_batch_unchanged(kind, name, call, exc, message):
    d = used_drafter(kind)
    before = observe(d)
    with pytest.raises(exc, match=message):
        call(d)
    after = observe(d)
    for a, b in zip(before, after):
        np.testing.assert_equal(a, b)
    # and the batch goes on as if nothing had happened
    d.accept([[1, 2], [5], None])
    assert d.history(0).tolist() == [1, 2, 1, 2, 1, 2] and d.draft(2)[0][0].tolist() == [1, 2]


def test_drafts_and_trees_take_only_what_a_row_can_hold():
    """A draft is never longer than a row's room, nor its history less one;
    the outputs have no more columns than any row's draft or tree can fill,
    so an absurd k or node count costs no more than a sensible one."""
    for kind, sources in (("exact", 1), ("candidate", 16), ("compact", 16)):
        d = Drafter(2, 32, kind)
        d.start(0, [1, 2, 3] * 10)  # 30 tokens: room for 2 of the 3 its match could give
        d.start(1, [5, 6, 5])  # its history gives 2
        tokens, lengths = d.draft(10**9)
        assert tokens.shape == (2, 32)
        assert lengths.tolist() == [2, 2] and tokens[:, :3].tolist() == [[1, 2, -1], [6, 5, -1]]
        assert (tokens[:, 2:] == -1).all()
        t, p, sizes = d.draft_tree(10**8, 3)
        assert t.shape == p.shape == (2, 3) and sizes.max() <= 3
        t, p, sizes = d.draft_tree(1, 2**24)
        assert t.shape == p.shape == (2, sources + 1)
        assert sizes.tolist() == [1, 1] and t[:, 0].tolist() == [1, 6]
        d.accept([[1, 2], None])  # the row is full: it drafts nothing
        assert d.draft(8)[1].tolist() == [0, 2] and d.draft_tree(8, 16)[2][0] == 0


def test_absurd_sizes_run_in_little_memory():
    """In a child process whose address space is capped at a little over what
    it holds, huge k and node counts succeed."""
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from tarn_step.drafting.drafter import Drafter
        from tarn_step._native_draft import NativeDrafter
        rows = [Drafter(4, 64, kind) for kind in ("exact", "candidate", "compact")]
        rows.append(NativeDrafter(4, "candidate"))
        for d in rows:
            d.start(0, np.array([1, 2, 3, 1, 2], np.int64))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), hard))
        for d in rows:
            d.draft_tree(10**8, 3)
            d.draft_tree(1, 2**24)
            d.draft_tree(2**20, 2**20)
            if isinstance(d, Drafter):
                d.draft(10**9)
        print("small")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                            env={"TARN_NATIVE_THREADS": "1", "PATH": ""})
    assert result.returncode == 0 and "small" in result.stdout, result.stdout + result.stderr


@pytest.mark.parametrize("max_length", [2**30 - 3, 2**31, 2**63 - 1])
def test_a_max_length_beyond_what_rows_hold_is_refused(max_length):
    from tarn_step._native_draft import NativeDrafter

    with pytest.raises(ValueError, match="^max_length must be at most 1073741820, the most a row can hold$"):
        Drafter(1, max_length)
    with pytest.raises(ValueError, match="^max_length must be at most 1073741820"):
        NativeDrafter(1, "exact", max_length=max_length)
    assert Drafter(1, 2**30 - 4).max_length == 2**30 - 4
    assert NativeDrafter(1, "exact").max_length == 2**30 - 4  # no limit: what a row can hold


class Int64Subclass(np.ndarray):
    pass


# Entries that are not plain int64 vectors, and what one accept makes of
# them: the tokens appended, or the error raised with every row unchanged.
UNPLAIN_ENTRIES = [
    ("list", lambda: [1, 2], [1, 2]),
    ("int32", lambda: np.array([1, 2], np.int32), [1, 2]),
    ("uint8", lambda: np.array([1, 255], np.uint8), [1, 255]),
    ("strided", lambda: np.arange(4, dtype=np.int64)[::2], [0, 2]),
    ("big-endian", lambda: np.array([1, 2], ">i8"), [1, 2]),
    ("subclass", lambda: np.array([1, 2], np.int64).view(Int64Subclass), [1, 2]),
    ("unaligned", lambda: np.frombuffer(bytes(range(17)), np.int64, count=2, offset=1),
     np.frombuffer(bytes(range(17)), np.int64, count=2, offset=1).tolist()),
    ("empty list", lambda: [], []),
    ("two-dimensional", lambda: np.ones((1, 2), np.int64), (ValueError, "tokens of row 1 must be one-dimensional")),
    ("floats", lambda: [1.0, 2.0], (TypeError, "tokens of row 1 must be integers, not float64")),
    ("bools", lambda: np.array([True]), (TypeError, "tokens of row 1 must be integers, not bool")),
    ("strings", lambda: "ab", (TypeError, "tokens of row 1 must be integers")),
    ("beyond int64", lambda: np.array([2**63], np.uint64), (ValueError, "tokens of row 1 must fit in int64")),
]


@pytest.mark.parametrize("kind", ["candidate", "compact"])
@pytest.mark.parametrize("call", ["Drafter.accept", "native accept_rows"])
@pytest.mark.parametrize(("name", "entry", "appended"), UNPLAIN_ENTRIES, ids=[e[0] for e in UNPLAIN_ENTRIES])
def test_accept_converts_integer_vectors_in_one_call(kind, call, name, entry, appended):
    """Plain int64 vectors beside entries that need converting go to the rows
    in one native call; an entry that cannot be converted is refused before
    any row changes."""
    d = used_drafter(kind)
    accept = d.accept if call == "Drafter.accept" else d.native.accept_rows
    entries = [np.array([1, 2], np.int64), entry(), None]
    if isinstance(appended, tuple):
        before = observe(d)
        with pytest.raises(appended[0], match=appended[1]):
            accept(entries)
        for a, b in zip(before, observe(d)):
            np.testing.assert_equal(a, b)
        return
    assert accept(entries) is None
    assert d.history(0).tolist() == [1, 2, 1, 2, 1, 2]
    assert d.history(1).tolist() == [5, 5, *appended]


def test_unknown_and_unsuited_backends():
    with pytest.raises(ValueError, match="unknown backend"):
        Drafter(1, 4, "nope")
    with pytest.raises(ValueError, match="cannot draft"):
        Drafter(1, 4, "rlbwt")
    with pytest.raises(TypeError, match="unknown policy parameters: nope"):
        Drafter(1, 4, nope=1)
    with pytest.raises(ValueError, match="occurrences_r must be in"):
        Drafter(1, 4, occurrences_r=64)
    with pytest.raises(ValueError, match="half_life must be at least 0"):
        Drafter(1, 4, half_life=-1.0)
    for decay in (0.0, 1.5, float("nan")):
        with pytest.raises(ValueError, match=r"tree_depth_decay must be in \(0, 1\]"):
            Drafter(1, 4, tree_depth_decay=decay)


def test_the_defaults_are_the_engines():
    """The package's defaults are read from the engine, and a drafter given
    them explicitly drafts as one given nothing."""
    import tarn_step._native_draft as native
    from tarn_step.drafting import drafter as module

    assert module.POLICY_DEFAULTS == module.policy_defaults()
    assert set(native.DEFAULTS) == {"occurrences_r", *module.policy_defaults()}
    data = stream_set(9, 3, 200)
    plain, explicit = Drafter(len(data), 300), Drafter(len(data), 300, **native.DEFAULTS)
    for d in (plain, explicit):
        for r, row in enumerate(data):
            d.start(r, row[:150])
    for a, b in zip(plain.draft(8) + plain.draft_tree(8, 16), explicit.draft(8) + explicit.draft_tree(8, 16)):
        np.testing.assert_array_equal(a, b)


MEMORY_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from tarn_step.drafting.drafter import Drafter

    s = np.resize(np.arange(50, dtype=np.int64), 300) ^ np.repeat(np.arange(3, dtype=np.int64), 100)
    d, fresh = Drafter(2, 10**9), Drafter(2, 10**9)
    for x in (d, fresh):
        x.start(0, s[:200]); x.start(1, s[:100])
    big = np.arange(4_000_000, dtype=np.int64) % 1000
    block = np.zeros((2, 4_000_000), np.int64); block[1] = big
    def vm_bytes():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + 256 * 2**20, hard))
    errors = 0
    for call in (lambda: d.start(0, big), lambda: d.accept(block, np.array([1, 4_000_000]))):
        try:
            call()
        except MemoryError:
            errors += 1
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert errors == 2, errors
    for x in (d, fresh):
        x.accept([s[200:210], s[100:105]])
    assert [d.history(r).tolist() for r in range(2)] == [fresh.history(r).tolist() for r in range(2)]
    for a, b in zip(d.draft(6) + d.draft_tree(4, 8), fresh.draft(6) + fresh.draft_tree(4, 8)):
        assert (a == b).all()
    print("rows usable")
""")


def test_memory_exhaustion_raises_and_leaves_rows_usable():
    """Under an address-space limit, a prompt and an accept too large for
    memory raise MemoryError; the rows then hold and draft what rows that
    never saw them do."""
    result = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True, timeout=300,
                            env={"TARN_NATIVE_THREADS": "1", "PATH": ""})
    assert result.returncode == 0 and "rows usable" in result.stdout, result.stdout + result.stderr


def run_alone(data, kind, k):
    """Drafts along greedy verification, one call per step: the proposals."""
    n = len(data)
    d = Drafter(n, 400, kind)
    ends = [40] * n
    for r in range(n):
        d.start(r, data[r][:40])
    seen = []
    while any(e < len(data[0]) for e in ends):
        tokens, lengths = d.draft(k)
        seen.append(tokens.copy())
        pieces = [verify(data[r], ends[r], tokens[r, : lengths[r]].tolist()) if ends[r] < len(data[r]) else []
                  for r in range(n)]
        d.accept(pieces)
        ends = [e + len(p) for e, p in zip(ends, pieces)]
    return seen


@pytest.mark.parametrize(("rows", "length"), [(4, 300), (80, 300), (520, 64)])
def test_two_drafters_in_parallel_equal_each_alone(rows, length):
    """Two drafters driven from two threads at once (80 rows: accepts on the
    pool; 520 rows: drafts too) propose what each proposes alone."""
    a, b = stream_set(31, rows, length), stream_set(32, rows, length)[::-1]
    want = [run_alone(a, "candidate", 6), run_alone(b, "exact", 5)]
    got: list = [None, None]
    threads = [threading.Thread(target=lambda i, s, kind, k: got.__setitem__(i, run_alone(s, kind, k)),
                                args=args) for args in ((0, a, "candidate", 6), (1, b, "exact", 5))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        assert len(g) == len(w) and all((x == y).all() for x, y in zip(g, w))


def test_one_drafter_from_two_threads_is_serialised():
    """Two threads share one drafter, each appending to its own rows and
    drafting for all: every call sees a whole batch, so each row ends up
    holding exactly its thread's tokens, and every draft is read from the
    row's history."""
    n = 6
    data = stream_set(41, n, 400)
    d = Drafter(n, 500)
    for r in range(n):
        d.start(r, data[r][:50])
    errors = []

    def work(mine):
        try:
            for end in range(50, 400, 5):
                block = np.zeros((n, 5), np.int64)
                counts = np.zeros(n, np.int64)
                for r in mine:
                    block[r] = data[r][end : end + 5]
                    counts[r] = 5
                d.accept(block, counts)
                tokens, parents, sizes = d.draft_tree(4, 6)
                for r in range(n):
                    assert all(parents[r, j] < j for j in range(sizes[r]))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(rows,)) for rows in ((0, 2, 4), (1, 3, 5))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert [d.history(r).tolist() for r in range(n)] == [s.tolist() for s in data[:n]]


def test_odds_follow_how_each_rows_drafts_fare():
    """A row that copies learns odds near 1; a row of random tokens learns
    odds near its own acceptance rate; odds fall along a path; a cut leaves
    only tokens at or above it."""
    rng = np.random.default_rng(5)
    copying = np.tile(rng.integers(0, 1000, size=50), 12)
    noise = rng.integers(0, 3, size=600)
    data = [copying, noise]
    d = Drafter(2, 700)
    for r in range(2):
        d.start(r, data[r][:60])
    ends = [60, 60]
    predicted: list[list[float]] = [[], []]
    accepted: list[list[float]] = [[], []]
    while any(e < 590 for e in ends):
        tokens, lengths, odds = d.draft(4, odds=True)
        pieces = []
        for r in range(2):
            if ends[r] >= 590:
                pieces.append(None)
                continue
            got = verify(data[r], ends[r], tokens[r, : lengths[r]].tolist())
            if lengths[r] and ends[r] > 300:  # after the row has learnt
                assert (np.diff(odds[r, : lengths[r]]) <= 0).all()
                predicted[r].append(float(odds[r, 0]))
                accepted[r].append(float(got[0] == tokens[r, 0]))
            pieces.append(got)
        d.accept(pieces)
        ends = [e + (0 if p is None else len(p)) for e, p in zip(ends, pieces)]
    assert min(predicted[0]) > 0.95 and np.mean(accepted[0]) == 1.0
    assert abs(np.mean(predicted[1]) - np.mean(accepted[1])) < 0.1
    assert 0.2 < np.mean(accepted[1]) < 0.6
    cut = float(np.median(predicted[1]))
    tokens, lengths, odds = d.draft(4, min_odds=cut, odds=True)
    assert (odds[np.arange(4) < lengths[:, None]] >= cut).all() and lengths[0] == 4


@pytest.mark.parametrize(("kind", "R", "options"), KINDS, ids=KIND_IDS)
def test_a_new_token_in_a_copy_drafts_what_follows_it_in_the_source(kind, R, options):
    """A verified token never seen before leaves the row without a repeated
    suffix; the copy it substituted into still drafts what follows there."""
    copied = [10, 11, 12, 13, 14, 15, 16, 17]
    prompt = copied + [1, 2] + copied[:3]
    d = Drafter(1, 64, kind, **options)
    ref = PolicyReference(1, R)
    d.start(0, np.array(prompt))
    ref.start(0, prompt)
    tokens, lengths = d.draft(4)
    assert tokens[0, : lengths[0]].tolist() == ref.draft(4)[0] == copied[3:7]
    piece = [copied[3], 99]  # one token accepted, then one the history never held
    d.accept([piece])
    ref.accept([piece])
    assert d.native.match_lengths[0] == 0
    tokens, lengths = d.draft(3)
    assert tokens[0, : lengths[0]].tolist() == ref.draft(3)[0] == copied[5:8]
