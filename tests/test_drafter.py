"""The drafter against brute-force drafts, ragged accepts against rows fed
alone, restarted rows against fresh ones, and every argument error."""

import numpy as np
import pytest

from tarn_step.drafter import Drafter
from tarn_step.lookup import LookupDrafter
from tarn_step.reference import lookup_source, random_streams, reference_candidates, reference_draft

BACKENDS = [("exact", {}), ("candidate", {"suffix_k": 3, "occurrences_r": 2}), ("candidate", {"suffix_k": 1, "occurrences_r": 1})]
IDS = ["exact", "candidate-3x2", "candidate-1x1"]


def kr(options):
    return (options["suffix_k"], options["occurrences_r"]) if options else (None, None)


def streams(seed, count, length):
    return [s for _, s in random_streams(np.random.default_rng(seed), count, length)]


def rows_of(drafter):
    return [drafter.history(r).tolist() for r in range(drafter.batch_size)]


@pytest.mark.parametrize("caps", [{}, {"min_match": 3}, {"match_scale": 0.5}, {"min_frequency": 2, "frequency_scale": 1.0}])
@pytest.mark.parametrize(("backend", "options"), BACKENDS, ids=IDS)
def test_drafts_equal_brute_force(backend, options, caps):
    """Random, periodic, run-heavy and extreme-valued streams, appended in
    ragged pieces; after every accept each row's draft is the brute-force one."""
    rng = np.random.default_rng(5)
    data = streams(3, 9, 90)
    n, k = len(data), 6
    d = Drafter(n, 100, backend, **options)
    fed = [int(rng.integers(1, 4)) for _ in range(n)]
    for r in range(n):
        d.start(r, data[r][: fed[r]])
    K, R = kr(options)
    while min(fed) < 90:
        tokens, lengths = d.draft(k, **caps)
        for r in range(n):
            _, want = reference_draft(data[r][: fed[r]].tolist(), k, K, R, **caps)
            assert tokens[r, : lengths[r]].tolist() == want, (r, fed[r])
            assert (tokens[r, lengths[r]:] == -1).all()
        take = [min(int(rng.integers(0, 5)), 90 - f) for f in fed]
        d.accept([data[r][fed[r] : fed[r] + take[r]] for r in range(n)])
        fed = [f + t for f, t in zip(fed, take)]
    assert rows_of(d) == [s.tolist() for s in data]


@pytest.mark.parametrize(("backend", "options"), BACKENDS, ids=IDS)
def test_ragged_accept_equals_rows_fed_alone(backend, options):
    """A batch fed different counts per row (zeros included, both argument
    forms) drafts what one-row drafters fed the same tokens draft."""
    rng = np.random.default_rng(11)
    data = streams(4, 4, 60)
    batch = Drafter(4, 64, backend, **options)
    alone = [Drafter(1, 64, backend, **options) for _ in data]
    for r, s in enumerate(data):
        batch.start(r, s[:2])
        alone[r].start(0, s[:2])
    fed = [2] * 4
    for round_ in range(20):
        take = [min(int(rng.integers(0, 4)), 60 - f) for f in fed]
        pieces = [data[r][fed[r] : fed[r] + take[r]] for r in range(4)]
        if round_ % 2:
            block = np.zeros((4, 3), dtype=np.int32)
            for r, p in enumerate(pieces):
                block[r, : p.size] = p
            batch.accept(block, np.array(take))
        else:
            batch.accept([p.tolist() if r % 2 else p for r, p in enumerate(pieces)])
        for r, p in enumerate(pieces):
            alone[r].accept([p])
        fed = [f + t for f, t in zip(fed, take)]
        got = batch.draft(5)
        tree = batch.draft_tree(4, 3)
        for r in range(4):
            one = alone[r].draft(5)
            assert got[0][r].tolist() == one[0][0].tolist() and got[1][r] == one[1][0]
            one_tree = alone[r].draft_tree(4, 3)
            assert all(a[r].tolist() == b[0].tolist() for a, b in zip(tree, one_tree))
    np.testing.assert_array_equal(batch.lengths, fed)


@pytest.mark.parametrize(("backend", "options"), BACKENDS, ids=IDS)
def test_restarted_row_equals_a_fresh_row(backend, options):
    old, new = streams(7, 2, 40)
    used = Drafter(2, 48, backend, **options)
    used.start(0, old)
    used.start(1, old[:10])
    used.free(0)
    used.start(0, new[:20])
    used.start(1, [])  # an empty prompt restarts the row on its next token
    fresh = Drafter(2, 48, backend, **options)
    fresh.start(0, new[:20])
    fresh.start(1, [])
    for d in (used, fresh):
        assert d.draft(4)[1][1] == 0
        d.accept([new[20:25], new[:3]])
    assert rows_of(used) == rows_of(fresh) == [new[:25].tolist(), new[:3].tolist()]
    for a, b in zip(used.draft(6) + used.draft_tree(3, 2), fresh.draft(6) + fresh.draft_tree(3, 2)):
        np.testing.assert_array_equal(a, b)
    # a freed row drafts nothing and refuses tokens until it is started again
    used.free(1)
    assert used.draft(4)[1][1] == 0 and not used.busy[1]


@pytest.mark.parametrize("options", [{"suffix_k": 4, "occurrences_r": 3}, {"suffix_k": 2, "occurrences_r": 4}])
def test_draft_tree_holds_the_draft_and_differing_continuations(options):
    """The tree's first path is the draft; every root-to-leaf path is the
    continuation of one of the row's candidates; siblings differ; parents come
    first."""
    K, R = options["suffix_k"], options["occurrences_r"]
    data = streams(9, 9, 70)
    d = Drafter(len(data), 70, "candidate", **options)
    for r, s in enumerate(data):
        d.start(r, s)
    k, width = 5, 3
    chain, chain_len = d.draft(k)
    tokens, parents, sizes = d.draft_tree(k, width)
    for r, s in enumerate(data):
        h = s.tolist()
        conts = {tuple(h[u + 1 : u + 1 + k]) for u, *_ in reference_candidates(h, K, R)[-1]}
        size = int(sizes[r])
        assert (tokens[r, size:] == -1).all() and (parents[r, size:] == -1).all()
        paths, children = {}, {}
        for j in range(size):
            par = int(parents[r, j])
            assert par < j
            assert (par, int(tokens[r, j])) not in children  # siblings differ
            children[(par, int(tokens[r, j]))] = j
            paths[j] = paths.get(par, ()) + (int(tokens[r, j]),)
        leaves = [paths[j] for j in range(size) if j not in set(parents[r, :size].tolist())]
        assert len(leaves) <= width
        assert all(any(c[: len(leaf)] == leaf for c in conts) for leaf in leaves)
        assert paths.get(int(chain_len[r]) - 1, ()) == tuple(chain[r, : chain_len[r]].tolist())


def test_lookup_drafter_follows_its_definition():
    for s in streams(2, 9, 50):
        d = LookupDrafter(1, 50)
        d.start(0, s[:1])
        for p in range(1, 50):
            tokens, lengths = d.draft(4)
            e = lookup_source(s[:p].tolist(), p - 1)
            assert tokens[0, : lengths[0]].tolist() == ([] if e < 0 else s[e + 1 : min(e + 5, p)].tolist())
            d.accept([s[p : p + 1]])


# --------------------------------------------------------------------------
# Errors leave the batch as it was


def used_drafter(backend, options):
    d = Drafter(3, 8, backend, **options)
    d.start(0, [1, 2, 1, 2])
    d.start(1, [5, 5])
    return d


def observe(d):
    arrays = {k: v.copy() for k, v in vars(d.state).items() if isinstance(v, np.ndarray)}
    return arrays, d.lengths, d.busy, d.draft(3), d.draft_tree(3, 2)


ERRORS = [
    ("row out of range", lambda d: d.start(3, [1]), IndexError, "out of range"),
    ("negative row", lambda d: d.start(-1, [1]), IndexError, "out of range"),
    ("row not an integer", lambda d: d.start(1.0, [1]), TypeError, "row must be an integer"),
    ("row a bool", lambda d: d.free(True), TypeError, "row must be an integer"),
    ("history of a wrong row", lambda d: d.history(5), IndexError, "out of range"),
    ("float prompt", lambda d: d.start(2, [1.5]), TypeError, "prompt must be integers"),
    ("string prompt", lambda d: d.start(2, "abc"), TypeError, "prompt must be integers"),
    ("two-dimensional prompt", lambda d: d.start(2, [[1, 2]]), ValueError, "one-dimensional"),
    ("prompt too long", lambda d: d.start(2, list(range(9))), ValueError, "does not fit"),
    ("accept too many", lambda d: d.accept([[1], [1, 2, 3, 4, 5, 6, 7], None]), ValueError, "do not fit"),
    ("accept into a free row", lambda d: d.accept([[1], None, [3]]), ValueError, "holds no request"),
    ("accept float tokens", lambda d: d.accept([[1], np.array([1.0]), None]), TypeError, "tokens of row 1"),
    ("accept a wrong row count", lambda d: d.accept([[1], [2]]), ValueError, "entries for a batch of 3"),
    ("accept an array without counts", lambda d: d.accept(np.ones((3, 1), np.int64)), TypeError, "sequence"),
    ("accept float block", lambda d: d.accept(np.ones((3, 1)), np.ones(3, np.int64)), TypeError, "integers"),
    ("accept counts beyond the block", lambda d: d.accept(np.ones((3, 1), np.int64), np.array([2, 0, 0])),
     ValueError, "counts must be in"),
    ("accept a wrong block shape", lambda d: d.accept(np.ones((2, 1), np.int64), np.ones(2, np.int64)),
     ValueError, "row_tokens must be"),
    ("accept too large unsigned", lambda d: d.accept([np.array([2**63], np.uint64), None, None]),
     ValueError, "int64"),
    ("draft k zero", lambda d: d.draft(0), ValueError, "k must be at least 1"),
    ("draft k float", lambda d: d.draft(2.0), TypeError, "k must be an integer"),
    ("tree width zero", lambda d: d.draft_tree(3, 0), ValueError, "width must be at least 1"),
]


@pytest.mark.parametrize(("backend", "options"), BACKENDS[:2], ids=IDS[:2])
@pytest.mark.parametrize(("name", "call", "exc", "message"), ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_leave_the_batch_unchanged(backend, options, name, call, exc, message):
    d = used_drafter(backend, options)
    before = observe(d)
    with pytest.raises(exc, match=message):
        call(d)
    after = observe(d)
    for name_, a in before[0].items():
        np.testing.assert_array_equal(a, after[0][name_], err_msg=name_)
    for a, b in zip(before[1:], after[1:]):
        for x, y in zip(a if isinstance(a, tuple) else (a,), b if isinstance(b, tuple) else (b,)):
            np.testing.assert_array_equal(x, y)
    # and the batch goes on as if nothing had happened
    d.accept([[1, 2], [5], None])
    assert d.history(0).tolist() == [1, 2, 1, 2, 1, 2] and d.draft(2)[0][0].tolist() == [1, 2]


def test_unknown_backend():
    with pytest.raises(ValueError, match="unknown backend"):
        Drafter(1, 4, "nope")
