"""NativeState.step, step_masked and prefill against the plain reference."""

import os
import threading
import time

import numpy as np
import pytest

import tarn_native_step as tns
from reference import answer_by_definition, random_streams, reference_answers
from state_arrays import assert_unchanged, snapshot
from tarn_step import make_inference_state

AUTOMATON_ARRAYS = [
    "suffix_link", "length", "head", "edge_token", "edge_target", "edge_next",
    "hash_state", "hash_token", "hash_edge", "last", "size", "edge_count", "history",
]


def stepped(tokens):
    """Steps a [n, L] block one column per call; returns (answers, state, native)."""
    n, L = tokens.shape
    state = make_inference_state(n, L)
    native = tns.NativeState(state)
    out = np.stack([native.step(tokens[:, j]) for j in range(L)], axis=1) if L else np.zeros((n, 0), np.int64)
    return out, state, native


def prefilled(tokens, L=None):
    n, Lq = tokens.shape
    state = make_inference_state(n, L or max(Lq, 1))
    native = tns.NativeState(state)
    return native.prefill(tokens), state, native


def test_reference_matches_definition():
    rng = np.random.default_rng(1)
    for _, s in random_streams(rng, 27, 40):
        want = [answer_by_definition(s, p) for p in range(len(s))]
        assert reference_answers(s).tolist() == want


@pytest.mark.parametrize(
    "tokens,answers",
    [
        ([1, 2, 3, 1, 2, 4, 1, 2], [-1, -1, -1, 2, 3, -1, 2, 4]),
        ([7, 7, 7], [-1, 7, 7]),
        ([5, 6, 5, 6, 6, 5], [-1, -1, 6, 5, 6, 6]),
        ([1, 2, 2], [-1, -1, 2]),
    ],
)
def test_worked_examples(tokens, answers):
    block = np.array([tokens], np.int64)
    assert stepped(block)[0][0].tolist() == answers
    assert prefilled(block)[0][0].tolist() == answers


@pytest.mark.parametrize("n", [3, 70])
def test_step_and_prefill_match_reference(n):
    rng = np.random.default_rng(n)
    L = 120
    streams = random_streams(rng, n, L)
    tokens = np.stack([s for _, s in streams])
    step_out, step_state, _ = stepped(tokens)
    pre_out, pre_state, _ = prefilled(tokens)
    for i, (kind, s) in enumerate(streams):
        want = reference_answers(s)
        assert np.array_equal(step_out[i], want), (kind, i)
        assert np.array_equal(pre_out[i], want), (kind, i)
    for name in AUTOMATON_ARRAYS:
        assert np.array_equal(getattr(step_state, name), getattr(pre_state, name)), name


def greatest_end_positions_ok(state, row, Lq):
    """lct_value of every state is the greatest end position of its strings."""
    h = state.history[row, :Lq]
    size = state.size[row]
    for v in range(size):
        e = state.lct_value[row, v]
        length = state.length[row, v]
        if v == 0:
            assert e == Lq - 1
            continue
        assert length - 1 <= e < Lq
        word = h[e - length + 1 : e + 1]
        later = [f for f in range(e + 1, Lq) if f >= length - 1 and np.array_equal(h[f - length + 1 : f + 1], word)]
        assert not later, (v, e, later)


def test_prefill_leaves_greatest_end_positions():
    rng = np.random.default_rng(7)
    streams = random_streams(rng, 9, 60)
    tokens = np.stack([s for _, s in streams])
    _, state, _ = prefilled(tokens)
    for row in range(len(streams)):
        greatest_end_positions_ok(state, row, 60)
        # Every node alone in its splay tree, path-parent = suffix link.
        size = state.size[row]
        assert (state.lct_left[row, :size] == -1).all() and (state.lct_right[row, :size] == -1).all()
        assert np.array_equal(state.lct_parent[row, :size], state.suffix_link[row, :size])


@pytest.mark.parametrize("n", [3, 70])
def test_steps_continue_alike_after_step_and_prefill(n):
    rng = np.random.default_rng(100 + n)
    L, head = 90, 50
    streams = random_streams(rng, n, L)
    tokens = np.stack([s for _, s in streams])
    a_state = make_inference_state(n, L)
    a = tns.NativeState(a_state)
    for j in range(head):
        a.step(tokens[:, j])
    b_state = make_inference_state(n, L)
    b = tns.NativeState(b_state)
    b.prefill(np.ascontiguousarray(tokens[:, :head]))
    assert b.position == head and b_state.position == head
    for j in range(head, L):
        ra, rb = a.step(tokens[:, j]), b.step(tokens[:, j])
        assert np.array_equal(ra, rb)
        assert np.array_equal(ra, [reference_answers(tokens[i, : j + 1])[j] for i in range(n)])
    for name in AUTOMATON_ARRAYS:
        assert np.array_equal(getattr(a_state, name), getattr(b_state, name)), name


def test_first_step_and_position_write_back():
    state = make_inference_state(4, 5)
    native = tns.NativeState(state)
    assert native.step(np.array([1, 2, 3, 4])).tolist() == [-1] * 4
    assert native.position == 1 and state.position == 1
    assert native.positions.tolist() == [1] * 4


def test_step_accepts_converted_lists_and_dtypes():
    native = tns.NativeState(make_inference_state(2, 5))
    assert native.step([1, 2]).dtype == np.int64
    assert native.step(np.array([1, 2], np.int32)).tolist() == [1, 2]
    assert native.step(np.array([1.0, 2.0])).tolist() == [1, 2]


def test_step_errors():
    state = make_inference_state(2, 2)
    native = tns.NativeState(state)
    for bad in ([1], [1, 2, 3], [[1, 2]], np.zeros((2, 1), np.int64)):
        with pytest.raises(ValueError, match=r"^tokens must be contiguous int64 \[batch_size\]$"):
            native.step(bad)
    with pytest.raises(TypeError):
        native.step(["a", "b"])
    native.step([1, 2])
    native.step([1, 2])
    history = state.history.copy()
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        native.step([1, 2])
    assert native.position == 2 and np.array_equal(state.history, history)


def test_mode_errors():
    uniform = tns.NativeState(make_inference_state(2, 4))
    ragged = tns.NativeState(make_inference_state(2, 4, ragged=True))
    with pytest.raises(RuntimeError, match="^uniform step is unavailable on a ragged state$"):
        ragged.step([1, 2])
    with pytest.raises(RuntimeError, match="^prefill is unavailable on a ragged state$"):
        ragged.prefill(np.zeros((2, 1), np.int64))
    with pytest.raises(RuntimeError, match="^step_masked requires a ragged state$"):
        uniform.step_masked(np.zeros(2, np.int64), np.ones(2, bool), np.zeros(2, bool))


def test_prefill_errors():
    state = make_inference_state(2, 4)
    native = tns.NativeState(state)
    cases = [
        (np.zeros((2, 3), np.int32), TypeError, "tokens must have dtype int64"),
        (np.asfortranarray(np.zeros((2, 3), np.int64)), ValueError, "tokens must be C-contiguous"),
        (np.zeros(2, np.int64), ValueError, "tokens must be contiguous int64 [batch_size, sequence_length]"),
        (np.zeros((3, 2), np.int64), ValueError, "tokens must be contiguous int64 [batch_size, sequence_length]"),
        (np.zeros((2, 5), np.int64), RuntimeError, "inference state capacity exceeded"),
    ]
    for tokens, exc, message in cases:
        with pytest.raises(exc) as info:
            native.prefill(tokens)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        native.prefill([[1, 2], [3, 4]])  # no conversion
    assert native.position == 0 and (state.size == 1).all()
    native.prefill(np.zeros((2, 4), np.int64))  # Lq = L is accepted
    assert native.position == 4
    with pytest.raises(RuntimeError, match="^prefill requires an empty inference state$"):
        native.prefill(np.zeros((2, 1), np.int64))


def test_prefill_after_step_is_refused():
    native = tns.NativeState(make_inference_state(1, 4))
    native.step([1])
    with pytest.raises(RuntimeError, match="^prefill requires an empty inference state$"):
        native.prefill(np.zeros((1, 1), np.int64))


def test_empty_prefill():
    state = make_inference_state(3, 4)
    native = tns.NativeState(state)
    state.position = 99  # overwritten by the write-back
    out = native.prefill(np.zeros((3, 0), np.int64))
    assert out.shape == (3, 0)
    assert native.position == 0 and state.position == 0
    assert (state.size == 1).all() and (state.edge_count == 0).all()


def test_an_empty_prefill_after_a_failed_step_does_not_hide_what_the_rows_hold():
    # The first step fails in row 1 (its root's tree parent written over):
    # row 0 took its token, the position stayed 0.  A prefill of an empty
    # block changes no row, so the rows still disagree with the position.
    state = make_inference_state(3, 16)
    native = tns.NativeState(state)
    state.lct_parent[1, 0] = 2**31 - 1
    with pytest.raises(RuntimeError, match="^suffix automaton links are corrupted$"):
        native.step(np.array([1, 1, 1]))
    assert native.position == 0 and int(state.size[0]) == 2
    native.prefill(np.zeros((3, 0), np.int64))
    before = snapshot(state)
    with pytest.raises(RuntimeError, match="^position does not match the row's history$"):
        native.step(np.array([2, 2, 2]))
    assert_unchanged(state, before)


def narrow(state, S):
    """Gives a fresh state room for only S automaton states per row."""
    for k in ("head", "suffix_link", "length", "lct_left", "lct_right", "lct_parent", "lct_value", "lct_lazy",
              "lct_lazy_valid", "lct_stack"):
        setattr(state, k, np.ascontiguousarray(getattr(state, k)[:, :S]))
    return state


def test_prefill_state_capacity_error():
    state = narrow(make_inference_state(1, 8), 4)
    native = tns.NativeState(state)
    with pytest.raises(RuntimeError, match="^suffix automaton state capacity exceeded$"):
        native.prefill(np.arange(8, dtype=np.int64).reshape(1, 8))
    assert native.position == 0 and state.position == 0


def test_step_state_capacity_error_leaves_counters():
    state = narrow(make_inference_state(1, 8), 3)
    native = tns.NativeState(state)
    native.step([1])
    native.step([2])
    with pytest.raises(RuntimeError, match="^state capacity exceeded$"):
        native.step([3])
    assert native.position == 2 and state.position == 2
    assert state.size[0] == 3 and state.last[0] == 2


def test_full_hash_table_is_a_capacity_error():
    state = make_inference_state(1, 16)
    for k, d in (("hash_state", np.int32), ("hash_token", np.int64), ("hash_edge", np.int32)):
        setattr(state, k, np.full((1, 4), -1, d))
    native = tns.NativeState(state)
    done = 0
    with pytest.raises(RuntimeError, match="^transition hash capacity exceeded$"):
        for t in range(16):
            before = snapshot(state)
            native.step([t])
            done += 1
    # The step that had no room was refused before it wrote anything.
    assert native.position == done == state.position
    assert_unchanged(state, before)
    assert (state.hash_state != -1).sum() <= 4
    assert state.edge_count[0] <= 4


def test_write_guard_after_construction():
    state = make_inference_state(2, 4)
    native = tns.NativeState(state)
    native.step([1, 2])
    state.lct_value.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        native.step([1, 2])
    assert native.position == 1
    fresh_state = make_inference_state(2, 4)
    fresh = tns.NativeState(fresh_state)
    fresh_state.history.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        fresh.prefill(np.zeros((2, 2), np.int64))
    assert fresh.position == 0 and fresh_state.position == 0


# ---- ragged mode -------------------------------------------------------------------------------


def ragged(n=3, L=6):
    state = make_inference_state(n, L, ragged=True)
    return state, tns.NativeState(state)


@pytest.mark.parametrize("mask_dtype", [bool, np.uint8])
def test_step_masked_follows_each_row(mask_dtype):
    rng = np.random.default_rng(5)
    n, L = 5, 40
    state, native = ragged(n, L)
    histories = [[] for _ in range(n)]
    for _ in range(150):
        active = rng.random(n) < 0.7
        reset = rng.random(n) < 0.1
        for i in range(n):
            if active[i] and not reset[i] and len(histories[i]) >= L:
                reset[i] = True
        tokens = rng.integers(-2, 3, size=n)
        mask_a = (active * (2 if mask_dtype is np.uint8 else 1)).astype(mask_dtype)
        out = native.step_masked(tokens, mask_a, reset.astype(mask_dtype))
        for i in range(n):
            if not active[i]:
                assert out[i] == -1
                continue
            if reset[i]:
                histories[i] = []
            histories[i].append(int(tokens[i]))
            assert out[i] == reference_answers(histories[i])[-1]
        assert native.positions.tolist() == [len(h) for h in histories]
    assert native.position == 0 and state.position == 0


def test_step_masked_reset_only_when_active():
    state, native = ragged(2, 4)
    native.step_masked(np.array([1, 1]), np.ones(2, bool), np.zeros(2, bool))
    out = native.step_masked(np.array([1, 1]), np.array([True, False]), np.array([False, True]))
    assert out.tolist() == [1, -1]
    assert state.positions.tolist() == [2, 1]
    assert state.size[1] == 2  # row 1 was not reset


def test_step_masked_restart_builds_one_token_automaton():
    state, native = ragged(1, 3)
    for t in (4, 5, 6):
        native.step_masked(np.array([t]), np.ones(1, bool), np.zeros(1, bool))
    assert state.positions[0] == 3
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        native.step_masked(np.array([9]), np.ones(1, bool), np.zeros(1, bool))
    out = native.step_masked(np.array([9]), np.ones(1, bool), np.ones(1, bool))
    assert out.tolist() == [-1]
    assert state.positions[0] == 1
    assert (state.size[0], state.edge_count[0], state.last[0]) == (2, 1, 1)
    assert state.history[0, 0] == 9
    assert (state.hash_state[0] != -1).sum() == 1


def test_step_masked_capacity_checked_before_any_row():
    state, native = ragged(3, 4)
    state.positions[:] = [0, 4, 0]
    snapshot = {k: getattr(state, k).copy() for k in AUTOMATON_ARRAYS + ["positions"]}
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        native.step_masked(np.array([1, 2, 3]), np.ones(3, bool), np.zeros(3, bool))
    for k, v in snapshot.items():
        assert np.array_equal(getattr(state, k), v), k
    # An inactive row at capacity is fine.
    native.step_masked(np.array([1, 2, 3]), np.array([1, 0, 1], np.uint8), np.zeros(3, np.uint8))
    assert state.positions.tolist() == [1, 4, 1]


def test_step_masked_negative_position_is_refused_before_any_row():
    state, native = ragged(3, 4)
    state.positions[:] = [0, -1, 0]
    with pytest.raises(RuntimeError, match="^inference state position is negative$"):
        native.step_masked(np.array([1, 2, 3]), np.ones(3, bool), np.zeros(3, bool))
    assert (state.size == 1).all() and state.positions.tolist() == [0, -1, 0]
    # Reset rows start at 0 whatever their position; inactive rows are not looked at.
    out = native.step_masked(np.array([1, 2, 3]), np.array([1, 1, 0], bool), np.array([0, 1, 0], bool))
    assert out.tolist() == [-1, -1, -1]
    assert state.positions.tolist() == [1, 1, 0]


def test_step_masked_argument_errors():
    state, native = ragged(3, 4)
    ok_t, ok_m = np.zeros(3, np.int64), np.ones(3, bool)
    cases = [
        ((np.zeros(3, np.int32), ok_m, ok_m), TypeError, "tokens must have dtype int64"),
        ((np.zeros(4, np.int64), ok_m, ok_m), ValueError, "tokens must be contiguous [batch_size]"),
        ((np.zeros(6, np.int64)[::2], ok_m, ok_m), ValueError, "tokens must be contiguous [batch_size]"),
        ((np.zeros((3, 1), np.int64), ok_m, ok_m), ValueError, "tokens must be contiguous [batch_size]"),
        ((ok_t, np.ones(3, np.int8), ok_m), TypeError, "active and reset must have dtype bool or uint8"),
        ((ok_t, ok_m, np.ones(3, np.float32)), TypeError, "active and reset must have dtype bool or uint8"),
        ((ok_t, np.ones(2, bool), ok_m), ValueError, "active and reset must be contiguous [batch_size]"),
        ((ok_t, ok_m, np.ones(6, bool)[::2]), ValueError, "active and reset must be contiguous [batch_size]"),
        ((ok_t, ok_m, np.ones((3, 1), bool)), ValueError, "active and reset must be contiguous [batch_size]"),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc) as info:
            native.step_masked(*args)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        native.step_masked([1, 2, 3], ok_m, ok_m)  # lists are not converted
    assert state.positions.tolist() == [0, 0, 0]


def test_ragged_positions_write_guard():
    state, native = ragged(2, 4)
    state.positions.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        native.step_masked(np.array([1, 2]), np.ones(2, bool), np.zeros(2, bool))


# ---- pool and threads --------------------------------------------------------------------------


def test_pool_thresholds_and_environment(monkeypatch):
    hw = os.cpu_count() or 1
    monkeypatch.delenv("TARN_NATIVE_THREADS", raising=False)
    small = tns.NativeState(make_inference_state(3, 4))
    small.step([1, 2, 3])
    assert small.worker_count == 0
    small3 = tns.NativeState(make_inference_state(3, 4))
    small3.prefill(np.zeros((3, 2), np.int64))
    assert small3.worker_count == 0

    four = tns.NativeState(make_inference_state(4, 4))
    four.prefill(np.zeros((4, 0), np.int64))
    assert four.worker_count == min(hw, 4, 16) - 1  # created even for an empty block

    big = tns.NativeState(make_inference_state(64, 4))
    assert big.worker_count == 0
    big.step(np.zeros(64, np.int64))
    assert big.worker_count == min(hw, 16) - 1

    # The variable is read when the pool is created, not at import.
    monkeypatch.setenv("TARN_NATIVE_THREADS", "1")
    limited = tns.NativeState(make_inference_state(64, 4))
    limited.step(np.zeros(64, np.int64))
    assert limited.worker_count == 0
    for bad in ("0", "", " 2", "2x", "-2", "99999999999"):
        monkeypatch.setenv("TARN_NATIVE_THREADS", bad)
        native = tns.NativeState(make_inference_state(64, 4))
        native.step(np.zeros(64, np.int64))
        assert native.worker_count == 0, bad
    monkeypatch.setenv("TARN_NATIVE_THREADS", "2")
    two = tns.NativeState(make_inference_state(64, 4))
    two.step(np.zeros(64, np.int64))
    assert two.worker_count == min(hw, 2) - 1
    # An existing pool is kept when the variable changes.
    monkeypatch.setenv("TARN_NATIVE_THREADS", "1")
    two.step(np.zeros(64, np.int64))
    assert two.worker_count == min(hw, 2) - 1


def test_row_error_on_pool_path_reports_first_error(monkeypatch):
    monkeypatch.setenv("TARN_NATIVE_THREADS", "2")
    n = 70
    state = make_inference_state(n, 8)
    failing = [5, 17, 60]
    for k in ("head", "suffix_link", "length", "lct_left", "lct_right", "lct_parent", "lct_value", "lct_lazy",
              "lct_lazy_valid", "lct_stack"):
        setattr(state, k, np.ascontiguousarray(getattr(state, k)[:, :4]))
    native = tns.NativeState(state)
    tokens = np.zeros(n, np.int64)
    native.step(tokens)
    tokens[failing] = 1
    native.step(tokens)  # rows "0 1" and "0 0": three states each
    # "0 1 1" needs a clone (a fifth state); "0 0 0" needs only a fourth.
    with pytest.raises(RuntimeError, match="^state capacity exceeded$"):
        native.step(tokens)
    assert native.worker_count >= 1 or (os.cpu_count() or 1) == 1
    assert native.position == 2 and state.position == 2
    assert (state.size[failing] == 3).all()


def test_two_threads_on_one_object_serialise():
    n, per_thread = 70, 150
    state = make_inference_state(n, 2 * per_thread)
    native = tns.NativeState(state)
    errors = []

    def worker(sign):
        try:
            for k in range(per_thread):
                native.step(np.full(n, sign * (k % 5 + 1), np.int64))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(s,)) for s in (1, -1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert native.position == 2 * per_thread and state.position == 2 * per_thread
    # Whatever the interleaving, the rows hold a consistent automaton of their history.
    replay, replay_state, _ = prefilled(state.history.copy())
    for name in AUTOMATON_ARRAYS:
        assert np.array_equal(getattr(state, name), getattr(replay_state, name)), name


def test_interpreter_lock_released_during_row_work():
    """Python runs on this thread while a prefill on another one is inside
    native code.  Seen by timestamps: this thread's loop iterations that fall
    in the middle half of the time between the prefill's call and its return
    (the ends are left out: there the other thread runs Python itself).  A
    busy machine may not give this thread a core during one whole prefill, so
    a few prefills are tried; a prefill that held the lock would never let
    an iteration in."""
    n, Lq = 4, 100_000
    tokens = np.random.default_rng(0).integers(0, 50, size=(n, Lq))
    inside = 0
    for _attempt in range(5):
        native = tns.NativeState(make_inference_state(n, Lq))
        window: list[float] = []

        def long_prefill(native=native, window=window):
            window.append(time.perf_counter())
            native.prefill(tokens)
            window.append(time.perf_counter())

        t = threading.Thread(target=long_prefill)
        ticks = []
        t.start()
        while t.is_alive():
            ticks.append(time.perf_counter())
        t.join()
        assert native.position == Lq
        t0, t1 = window
        quarter = (t1 - t0) / 4
        inside = sum(t0 + quarter < x < t1 - quarter for x in ticks)
        if inside:
            break
    assert inside > 0


def test_prefill_retry_after_failure_starts_clean():
    # A prefill that fails part-way leaves position 0; retrying with a block
    # that fits gives exactly the state of a fresh prefill.
    block = np.array([[3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8]], np.int64)
    state = narrow(make_inference_state(1, 12), 10)
    native = tns.NativeState(state)
    with pytest.raises(RuntimeError, match="^suffix automaton state capacity exceeded$"):
        native.prefill(block)
    # The failed row is back in the empty form its position 0 describes.
    assert (state.size[0], state.last[0], state.edge_count[0]) == (1, 0, 0)
    assert (state.hash_state == -1).all() and (state.head == -1).all()
    out = native.prefill(block[:, :6])
    fresh_state = narrow(make_inference_state(1, 12), 10)
    fresh_out = tns.NativeState(fresh_state).prefill(block[:, :6])
    assert np.array_equal(out, fresh_out)
    # Transition records past the count and empty hash slots may keep old contents.
    ec = fresh_state.edge_count[0]
    used = fresh_state.hash_state[0] != -1
    for name in AUTOMATON_ARRAYS:
        a, b = getattr(state, name), getattr(fresh_state, name)
        if name == "history":
            a, b = a[:, :6], b[:, :6]
        elif name.startswith("edge_") and name != "edge_count":
            a, b = a[:, :ec], b[:, :ec]
        elif name in ("hash_token", "hash_edge"):
            a, b = a[:, used], b[:, used]
        assert np.array_equal(a, b), name
