"""NativeCandidateState stepping and resets against the plain reference."""

import os
import threading

import numpy as np
import pytest

import tarn_native_step as tns
from state_arrays import assert_unchanged, snapshot
from state_checks import assert_row_holds
from suite_helpers import assert_candidate_answers, readonly, streams
from reference import answer_arrays, reference_candidates
from tarn_step import make_candidate_state

KR_PAIRS = [(1, 1), (2, 2), (3, 3), (1, 4), (4, 1), (2, 5)]


def expected_step(blocks, pos, K, R):
    """Reference answers of every row for the token at `pos`."""
    per_row = [answer_arrays(reference_candidates(b[: pos + 1], K, R)[-1:], K, R) for b in blocks]
    return tuple(np.concatenate([r[k] for r in per_row]) for k in range(5))


def run_and_compare(n, length, K, R, seed, use_into=False):
    blocks = streams(seed, n, length)
    state = make_candidate_state(n, length, K, R)
    native = tns.NativeCandidateState(state)
    want = [answer_arrays(reference_candidates(b, K, R), K, R) for b in blocks]
    buffers = (
        np.full((n, K * R), 77, np.int64), np.full((n, K * R), 77, np.int64), np.full((n, K * R), 77, np.int64),
        np.full((n, K * R), 77, np.int64), np.full(n, 77, np.int32),
    )
    for pos in range(length):
        if use_into:  # reused, dirty buffers
            native.step_into(blocks[:, pos].copy(), *buffers)
            got = buffers
        else:
            got = native.step(blocks[:, pos].copy())
        expected = tuple(np.stack([w[k][pos] for w in want]) for k in range(5))
        assert_candidate_answers(got, expected, f"pos {pos}")
    assert native.position == length and state.position == length
    assert native.positions.tolist() == [length] * n
    for i in range(n):
        assert_row_holds(state, i, blocks[i])
    return native


@pytest.mark.parametrize("K,R", KR_PAIRS)
@pytest.mark.parametrize("seed", [1, 2])
def test_step_matches_reference_serial(K, R, seed):
    native = run_and_compare(3, 90, K, R, seed=seed * 100 + K * 10 + R)
    assert native.worker_count == 0


@pytest.mark.parametrize("K,R", [(1, 1), (2, 2), (3, 4)])
def test_step_matches_reference_on_the_pool(K, R):
    native = run_and_compare(70, 40, K, R, seed=K * 10 + R)
    if (os.cpu_count() or 1) > 1 and "TARN_NATIVE_THREADS" not in os.environ:
        assert native.worker_count >= 1


@pytest.mark.parametrize("K,R", [(2, 3), (3, 1)])
def test_step_into_reuses_dirty_buffers(K, R):
    run_and_compare(3, 60, K, R, seed=7, use_into=True)


EXAMPLES = [
    # (tokens, K, R, source, length, state, frequency of the last answer, size after)
    ([5, 5, 5, 5], 3, 3, [2, 1, 0], [3, 2, 1], [3, 2, 1], [1, 2, 3], 5),
    ([5, 5, 5, 5], 2, 2, [2, 1], [3, 2], [3, 2], [1, 2], 5),
    ([1, 2, 2], 2, 2, [1], [1], [4], [1], 5),
    ([1, 2, 1], 2, 2, [0], [1], [1], [1], 4),
    ([9], 2, 2, [], [], [], [], 2),
]


@pytest.mark.parametrize("tokens,K,R,source,length,state_ids,frequency,size", EXAMPLES)
def test_examples(tokens, K, R, source, length, state_ids, frequency, size):
    state = make_candidate_state(1, 8, K, R)
    native = tns.NativeCandidateState(state)
    for t in tokens:
        out = native.step(np.array([t], dtype=np.int64))
    c = len(source)
    pad = K * R - c
    assert out[0].tolist() == [source + [-1] * pad]
    assert out[1].tolist() == [length + [0] * pad]
    assert out[2].tolist() == [state_ids + [-1] * pad]
    assert out[3].tolist() == [frequency + [0] * pad]
    assert out[4].tolist() == [c]
    assert out[4].dtype == np.int32
    assert int(state.size[0]) == size


def test_reset_empties_every_row_and_writes_position_back():
    n, K, R = 3, 2, 2
    blocks = streams(11, n, 30)
    state = make_candidate_state(n, 30, K, R)
    native = tns.NativeCandidateState(state)
    for pos in range(20):
        native.step(blocks[:, pos].copy())
    native.reset()
    assert native.position == 0 and state.position == 0
    assert native.positions.tolist() == [0] * n
    for i in range(n):
        assert_row_holds(state, i, [])
        assert (state.occurrence_size[i] == 0).all() and (state.frequency[i] == 0).all()
        assert (state.lct_parent[i] == -1).all()
    # Stepping again behaves as on a fresh state.
    run_blocks = streams(12, n, 30)
    want = [answer_arrays(reference_candidates(b, K, R), K, R) for b in run_blocks]
    for pos in range(30):
        got = native.step(run_blocks[:, pos].copy())
        assert_candidate_answers(got, tuple(np.stack([w[k][pos] for w in want]) for k in range(5)), f"pos {pos}")


# --- ragged stepping -------------------------------------------------------


def ragged(n=2, L=8, K=2, R=2):
    state = make_candidate_state(n, L, K, R, ragged=True)
    return state, tns.NativeCandidateState(state)


def test_step_masked_follows_each_rows_own_history():
    rng = np.random.default_rng(3)
    n, L, K, R = 4, 40, 2, 3
    state, native = ragged(n, L, K, R)
    histories = [[] for _ in range(n)]
    for _ in range(150):
        active = rng.random(n) < 0.7
        reset = rng.random(n) < 0.08
        for i in range(n):
            if active[i] and not reset[i] and len(histories[i]) == L:
                reset[i] = True  # a full row must restart
        tokens = rng.integers(0, 3, size=n).astype(np.int64)
        dtype = [np.bool_, np.uint8][int(rng.integers(0, 2))]
        got = native.step_masked(tokens, active.astype(dtype), reset.astype(dtype))
        for i in range(n):
            if active[i]:
                if reset[i]:
                    histories[i] = []
                histories[i].append(int(tokens[i]))
                want = answer_arrays(reference_candidates(histories[i], K, R)[-1:], K, R)
            else:
                want = answer_arrays([[]], K, R)
            for k in range(5):
                np.testing.assert_array_equal(got[k][i], want[k][0])
        assert state.positions.tolist() == [len(h) for h in histories]
    for i in range(n):
        assert_row_holds(state, i, histories[i])
    assert native.position == 0 and state.position == 0  # ragged operations never move it


def test_step_masked_active_and_reset_masks():
    state, native = ragged()
    native.step_masked(np.array([4, 4], np.int64), np.array([1, 1], np.uint8), np.array([0, 0], np.uint8))
    got = native.step_masked(np.array([4, 4], np.int64), np.array([1, 0], np.bool_), np.array([0, 1], np.bool_))
    # Row 0 advanced; row 1 is neither reset nor stepped, its answer is empty.
    assert got[4].tolist() == [1, 0]
    assert got[0][1].tolist() == [-1] * 4 and got[1][1].tolist() == [0] * 4
    assert state.positions.tolist() == [2, 1]
    assert_row_holds(state, 1, [4])
    # A uint8 element counts as set when it is non-zero.
    got = native.step_masked(np.array([4, 6], np.int64), np.array([0, 7], np.uint8), np.array([0, 9], np.uint8))
    assert state.positions.tolist() == [2, 1]
    assert_row_holds(state, 1, [6])


def test_step_masked_restart_of_a_full_row_and_negative_inactive_positions():
    state, native = ragged(2, 4)
    for t in [1, 2, 3, 4]:
        native.step_masked(np.array([t, t], np.int64), np.array([1, 0], np.bool_), np.array([0, 0], np.bool_))
    state.positions[1] = -5  # inactive rows are not looked at
    native.step_masked(np.array([8, 0], np.int64), np.array([1, 0], np.bool_), np.array([1, 1], np.bool_))
    assert state.positions.tolist() == [1, -5]
    assert_row_holds(state, 0, [8])


def test_reset_masked_empties_only_selected_rows():
    state, native = ragged(3, 8)
    for t in [1, 2, 1, 2]:
        native.step_masked(np.full(3, t, np.int64), np.ones(3, np.bool_), np.zeros(3, np.bool_))
    before = snapshot(state)
    native.reset_masked(np.array([0, 3, 0], np.uint8))
    assert state.positions.tolist() == [4, 0, 4]
    assert_row_holds(state, 1, [])
    for name, value in before.items():
        if name == "positions":
            continue
        np.testing.assert_array_equal(getattr(state, name)[[0, 2]], value[[0, 2]], err_msg=name)
    assert native.position == 0


# --- argument, mode and capacity errors --------------------------------------

N, L, K, R = 2, 6, 2, 2
W = K * R


def outputs(**replace):
    arrays = {
        "source": np.zeros((N, W), np.int64), "length": np.zeros((N, W), np.int64),
        "state": np.zeros((N, W), np.int64), "frequency": np.zeros((N, W), np.int64),
        "count": np.zeros(N, np.int32),
    }
    arrays.update(replace)
    return arrays


def step_into(tokens=None, **replace):
    def call(native, state):
        o = outputs(**replace)
        t = np.array([1, 2], np.int64) if tokens is None else tokens(state)
        native.step_into(t, o["source"], o["length"], o["state"], o["frequency"], o["count"])

    return call


def shared_length_and_frequency(native, state):
    shared = np.zeros((N, W), np.int64)
    o = outputs(length=shared, frequency=shared)
    native.step_into(np.array([1, 2], np.int64), o["source"], o["length"], o["state"], o["frequency"], o["count"])


def tokens_in_positions(native, state):
    o = outputs()
    native.step_into(native.positions, o["source"], o["length"], o["state"], o["frequency"], o["count"])


def masked(tokens=(1, 2), active=(1, 1), reset=(0, 0), tdtype=np.int64, adtype=np.bool_, rdtype=np.bool_):
    def call(native, state):
        native.step_masked(np.array(tokens, tdtype), np.array(active, adtype), np.array(reset, rdtype))

    return call


def at_positions(values, then):
    def call(native, state):
        native.positions[:] = values
        then(native, state)

    return call


UNIFORM_ERRORS = [
    ("tokens-int32", step_into(lambda s: np.array([1, 2], np.int32)), TypeError, "tokens has an unexpected dtype"),
    ("tokens-short", step_into(lambda s: np.array([1], np.int64)), ValueError,
     "tokens must be C-contiguous with the expected shape"),
    ("tokens-strided", step_into(lambda s: np.arange(4, dtype=np.int64)[::2]), ValueError,
     "tokens must be C-contiguous with the expected shape"),
    ("tokens-list", lambda n, s: n.step([1, 2]), TypeError, None),
    ("source-wide", step_into(source=np.zeros((N, W + 1), np.int64)), ValueError,
     "source must be C-contiguous with the expected shape"),
    ("length-int32", step_into(length=np.zeros((N, W), np.int32)), TypeError, "length has an unexpected dtype"),
    ("state-readonly", step_into(state=readonly(np.zeros((N, W), np.int64))), ValueError, "state must be writable"),
    ("frequency-fortran", step_into(frequency=np.zeros((N, W), np.int64, order="F")), ValueError,
     "frequency must be C-contiguous with the expected shape"),
    ("frequency-3d", step_into(frequency=np.zeros((N, W, 1), np.int64)), ValueError,
     "frequency must be C-contiguous with the expected shape"),
    ("count-int64", step_into(count=np.zeros(N, np.int64)), TypeError, "count has an unexpected dtype"),
    ("count-readonly", step_into(count=readonly(np.zeros(N, np.int32))), ValueError, "count must be writable"),
    ("count-2d", step_into(count=np.zeros((N, 1), np.int32)), ValueError,
     "count must be C-contiguous with the expected shape"),
    ("same-length-frequency", shared_length_and_frequency, ValueError, "tokens and output buffers must not overlap"),
    ("tokens-in-history", step_into(lambda s: s.history[0, :N]), ValueError,
     "tokens and output buffers must not overlap candidate state storage"),
    ("tokens-in-positions", tokens_in_positions, ValueError,
     "tokens and output buffers must not overlap candidate state storage"),
    ("positions-inconsistent", at_positions([0, 1], step_into()), ValueError,
     "uniform candidate positions are inconsistent"),
    ("positions-outside", at_positions([1, L + 1], step_into()), ValueError,
     "candidate positions are outside capacity"),
    ("step-masked-uniform", masked(), RuntimeError, "step_masked requires a ragged candidate state"),
    ("reset-masked-uniform", lambda n, s: n.reset_masked(np.zeros(N, np.bool_)), RuntimeError,
     "reset_masked requires a ragged candidate state"),
]

RAGGED_ERRORS = [
    ("step-ragged", lambda n, s: n.step(np.array([1, 2], np.int64)), RuntimeError,
     "uniform step is unavailable on a ragged candidate state"),
    ("step-into-ragged-bad-args", lambda n, s: n.step_into(*[np.zeros(1, np.int8)] * 6), RuntimeError,
     "uniform step is unavailable on a ragged candidate state"),
    ("reset-ragged", lambda n, s: n.reset(), RuntimeError, "uniform reset is unavailable on a ragged candidate state"),
    ("masked-tokens-int32", masked(tdtype=np.int32), ValueError, "tokens must be contiguous int64 [batch_size]"),
    ("masked-tokens-short", masked(tokens=(1,)), ValueError, "tokens must be contiguous int64 [batch_size]"),
    ("masked-active-int8", masked(adtype=np.int8), TypeError, "active and reset must have dtype bool or uint8"),
    ("masked-reset-float", masked(rdtype=np.float32), TypeError, "active and reset must have dtype bool or uint8"),
    ("masked-active-short", masked(active=(1,)), ValueError, "active and reset must be contiguous [batch_size]"),
    ("masked-reset-2d", masked(reset=((0, 0),)), ValueError, "active and reset must be contiguous [batch_size]"),
    ("masked-negative", at_positions([0, -1], masked()), RuntimeError, "candidate position must be non-negative"),
    ("masked-full", at_positions([0, L], masked()), RuntimeError, "candidate state capacity exceeded"),
    ("masked-first-row-decides", at_positions([L, -1], masked()), RuntimeError, "candidate state capacity exceeded"),
    ("reset-masked-int8", lambda n, s: n.reset_masked(np.zeros(N, np.int8)), TypeError,
     "reset must have dtype bool or uint8"),
    ("reset-masked-short", lambda n, s: n.reset_masked(np.zeros(N + 1, np.bool_)), ValueError,
     "reset must be contiguous [batch_size]"),
]


def check_error(ragged_mode, call, exc, message):
    state = make_candidate_state(N, L, K, R, ragged=ragged_mode)
    native = tns.NativeCandidateState(state)
    if ragged_mode:
        native.step_masked(np.array([3, 3], np.int64), np.ones(N, np.bool_), np.zeros(N, np.bool_))
    else:
        native.step(np.array([3, 3], np.int64))
    before = snapshot(state)
    with pytest.raises(exc) as info:
        call(native, state)
    if message is not None:
        assert str(info.value) == message
    # Refused calls change no row.
    before.pop("positions", None)
    assert_unchanged(state, before)
    assert native.position == (0 if ragged_mode else 1)


@pytest.mark.parametrize("name,call,exc,message", UNIFORM_ERRORS, ids=[c[0] for c in UNIFORM_ERRORS])
def test_uniform_errors(name, call, exc, message):
    check_error(False, call, exc, message)


@pytest.mark.parametrize("name,call,exc,message", RAGGED_ERRORS, ids=[c[0] for c in RAGGED_ERRORS])
def test_ragged_errors(name, call, exc, message):
    check_error(True, call, exc, message)


def test_capacity_exceeded_at_max_length_leaves_outputs_and_state():
    state = make_candidate_state(N, 3, K, R)
    native = tns.NativeCandidateState(state)
    native.prefill(np.array([[1, 2, 1], [3, 3, 3]], np.int64))
    before = snapshot(state)
    o = outputs(source=np.full((N, W), 5, np.int64), count=np.full(N, 5, np.int32))
    with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
        native.step_into(np.array([1, 2], np.int64), o["source"], o["length"], o["state"], o["frequency"], o["count"])
    assert (o["source"] == 5).all() and (o["count"] == 5).all()
    assert_unchanged(state, before)
    assert native.position == 3 and state.position == 3


def test_arguments_are_positional_only():
    native = tns.NativeCandidateState(make_candidate_state(1, 4, 1, 1))
    with pytest.raises(TypeError):
        native.step(tokens=np.array([1], np.int64))


def test_calls_from_several_threads_run_one_after_the_other():
    """Threads stepping one object concurrently neither deadlock nor mix their
    row work: every row ends up holding exactly its history, in whatever order
    the steps were taken."""
    n, per_thread, threads = 70, 15, 3
    state = make_candidate_state(n, per_thread * threads, 2, 2)
    native = tns.NativeCandidateState(state)

    def work(seed):
        rng = np.random.default_rng(seed)
        for _ in range(per_thread):
            native.step(rng.integers(0, 3, size=n).astype(np.int64))

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    total = per_thread * threads
    assert native.position == total and state.position == total
    for i in range(n):
        assert_row_holds(state, i, state.history[i, :total])


def test_step_masked_reads_every_token_before_any_row_changes():
    """Tokens that lie in the state's own storage are taken as they were at the
    call, like the masks: here row 0's write lands on row 1's token."""
    state, native = ragged(3, 8)
    native.step_masked(np.array([10, 0, 0], np.int64), np.array([1, 0, 0], np.bool_), np.zeros(3, np.bool_))
    state.history[0, 1:3] = [20, 30]  # stale entries past row 0's position
    tokens = state.history[0, :3]  # row 0 writes its token into tokens[1]
    native.step_masked(tokens, np.ones(3, np.bool_), np.zeros(3, np.bool_))
    assert_row_holds(state, 0, [10, 10])
    assert_row_holds(state, 1, [20])
    assert_row_holds(state, 2, [30])
