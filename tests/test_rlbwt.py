"""The RLBWT classes against brute force: answers, sources and repeat lengths
after every step, the index itself against the sorted prefixes, and every
operation's contract."""

from __future__ import annotations

import numpy as np
import pytest

import tarn_native_step as tns
from tarn_step.backends import BACKENDS
from reference import random_streams, reference_answers, repeated_suffix

from sanitizers import needs_plain_allocator


def _built(name, **options):
    """A maker of the backend ``name``'s native objects of n rows of up to L tokens."""
    return lambda n, L: BACKENDS[name].create(n, L, **options)[1]


CLASSES = {
    "plain": _built("rlbwt"),
    "mc2": _built("rlbwt-mc", lanes=2, seed=7),
    "mc3": _built("rlbwt-mc", lanes=3, seed=12345),
    "compact": _built("rlbwt-compact"),
}


@pytest.fixture(params=list(CLASSES), ids=list(CLASSES))
def make(request):
    return CLASSES[request.param]


def fits(make, stream):
    """The stream as the class takes it: compact states take 0..255 only."""
    stream = np.asarray(stream, np.int64)
    if make is CLASSES["compact"]:
        return np.abs(stream) % 256
    return stream


def sorted_prefixes(h):
    """(PA, LCS, token, terminator) of every prefix of h in co-lexicographic
    order: compared from the last token backwards, a suffix before the longer
    prefix that ends with it."""
    n = len(h)
    order = sorted(range(n + 1), key=lambda k: tuple(reversed(h[:k])))
    rows = []
    for i, k in enumerate(order):
        lcs = 0
        if i > 0:
            j = order[i - 1]
            while lcs < min(j, k) and h[j - 1 - lcs] == h[k - 1 - lcs]:
                lcs += 1
        rows.append((k, lcs, h[k] if k < n else 0, k == n))
    return [list(column) for column in zip(*rows)]


def runs(snapshot):
    _, _, tokens, terminator = snapshot
    count = 0
    for i in range(len(tokens)):
        if i == 0 or terminator[i] != terminator[i - 1] or (not terminator[i] and tokens[i] != tokens[i - 1]):
            count += 1
    return count


STREAMS = random_streams(np.random.default_rng(11), 18, 400)


@pytest.mark.parametrize("kind,stream", STREAMS, ids=[f"{k}-{i}" for i, (k, _) in enumerate(STREAMS)])
def test_every_step_against_brute_force(make, kind, stream):
    h = [int(x) for x in fits(make, stream)]
    state = make(1, len(h))
    want = reference_answers(h)
    for p, token in enumerate(h):
        assert int(state.step(np.array([token], np.int64))[0]) == want[p], p
        source, length = repeated_suffix(h, p)
        assert (int(state.sources[0]), int(state.lrs_lengths[0])) == (source, length), p
    assert state.position == len(h)
    snapshot = [a.tolist() for a in state.row_snapshot(0)]
    assert snapshot == sorted_prefixes(h)
    assert int(state.run_counts[0]) == runs(snapshot)


def test_long_streams_split_leaves_and_nodes(make):
    """Streams long enough for many leaf and node splits and a second root
    level, answered per step against brute force."""
    rng = np.random.default_rng(3)
    text = rng.integers(0, 40, size=700)
    h = np.concatenate([text, text[100:600], rng.integers(0, 3, size=3000), np.tile(text[:50], 20)])
    h = fits(make, h)
    state = make(2, len(h))
    answers = state.prefill(np.stack([h, h[::-1].copy()]))
    assert answers[0].tolist() == reference_answers(h).tolist()
    assert answers[1].tolist() == reference_answers(h[::-1]).tolist()
    snapshot = [a.tolist() for a in state.row_snapshot(0)]
    assert snapshot == sorted_prefixes([int(x) for x in h])


@pytest.mark.parametrize("capacity", ["fitted", "large"])
@pytest.mark.parametrize("distinct", [16, 17, 255, 256, 257, 300])
def test_alphabet_growth_across_the_history_widths(distinct, capacity):
    """New tokens past 16 and 256 distinct widen the history and the leaves;
    answers before and after stay those of brute force.  Tokens include
    negative and extreme values, which sort below the positive ones.  A
    capacity of 2^21 gives leaves of up to 2048 entries, so one leaf can
    hold every symbol of a width when the next one arrives."""
    rng = np.random.default_rng(distinct)
    alphabet = np.concatenate([[-(2**63), 2**63 - 1, -5], rng.integers(-10**12, 10**12, size=distinct - 3)])
    h = np.concatenate([np.tile(alphabet[:10], 5), np.tile(alphabet[:-1], 3), alphabet,
                        alphabet[rng.integers(0, distinct, size=400)]])
    state = tns.NativeRLBWTState(1, len(h) if capacity == "fitted" else 1 << 21)
    got = [int(state.step(np.array([t], np.int64))[0]) for t in h]
    assert got == reference_answers(h).tolist()
    assert [a.tolist() for a in state.row_snapshot(0)] == sorted_prefixes([int(x) for x in h])


@pytest.mark.parametrize("cross", [0, 3, 4, 5, 300])
@pytest.mark.parametrize("name", ["plain", "mc2"])
def test_tokens_past_32_bits_after_narrower_ones(name, cross):
    """A row whose first ``cross`` distinct tokens fit in 32 bits, then
    tokens on both sides of +-2^31 and the int64 extremes among them: every
    answer, source and repeat length, and the snapshot's tokens, are those
    of brute force before and after the first token that needs 64 bits."""
    rng = np.random.default_rng(cross)
    edges32 = [2**31 - 1, -(2**31), 2**31 - 2, -(2**31) + 1]
    edges64 = [2**31, -(2**31) - 1, -(2**63), 2**63 - 1, 2**31 + 1, -(2**63) + 1]
    head = np.array((edges32 + rng.integers(-(2**31), 2**31, size=cross).tolist())[:cross], np.int64)
    pool = np.array(edges32 + edges64 + [0, -1], np.int64)
    tail = np.concatenate([[edges64[cross % len(edges64)]], pool[rng.integers(0, len(pool), size=150)],
                           rng.integers(-(2**63), 2**63 - 1, size=20, dtype=np.int64)])
    h = [int(x) for x in np.concatenate([head, head[:40], tail, head[-30:], tail[:40]])]
    state = CLASSES[name](1, len(h))
    want = reference_answers(h)
    for p, token in enumerate(h):
        assert int(state.step(np.array([token], np.int64))[0]) == want[p], p
        source, length = repeated_suffix(h, p)
        assert (int(state.sources[0]), int(state.lrs_lengths[0])) == (source, length), p
    assert [a.tolist() for a in state.row_snapshot(0)] == sorted_prefixes(h)


def reference_repeats(h, start=0):
    """(answers, sources, lengths) of every position from ``start`` on, by
    the definition: match[e] is the common suffix of h[: e + 1] and
    h[: pos + 1], carried from one position to the next."""
    h = np.asarray(h, dtype=np.int64)
    n = len(h)
    answers, sources, lengths = [], [], []
    previous = None
    for pos in range(start, n):
        if previous is None:  # match lengths at pos from scratch, one offset at a time
            match = np.zeros(pos, dtype=np.int64)
            alive = np.arange(pos)
            k = 0
            while alive.size:
                alive = alive[(alive - k >= 0) & (h[np.maximum(alive - k, 0)] == h[pos - k])]
                match[alive] += 1
                k += 1
        else:
            carried = np.concatenate(([0], previous[: pos - 1]))
            match = np.where(h[:pos] == h[pos], carried + 1, 0)
        best = int(match.max()) if pos > 0 else 0
        if best == 0:
            answers.append(-1), sources.append(-1), lengths.append(0)
        else:
            e = int(np.flatnonzero(match == best)[-1])
            answers.append(int(h[e + 1])), sources.append(e), lengths.append(best)
        previous = match
    return answers, sources, lengths


def long_repeat_streams():
    rng = np.random.default_rng(21)
    text = rng.integers(0, 60, size=2500)
    runs = np.repeat(rng.integers(0, 4, size=40), rng.integers(1, 400, size=40))
    return {
        "one token": np.full(5000, 7),
        "pasted twice": np.concatenate([text, text, text[:700]]),
        "runs": runs,
        "loop": np.tile(rng.integers(0, 1000, size=333), 12),
        "two tokens alternating": np.tile([3, 9], 2000),
    }


@pytest.mark.parametrize("capacity", ["fitted", "large"])
@pytest.mark.parametrize("name", list(long_repeat_streams()))
def test_long_repeats_and_runs_against_the_definition(make, name, capacity):
    """Repeats thousands of tokens long, long runs and loops, in both leaf
    geometries: every answer, source and length as the definition gives
    them, and the index as the Monte-Carlo class's own comparisons build it."""
    h = fits(make, long_repeat_streams()[name])
    n = len(h)
    size = n if capacity == "fitted" else 1 << 21
    state = make(1, size)
    answers = state.prefill_append(h[None, : n - 1])[0].tolist()
    answers.append(int(state.step(h[n - 1 :])[0]))
    want, sources, lengths = reference_repeats(h)
    assert answers == want
    assert (int(state.sources[0]), int(state.lrs_lengths[0])) == (sources[-1], lengths[-1])
    other = tns.NativeRLBWTStateMC(1, size, 3, 77)
    other.prefill(h[None, :])
    assert [a.tolist() for a in state.row_snapshot(0)] == [a.tolist() for a in other.row_snapshot(0)]
    assert state.run_counts.tolist() == other.run_counts.tolist()


@pytest.mark.parametrize("capacity", ["fitted", "large"])
def test_alphabets_past_65536_symbols_against_the_definition(capacity):
    """70,000 distinct tokens widen the history and the leaves to 32 bits;
    repeats of earlier stretches then answer as the definition says."""
    rng = np.random.default_rng(5)
    distinct = rng.permutation(np.arange(-35_000, 35_000)) * 7919
    tail = np.concatenate([distinct[1000:1400], distinct[50_000:50_300], distinct[rng.integers(0, 70_000, 300)],
                           distinct[69_500:69_900]])
    h = np.concatenate([distinct, tail])
    state = tns.NativeRLBWTState(1, len(h) if capacity == "fitted" else 1 << 21)
    answers = state.prefill(h[None, :])[0]
    assert (answers[: len(distinct)] == -1).all()
    want, sources, lengths = reference_repeats(h, len(distinct))
    assert answers[len(distinct) :].tolist() == want
    assert (int(state.sources[0]), int(state.lrs_lengths[0])) == (sources[-1], lengths[-1])


def test_a_token_past_65535_occurrences_answers_as_the_suffix_automaton():
    """One token appended about 70,000 times among a few others: the row's
    count of it passes 16 bits mid-stream, and every answer equals the exact
    backend's."""
    rng = np.random.default_rng(6)
    h = np.where(rng.random(72_000) < 0.97, 5, rng.integers(-3, 3, 72_000) * 1_000_003).astype(np.int64)
    assert (h == 5).sum() > 65_536
    state = tns.NativeRLBWTState(1, len(h) + 4)
    _, exact = BACKENDS["exact"].create(1, len(h) + 4)
    assert state.prefill(h[None, :])[0].tolist() == exact.prefill(h[None, :])[0].tolist()
    more = np.array([[5], [7], [5]], dtype=np.int64)
    for token in more:
        assert state.step(token).tolist() == exact.step(token).tolist()


def test_compact_tokens_above_15_widen_the_history():
    h = np.array([1, 2, 3, 1, 2, 200, 1, 2, 200, 15, 16, 255, 0] * 5, np.int64)
    state = tns.NativeRLBWTCompactState(1, len(h))
    assert state.prefill(h[None, :])[0].tolist() == reference_answers(h).tolist()


def test_prefill_and_prefill_append_equal_stepping(make):
    rng = np.random.default_rng(8)
    block = fits(make, rng.integers(0, 5, size=(3, 60)))
    stepped = make(3, 60)
    columns = [stepped.step(np.ascontiguousarray(block[:, j])) for j in range(60)]
    filled = make(3, 60)
    assert filled.prefill(block).tolist() == np.stack(columns, axis=1).tolist()
    appended = make(3, 60)
    parts = [appended.prefill_append(np.ascontiguousarray(block[:, a:b])) for a, b in ((0, 0), (0, 25), (25, 26), (26, 60))]
    assert np.concatenate(parts, axis=1).tolist() == np.stack(columns, axis=1).tolist()
    for other in (filled, appended):
        assert other.position == stepped.position == 60
        assert other.sources.tolist() == stepped.sources.tolist()
        assert other.lrs_lengths.tolist() == stepped.lrs_lengths.tolist()
        for r in range(3):
            assert [a.tolist() for a in other.row_snapshot(r)] == [a.tolist() for a in stepped.row_snapshot(r)]


@pytest.mark.parametrize("rows", [3, 4, 130])
def test_rows_answer_alike_below_and_above_the_pool_thresholds(make, rows):
    rng = np.random.default_rng(rows)
    block = fits(make, rng.integers(0, 4, size=(rows, 50)))
    alone = make(1, 60)
    batch = make(rows, 60)
    assert batch.prefill(block)[0].tolist() == alone.prefill(block[:1])[0].tolist()
    for _ in range(10):
        column = fits(make, rng.integers(0, 4, size=rows))
        assert int(batch.step(column)[0]) == int(alone.step(column[:1])[0])
    assert batch.sources[0] == alone.sources[0]


def test_reset_returns_every_row_to_the_empty_state(make):
    state = make(2, 30)
    block = fits(make, np.array([[1, 2, 1, 2, 3], [4, 4, 4, 4, 4]]))
    first = state.prefill(block)
    state.reset()
    assert state.position == 0
    assert state.sources.tolist() == [-1, -1] and state.lrs_lengths.tolist() == [0, 0]
    assert state.run_counts.tolist() == [1, 1]
    assert [a.tolist() for a in state.row_snapshot(1)] == [[0], [0], [0], [True]]
    assert state.prefill(block).tolist() == first.tolist()


def test_new_state_and_two_steps():
    state = tns.NativeRLBWTState(2, 8)
    assert state.position == 0 and state.batch_size == 2 and state.max_length == 8
    assert [a.tolist() for a in state.row_snapshot(0)] == [[0], [0], [0], [True]]
    assert state.step(np.array([7, 7])).tolist() == [-1, -1]
    assert state.run_counts.tolist() == [2, 2]
    assert state.step(np.array([7, 7])).tolist() == [7, 7]
    assert state.sources.tolist() == [0, 0] and state.lrs_lengths.tolist() == [1, 1]
    assert [a.tolist() for a in state.row_snapshot(1)] == [[0, 1, 2], [0, 0, 1], [7, 7, 0], [False, False, True]]


@pytest.mark.parametrize("call,exc,message", [
    (lambda s: s.step(np.zeros(2, np.int32)), TypeError, "tokens must have dtype int64"),
    (lambda s: s.step(np.zeros(4, np.int64)[::2]), ValueError, "tokens must be C-contiguous"),
    (lambda s: s.step(np.zeros((2, 1), np.int64)), ValueError, "tokens must be contiguous int64 [batch_size]"),
    (lambda s: s.step(np.zeros(3, np.int64)), ValueError, "tokens must be contiguous int64 [batch_size]"),
    (lambda s: s.prefill(np.zeros(2, np.int64)), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    (lambda s: s.prefill_append(np.zeros((3, 1), np.int64)), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    (lambda s: s.prefill(np.zeros((2, 4), np.int64, order="F")), ValueError, "tokens must be C-contiguous"),
    (lambda s: s.prefill(np.zeros((2, 9), np.int64)), RuntimeError, "inference state capacity exceeded"),
    (lambda s: s.row_snapshot(2), IndexError, "batch_index is out of range"),
    (lambda s: s.row_snapshot(-1), IndexError, "batch_index is out of range"),
])
def test_operation_errors(make, call, exc, message):
    state = make(2, 8)
    with pytest.raises(exc) as info:
        call(state)
    assert str(info.value) == message
    assert state.position == 0


def test_capacity_and_emptiness_errors_change_nothing():
    state = tns.NativeRLBWTState(2, 4)
    state.prefill(np.array([[1, 2, 3], [3, 3, 3]]))
    before = [[a.tolist() for a in state.row_snapshot(r)] for r in range(2)]
    with pytest.raises(RuntimeError, match="^prefill requires an empty inference state$"):
        state.prefill(np.zeros((2, 0), np.int64))
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        state.prefill_append(np.zeros((2, 2), np.int64))
    state.step(np.array([1, 1]))
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        state.step(np.array([1, 1]))
    assert state.position == 4
    assert [[a.tolist() for a in state.row_snapshot(r)] for r in range(2)] != before  # the step went in
    assert state.prefill_append(np.zeros((2, 0), np.int64)).shape == (2, 0)


def test_compact_token_range_is_checked_before_any_row():
    state = tns.NativeRLBWTCompactState(2, 8, vocabulary_size=16)
    state.step(np.array([15, 0]))
    for bad in (-1, 16):
        with pytest.raises(ValueError, match=r"^compact RLBWT tokens must be in \[0, vocabulary_size\)$"):
            state.prefill_append(np.array([[1, 2], [3, bad]]))
        with pytest.raises(ValueError, match=r"^compact RLBWT tokens must be in \[0, vocabulary_size\)$"):
            state.step(np.array([bad, 1]))
    assert state.position == 1
    assert [a.tolist() for a in state.row_snapshot(0)][0] == [0, 1]


@pytest.mark.parametrize("build,message", [
    (lambda: tns.NativeRLBWTState(0, 10), "batch_size must be > 0"),
    (lambda: tns.NativeRLBWTState(1, 0), "max_length must be > 0"),
    (lambda: tns.NativeRLBWTState(1, 4294967295), "max_length must be < UINT32_MAX"),
    (lambda: tns.NativeRLBWTStateMC(0, 10, 1, 0), "lanes must be 2 or 3"),
    (lambda: tns.NativeRLBWTStateMC(1, 10, 4, 0), "lanes must be 2 or 3"),
    (lambda: tns.NativeRLBWTStateMC(0, 10, 2, 0), "batch_size must be > 0"),
    (lambda: tns.NativeRLBWTCompactState(1, 10, 0), "vocabulary_size must be in [1, 256]"),
    (lambda: tns.NativeRLBWTCompactState(0, 10, vocabulary_size=257), "vocabulary_size must be in [1, 256]"),
])
def test_constructor_errors(build, message):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == message


@pytest.mark.parametrize("build", [
    lambda: tns.NativeRLBWTState(2**55, 10),
    lambda: tns.NativeRLBWTState(2**62, 10),
    lambda: tns.NativeRLBWTStateMC(2**55, 10, 2, 0),
    lambda: tns.NativeRLBWTCompactState(2**60, 10),
    lambda: tns.NativeRLBWTState(10**12, 10),
])
@needs_plain_allocator
def test_row_counts_beyond_memory_are_memory_errors(build):
    """However many rows are asked for, a construction that cannot get its
    memory raises MemoryError, never a leaked length error."""
    with pytest.raises(MemoryError):
        build()


@pytest.mark.parametrize("cls,name", [
    (tns.NativeRLBWTStateMC, "lanes"),
    (tns.NativeRLBWTStateMC, "seed"),
    (tns.NativeRLBWTCompactState, "vocabulary_size"),
])
def test_derived_class_properties_name_their_own_class(cls, name):
    signature = getattr(cls, name).fget.__doc__.splitlines()[0]
    assert signature.startswith(f"(arg0: tarn_native_step.{cls.__name__})"), signature


@pytest.mark.parametrize("build", [
    lambda: tns.NativeRLBWTStateMC(4, 100, 2, -1),
    lambda: tns.NativeRLBWTStateMC(4, 100, -2, 1),
    lambda: tns.NativeRLBWTCompactState(4, 100, vocabulary_size=-1),
    lambda: tns.NativeRLBWTState(batch_size=2, max_length=8.0),
    lambda: tns.NativeRLBWTState(2, 8).step([1, 2]),
])
def test_conversions_refused_by_the_binding(build):
    with pytest.raises(TypeError):
        build()


def test_classes_configuration_and_keywords():
    mc = tns.NativeRLBWTStateMC(batch_size=2, max_length=5, lanes=3, seed=2**64 - 1)
    compact = tns.NativeRLBWTCompactState(batch_size=1, max_length=5)
    assert (mc.lanes, mc.seed, compact.vocabulary_size) == (3, 2**64 - 1, 256)
    assert issubclass(tns.NativeRLBWTStateMC, tns.NativeRLBWTState)
    assert issubclass(tns.NativeRLBWTCompactState, tns.NativeRLBWTState)
    for cls in (tns.NativeState, tns.NativeCandidateState):
        assert not any(issubclass(cls, other) for other in (tns.NativeRLBWTState, tns.NativeState, tns.NativeCandidateState)
                       if other is not cls)
    assert tns.NativeRLBWTCompactState(4, 100).prefill(np.array([[255] * 3] * 4)).shape == (4, 3)


BREAKDOWN_KEYS = ["state", "rows", "history", "dictionary", "arenas", "bwt", "pa", "lcs", "histograms"]


def test_storage_accounts():
    for state, dictionary in ((tns.NativeRLBWTState(3, 50), 0), (tns.NativeRLBWTCompactState(3, 50), 1088 * 3)):
        breakdown = state.storage_breakdown
        assert list(breakdown) == BREAKDOWN_KEYS
        assert breakdown["history"] == 0 and breakdown["dictionary"] == dictionary
        assert sum(breakdown.values()) <= state.storage_bytes
        assert breakdown["bwt"] % 3 == 0 and breakdown["pa"] % 3 == 0 and breakdown["pa"] > 0
        state.prefill(np.tile(np.arange(50) % 7, (3, 1)))
        grown = state.storage_breakdown
        assert grown["history"] >= 3 * 2048  # one 4-bit page per row
        assert sum(grown.values()) <= state.storage_bytes
    plain, mc = tns.NativeRLBWTState(2, 100), tns.NativeRLBWTStateMC(2, 100, 2, 1)
    assert mc.storage_bytes - plain.storage_bytes >= 2 * (2 + 1) * (100 + 1) * 8


def test_storage_grows_with_the_history_not_the_capacity():
    small, large = tns.NativeRLBWTState(2, 2000), tns.NativeRLBWTState(2, 1_000_000)
    block = np.tile(np.arange(1000) % 37, (2, 1))
    small.prefill(block)
    large.prefill(block)
    assert large.storage_bytes < 1.5 * small.storage_bytes


def test_threads_stepping_and_reading_one_state_serialise():
    """Two threads step a pool-sized state while a third reads its properties:
    no deadlock, every step lands whole, and the rows hold a valid history."""
    import threading

    rows, per_thread = 130, 40
    state = tns.NativeRLBWTState(rows, 2 * per_thread)
    errors = []

    def stepper(offset):
        try:
            for k in range(per_thread):
                state.step(np.full(rows, offset + k % 3, np.int64))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def reader():
        try:
            while any(t.is_alive() for t in steppers):
                assert state.sources.shape == (rows,)
                parts = sum(state.storage_breakdown.values())  # read first: the state only grows meanwhile
                assert state.storage_bytes >= parts
                before = state.position
                entries = len(state.row_snapshot(rows - 1)[0])
                assert before + 1 <= entries <= state.position + 1  # a whole number of steps
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    steppers = [threading.Thread(target=stepper, args=(o,)) for o in (0, 10)]
    watcher = threading.Thread(target=reader)
    for t in steppers:
        t.start()
    watcher.start()
    for t in [*steppers, watcher]:
        t.join()
    assert not errors
    assert state.position == 2 * per_thread
    history = [int(tok) for tok in state.row_snapshot(0)[2] if tok != 0]
    assert len(state.row_snapshot(0)[0]) == 2 * per_thread + 1
    assert state.run_counts.tolist() == [state.run_counts[0]] * rows  # every row took the same tokens
    assert set(history) <= {1, 2, 10, 11, 12}


def test_refused_prefills_leave_nothing_behind_not_even_a_pool():
    state = tns.NativeRLBWTState(4, 5)
    fresh = state.storage_bytes
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        state.prefill(np.zeros((4, 9), np.int64))
    assert state.storage_bytes == fresh
    state.step(np.zeros(4, np.int64))
    stepped = state.storage_bytes
    with pytest.raises(RuntimeError, match="^prefill requires an empty inference state$"):
        state.prefill(np.zeros((4, 2), np.int64))
    assert state.storage_bytes == stepped


def test_tokens_at_any_alignment_are_taken(make):
    raw = np.zeros(8 * 6 + 1, np.uint8)[1:]
    tokens = raw.view(np.int64).reshape(2, 3)
    tokens[:] = [[1, 2, 1], [3, 3, 3]]
    assert not tokens.flags.aligned
    assert make(2, 4).prefill(tokens).tolist() == make(2, 4).prefill(np.ascontiguousarray(tokens)).tolist()
