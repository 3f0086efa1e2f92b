"""NativeCandidateState prefill, prefill_into and prefill_selected."""

import os

import numpy as np
import pytest

import tarn_native_step as tns
from state_arrays import assert_unchanged, snapshot
from state_checks import assert_row_holds, settled_payload
from suite_helpers import assert_candidate_answers, readonly, streams
from reference import answer_arrays, reference_candidates, reference_rows
from tarn_step import make_candidate_state

KR_PAIRS = [(1, 1), (2, 2), (3, 3), (1, 4), (4, 1), (2, 5)]
AUTOMATON = ["history", "head", "edge_token", "edge_target", "edge_next", "hash_state", "hash_token", "hash_edge",
             "suffix_link", "length", "last", "size", "edge_count"]


def fresh(n, L, K, R):
    state = make_candidate_state(n, L, K, R)
    return state, tns.NativeCandidateState(state)


@pytest.mark.parametrize("n", [3, 6])  # serial, and the pool from 4 rows up
@pytest.mark.parametrize("K,R", KR_PAIRS)
def test_prefill_matches_reference(n, K, R):
    length = 80
    blocks = streams(n * 100 + K * 10 + R, n, length)
    state, native = fresh(n, length + 10, K, R)
    got = native.prefill(blocks)
    assert_candidate_answers(got, reference_rows(blocks, K, R))
    if n >= 4 and (os.cpu_count() or 1) > 1 and "TARN_NATIVE_THREADS" not in os.environ:
        assert native.worker_count >= 1
    assert native.position == length and state.position == length
    assert native.positions.tolist() == [length] * n
    for i in range(n):
        assert_row_holds(state, i, blocks[i])
    # Stepping on continues the same histories.
    more = streams(n + 5, n, 10)
    whole = np.concatenate([blocks, more], axis=1)
    want = [answer_arrays(reference_candidates(b, K, R), K, R) for b in whole]
    for j in range(10):
        step = native.step(more[:, j].copy())
        assert_candidate_answers(step, tuple(np.stack([w[k][length + j] for w in want]) for k in range(5)))


@pytest.mark.parametrize("n", [3, 5])
def test_prefill_into_overwrites_dirty_buffers(n):
    K, R, length = 2, 3, 50
    blocks = streams(21, n, length)
    _, native = fresh(n, length, K, R)
    out = [np.full((n, length, K * R), 9, np.int64) for _ in range(4)] + [np.full((n, length), 9, np.int32)]
    assert native.prefill_into(blocks, *out) is None
    assert_candidate_answers(out, reference_rows(blocks, K, R))


def random_queries(rng, n, N, Q):
    return np.stack([rng.permutation(N)[:Q] for _ in range(n)]).astype(np.int64)


@pytest.mark.parametrize("n", [3, 6])
@pytest.mark.parametrize("K,R", [(1, 1), (2, 2), (3, 4)])
def test_prefill_selected_equals_slices_of_prefill(n, K, R):
    rng = np.random.default_rng(n * 7 + K)
    N = 70
    blocks = streams(n + K, n, N)
    full_state, full = fresh(n, N, K, R)
    want = full.prefill(blocks)
    for Q in (1, 5, N):
        sel_state, sel = fresh(n, N, K, R)
        queries = random_queries(rng, n, N, Q)
        got = sel.prefill_selected(blocks, queries)
        rows = np.arange(n)[:, None]
        assert_candidate_answers(got, tuple(w[rows, queries] for w in want))
        assert sel.position == N and sel_state.position == N
        assert sel.positions.tolist() == [N] * n
        # The same automaton, occurrence lists and frequencies; only the
        # splay trees may be shaped differently.
        for name in AUTOMATON:
            np.testing.assert_array_equal(getattr(sel_state, name), getattr(full_state, name), err_msg=name)
        for i in range(n):
            assert settled_payload(sel_state, i) == settled_payload(full_state, i)


def test_prefill_selected_reports_in_column_order():
    state, native = fresh(1, 8, 2, 2)
    tokens = np.array([[7, 8, 7, 8, 7]], np.int64)
    got = native.prefill_selected(tokens, np.array([[3, 1]], np.int64))
    want = reference_rows(tokens, 2, 2)
    assert_candidate_answers(got, tuple(w[:, [3, 1]] for w in want))
    # At 3 the suffixes "7 8" and "8" both ended only at 1; at 1 nothing had.
    assert got[4].tolist() == [[1, 0]]
    assert got[0][0, 0, 0] == 1


def test_empty_block():
    state, native = fresh(2, 4, 2, 2)
    got = native.prefill(np.zeros((2, 0), np.int64))
    assert [a.shape for a in got] == [(2, 0, 4)] * 4 + [(2, 0)]
    assert native.position == 0 and state.position == 0
    native.step(np.array([1, 1], np.int64))  # still an empty state before this step
    assert native.position == 1


def test_block_of_max_length_then_step_is_refused():
    state, native = fresh(2, 5, 2, 2)
    native.prefill(np.ones((2, 5), np.int64))
    assert native.position == 5
    with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
        native.step(np.array([1, 1], np.int64))


def test_prefill_after_reset():
    state, native = fresh(2, 8, 2, 2)
    native.prefill(np.array([[1, 2, 3], [3, 2, 1]], np.int64))
    native.reset()
    blocks = np.array([[4, 4, 4, 4, 4], [5, 6, 5, 6, 5]], np.int64)
    assert_candidate_answers(native.prefill(blocks), reference_rows(blocks, 2, 2))
    for i in range(2):
        assert_row_holds(state, i, blocks[i])


# --- errors ------------------------------------------------------------------

N_ROWS, L, K, R = 2, 6, 2, 2
W = K * R
BLOCK = np.array([[1, 2, 1, 2], [3, 3, 3, 3]], np.int64)


def into(tokens=None, **replace):
    def call(native, state):
        t = BLOCK if tokens is None else tokens(state)
        N = t.shape[1] if t.ndim == 2 else 4
        arrays = {
            "source": np.zeros((N_ROWS, N, W), np.int64), "length": np.zeros((N_ROWS, N, W), np.int64),
            "state": np.zeros((N_ROWS, N, W), np.int64), "frequency": np.zeros((N_ROWS, N, W), np.int64),
            "count": np.zeros((N_ROWS, N), np.int32),
        }
        arrays.update({k: v(state) if callable(v) else v for k, v in replace.items()})
        native.prefill_into(t, arrays["source"], arrays["length"], arrays["state"], arrays["frequency"],
                            arrays["count"])

    return call


def same_state_and_count(native, state):
    shared = np.zeros((N_ROWS, 4, W), np.int64)
    native.prefill_into(BLOCK, shared, np.zeros_like(shared), shared, np.zeros_like(shared),
                        np.zeros((N_ROWS, 4), np.int32))


def count_inside_source(native, state):
    source = np.zeros((N_ROWS, 4, W), np.int64)
    count = source.reshape(-1).view(np.int32)[: N_ROWS * 4].reshape(N_ROWS, 4)
    native.prefill_into(BLOCK, source, np.zeros_like(source), np.zeros_like(source), np.zeros_like(source), count)


def selected(tokens=BLOCK, queries=((0,), (1,))):
    def call(native, state):
        t = tokens(state) if callable(tokens) else tokens
        q = queries if isinstance(queries, np.ndarray) else np.array(queries, np.int64)
        native.prefill_selected(t, q)

    return call


def after_step(call):
    def run(native, state):
        native.step(np.array([1, 1], np.int64))
        call(native, state)

    return run


UNIFORM_ERRORS = [
    ("prefill-1d", lambda n, s: n.prefill(np.arange(4, dtype=np.int64)), TypeError,
     "tokens must be a two-dimensional int64 array"),
    ("prefill-int32", lambda n, s: n.prefill(BLOCK.astype(np.int32)), TypeError,
     "tokens must be a two-dimensional int64 array"),
    ("prefill-list", lambda n, s: n.prefill(BLOCK.tolist()), TypeError, None),
    ("prefill-fortran", lambda n, s: n.prefill(np.asfortranarray(BLOCK)), ValueError,
     "tokens must be C-contiguous with the expected shape"),
    ("prefill-rows", lambda n, s: n.prefill(BLOCK[:1]), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    ("into-1d", into(lambda s: np.arange(4, dtype=np.int64)), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    ("into-int32", into(lambda s: BLOCK.astype(np.int32)), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    ("source-short", into(source=np.zeros((N_ROWS, 3, W), np.int64)), ValueError,
     "source must be C-contiguous with the expected shape"),
    ("length-int32", into(length=np.zeros((N_ROWS, 4, W), np.int32)), TypeError, "length has an unexpected dtype"),
    ("state-readonly", into(state=readonly(np.zeros((N_ROWS, 4, W), np.int64))), ValueError,
     "state must be writable"),
    ("frequency-2d", into(frequency=np.zeros((N_ROWS, 4 * W), np.int64)), ValueError,
     "frequency must be C-contiguous with the expected shape"),
    ("count-int64", into(count=np.zeros((N_ROWS, 4), np.int64)), TypeError, "count has an unexpected dtype"),
    ("count-readonly", into(count=readonly(np.zeros((N_ROWS, 4), np.int32))), ValueError, "count must be writable"),
    ("count-1d", into(count=np.zeros(N_ROWS * 4, np.int32)), ValueError,
     "count must be C-contiguous with the expected shape"),
    ("same-source-state", same_state_and_count, ValueError, "tokens and output buffers must not overlap"),
    ("count-inside-source", count_inside_source, ValueError, "tokens and output buffers must not overlap"),
    ("into-tokens-in-lazy-delta", into(lambda s: s.lazy_delta.reshape(-1)[: N_ROWS * 4].reshape(N_ROWS, 4)),
     ValueError, "tokens and output buffers must not overlap candidate state storage"),
    ("into-source-in-occurrences",
     into(source=lambda s: s.occurrences.reshape(-1)[: N_ROWS * 4 * W].reshape(N_ROWS, 4, W)), ValueError,
     "tokens and output buffers must not overlap candidate state storage"),
    ("not-empty", after_step(into()), RuntimeError, "prefill requires an empty candidate state"),
    ("not-empty-selected", after_step(selected()), RuntimeError, "prefill requires an empty candidate state"),
    ("too-long", lambda n, s: n.prefill(np.ones((N_ROWS, L + 1), np.int64)), RuntimeError,
     "candidate state capacity exceeded"),
    ("too-long-selected", selected(np.ones((N_ROWS, L + 1), np.int64)), RuntimeError,
     "candidate state capacity exceeded"),
    ("sel-tokens-int32", selected(BLOCK.astype(np.int32)), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    ("sel-queries-int32", selected(queries=np.zeros((N_ROWS, 1), np.int32)), ValueError,
     "query_positions must be contiguous int64 [batch_size, query_count]"),
    ("sel-queries-rows", selected(queries=((0,),)), ValueError,
     "query_positions must be contiguous int64 [batch_size, query_count]"),
    ("sel-no-query", selected(queries=np.zeros((N_ROWS, 0), np.int64)), ValueError,
     "query_positions must contain at least one query"),
    ("sel-tokens-fortran", selected(np.asfortranarray(BLOCK)), ValueError,
     "tokens must be C-contiguous with the expected shape"),
    ("sel-queries-fortran", selected(queries=np.asfortranarray(np.array([[0, 1], [2, 3]], np.int64))), ValueError,
     "query_positions must be C-contiguous with the expected shape"),
    ("sel-empty-block", selected(np.zeros((N_ROWS, 0), np.int64)), ValueError,
     "query_positions values must be in [0, N)"),
    ("sel-negative", selected(queries=((0,), (-1,))), ValueError, "query_positions values must be in [0, N)"),
    ("sel-beyond", selected(queries=((0,), (4,))), ValueError, "query_positions values must be in [0, N)"),
    ("sel-duplicate", selected(queries=((3, 1, 3), (0, 1, 2))), ValueError,
     "query_positions must be unique within each batch row"),
    ("sel-range-before-unique", selected(queries=((1, 1, 9), (0, 1, 2))), ValueError,
     "query_positions values must be in [0, N)"),
    ("sel-rows-in-order", selected(queries=((1, 1), (0, 9))), ValueError,
     "query_positions must be unique within each batch row"),
    ("sel-tokens-in-history", selected(lambda s: s.history[:, :]), ValueError,
     "tokens and output buffers must not overlap candidate state storage"),
]


RAGGED_ERRORS = [
    ("prefill-ragged", lambda n, s: n.prefill(BLOCK), RuntimeError, "prefill is unavailable on a ragged candidate state"),
    ("into-ragged", into(), RuntimeError, "prefill is unavailable on a ragged candidate state"),
    ("selected-ragged", selected(queries=np.zeros((1, 0), np.int8)), RuntimeError,
     "prefill is unavailable on a ragged candidate state"),
]


def check_error(ragged_mode, call, exc, message):
    state = make_candidate_state(N_ROWS, L, K, R, ragged=ragged_mode)
    native = tns.NativeCandidateState(state)
    with pytest.raises(exc) as info:
        call(native, state)
    if message is not None:
        assert str(info.value) == message
    return state, native


@pytest.mark.parametrize("name,call,exc,message", UNIFORM_ERRORS, ids=[c[0] for c in UNIFORM_ERRORS])
def test_uniform_errors(name, call, exc, message):
    state, native = check_error(False, call, exc, message)
    if not name.startswith("not-empty"):
        # Refused before any row changed: still an empty state.
        for i in range(N_ROWS):
            assert_row_holds(state, i, [])
        assert native.position == 0


@pytest.mark.parametrize("name,call,exc,message", RAGGED_ERRORS, ids=[c[0] for c in RAGGED_ERRORS])
def test_ragged_errors(name, call, exc, message):
    check_error(True, call, exc, message)


def test_too_long_block_writes_nothing():
    state, native = fresh(N_ROWS, L, K, R)
    out = [np.full((N_ROWS, L + 1, W), 3, np.int64) for _ in range(4)] + [np.full((N_ROWS, L + 1), 3, np.int32)]
    before = snapshot(state)
    with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
        native.prefill_into(np.ones((N_ROWS, L + 1), np.int64), *out)
    assert all((o == 3).all() for o in out)
    assert_unchanged(state, before)
