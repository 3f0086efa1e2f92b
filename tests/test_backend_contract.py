"""What every adopted-state backend promises alike: a refused operation changes
nothing, the pool and the calling thread give the same answers, misuse of the
state or of the arguments raises a clear error instead of corrupting a row."""

from __future__ import annotations

import dataclasses
import gc
import warnings

import numpy as np
import pytest

import tarn_native_step as tns
from state_arrays import assert_unchanged, snapshot
from suite_helpers import small_state, unaligned
from tarn_step import make_candidate_state
from tarn_step.backends import BACKENDS, Backend, adopting_backends


@dataclasses.dataclass(frozen=True)
class Case:
    """A backend of the package's table that adopts a Python-side state,
    built with the suites' small options."""

    backend: Backend

    @property
    def name(self) -> str:
        return self.backend.name

    @property
    def cls(self) -> type:
        return self.backend.native_class

    def build(self, n, L, ragged=False):
        return small_state(self.name, n, L, ragged)

    def make(self, n, L, ragged=False):
        state = self.build(n, L, ragged)
        return state, self.cls(state)

    def answers(self, result):
        """The comparable part of an operation's result."""
        return [np.asarray(a) for a in result] if isinstance(result, tuple) else [np.asarray(result)]


CASES = [Case(b) for b in adopting_backends()]


@pytest.fixture(params=CASES, ids=lambda b: b.name)
def backend(request) -> Case:
    return request.param


def shrink_transitions(state, T):
    """Gives a fresh state room for only T transitions per row."""
    old = state.edge_token.shape[1]
    for name, value in list(vars(state).items()):
        if isinstance(value, np.ndarray) and value.ndim == 2 and value.shape[1] == old and name != "history":
            setattr(state, name, np.full((value.shape[0], T), value.flat[0], value.dtype))
    return state


def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b, strict=True))


# Row 1 holds distinct tokens and needs 2k - 1 transitions for k
# tokens; rows 0 and 2 repeat one token and need k.  With room for 6, the
# fourth column is refused for row 1 only.
COLUMNS = np.array([[7, 7, 7, 7], [1, 2, 3, 4], [7, 7, 7, 7]], np.int64)
RETRY = np.array([7, 1, 7], np.int64)  # fits: row 1 needs one more transition


def fresh_answers(backend, columns, retry, ragged):
    """The retry's answers on a roomy state fed the same history."""
    state, native = backend.make(3, 16, ragged)
    for c in columns.T:
        step(native, c, ragged)
    return backend.answers(step(native, retry, ragged))


def step(native, tokens, ragged):
    tokens = np.ascontiguousarray(tokens, np.int64)
    if ragged:
        ones = np.ones(len(tokens), np.bool_)
        return native.step_masked(np.asarray(tokens, np.int64), ones, np.zeros_like(ones))
    return native.step(np.asarray(tokens, np.int64))


@pytest.mark.parametrize("ragged", [False, True], ids=["step", "step_masked"])
def test_a_step_a_row_has_no_room_for_changes_nothing(backend, ragged):
    state = shrink_transitions(backend.build(3, 16, ragged), 6)
    native = backend.cls(state)
    for c in COLUMNS[:, :3].T:
        step(native, c, ragged)
    before, position = snapshot(state), native.position
    with pytest.raises(RuntimeError, match="^transition capacity exceeded$"):
        step(native, COLUMNS[:, 3], ragged)
    assert_unchanged(state, before)
    assert native.position == position == state.position
    # The next step answers as a run that never saw the refused column.
    assert same(backend.answers(step(native, RETRY, ragged)), fresh_answers(backend, COLUMNS[:, :3], RETRY, ragged))


def test_a_prefill_a_row_has_no_room_for_changes_nothing(backend):
    state = shrink_transitions(backend.build(3, 16, False), 6)
    native = backend.cls(state)
    before = snapshot(state)
    with pytest.raises(RuntimeError, match="^transition capacity exceeded$"):
        native.prefill(COLUMNS)  # contiguous
    assert_unchanged(state, before)
    assert native.position == 0
    block = np.ascontiguousarray(COLUMNS[:, :3])
    _, roomy = backend.make(3, 16)
    assert same(backend.answers(native.prefill(block)), backend.answers(roomy.prefill(block)))
    assert same(backend.answers(native.step(RETRY)), backend.answers(roomy.step(RETRY)))


@pytest.mark.parametrize("ragged", [False, True], ids=["step", "step_masked"])
def test_an_array_made_read_only_is_refused_before_any_row(backend, ragged):
    state, native = backend.make(3, 8, ragged)
    step(native, [1, 2, 3], ragged)
    for name in ("positions", "length", "last"):
        target = native.positions if name == "positions" else getattr(state, name)
        target.flags.writeable = False
        before = snapshot(state)
        with pytest.raises(ValueError, match="^array is not writeable$"):
            step(native, [4, 5, 6], ragged)
        assert_unchanged(state, before)
        target.flags.writeable = True
    assert native.positions.tolist() == [1, 1, 1]


def test_pool_and_calling_thread_agree(backend):
    rng = np.random.default_rng(5)
    block = rng.integers(0, 3, size=(70, 40))
    _, small = backend.make(3, 64)
    _, large = backend.make(70, 64)
    first = [a[:3] for a in backend.answers(large.prefill(block))]
    assert same(first, backend.answers(small.prefill(block[:3])))
    for _ in range(5):
        column = rng.integers(0, 3, size=70)
        assert same([a[:3] for a in backend.answers(large.step(column))], backend.answers(small.step(column[:3])))


# Misuse of the adopted state.

def test_a_lowered_ragged_position_is_refused(backend):
    state, native = backend.make(2, 8, ragged=True)
    for t in [1, 2, 3, 4]:
        step(native, [t, t], True)
    state.positions[0] = 0
    before = snapshot(state)
    with pytest.raises(RuntimeError, match="^position does not match the row's history$"):
        step(native, [5, 5], True)
    assert_unchanged(state, before)
    # A reset row starts over whatever its position said.
    native.step_masked(np.array([9, 9]), np.ones(2, np.bool_), np.array([1, 0], np.bool_))
    assert state.positions.tolist() == [1, 5]


def test_every_row_is_held_to_what_it_took_through_masked_steps(backend):
    # Rows take tokens, sit steps out and start over; after every step a
    # position moved one up or down is refused before any row changes,
    # whichever row it is and whatever that row did in the step.
    rng = np.random.default_rng(3)
    state, native = backend.make(3, 32, ragged=True)
    _, twin = backend.make(3, 32, ragged=True)
    for _ in range(12):
        tokens = rng.integers(0, 3, 3).astype(np.int64)
        active, reset = rng.random(3) < 0.7, rng.random(3) < 0.2
        assert same(backend.answers(native.step_masked(tokens, active, reset)),
                    backend.answers(twin.step_masked(tokens, active, reset)))
        for row in range(3):
            only = np.arange(3) == row
            kept = int(native.positions[row])
            for moved in (kept - 1, kept + 1):
                if moved < 0:
                    continue
                native.positions[row] = moved
                before = snapshot(state)
                with pytest.raises(RuntimeError, match="^position does not match the row's history$"):
                    native.step_masked(np.zeros(3, np.int64), only, np.zeros(3, np.bool_))
                assert_unchanged(state, before)
                native.positions[row] = kept


def test_two_objects_on_one_state_stay_consistent(backend):
    state, first = backend.make(2, 16)
    second = backend.cls(state)
    _, alone = backend.make(2, 16)
    rng = np.random.default_rng(1)
    for k in range(12):
        tokens = rng.integers(0, 3, size=2)
        native = first if k % 2 else second
        assert same(backend.answers(native.step(tokens)), backend.answers(alone.step(tokens)))
    assert first.position == second.position == state.position == 12


def test_arrays_shared_only_in_part_are_refused(backend):
    state, native = backend.make(2, 8)
    other = backend.build(2, 8, False)
    other.history = state.history
    with pytest.raises(ValueError, match="^state arrays are already adopted by another native object$"):
        backend.cls(other)
    del native
    gc.collect()
    backend.cls(other)  # the first object is gone, so its arrays are free


def test_a_new_object_on_the_same_state_replaces_the_old_one(backend):
    state, native = backend.make(2, 8)
    native.step(np.array([1, 2]))
    native = backend.cls(state)  # the old object still lives while the new one adopts
    native.step(np.array([1, 2]))
    assert native.position == 2


@pytest.mark.parametrize("name", ["history", "length"])
def test_an_array_reallocated_behind_the_module_is_refused(backend, name):
    state, native = backend.make(2, 8)
    native.step(np.array([1, 2]))
    getattr(state, name).resize((2, getattr(state, name).shape[1] + 64), refcheck=False)
    with pytest.raises(RuntimeError, match=f"^{name} was changed after it was adopted$"):
        native.step(np.array([1, 2]))


def set_in_place(a, attribute, value):
    """Sets the shape or strides attribute of the array object itself, which
    recent NumPy releases deprecate but still do."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        setattr(a, attribute, value)


def reshaped(a):
    """Another shape over the same data, set on the array object itself: one
    dimension fewer (a one-dimensional array gets one more)."""
    shape = a.shape
    set_in_place(a, "shape", (a.size,) if a.ndim > 1 else (1, a.size))
    return lambda: set_in_place(a, "shape", shape)


def rotated(shape):
    return shape[1:] + shape[:1]


def extents_rotated(a):
    """The same number of dimensions, other extents, over the same data."""
    shape = a.shape
    set_in_place(a, "shape", rotated(shape))
    return lambda: set_in_place(a, "shape", shape)


def strides_set(a):
    """Column-major strides over the same bytes, written into the shape
    buffer in place (which stays where it was)."""
    strides = a.strides
    set_in_place(a, "strides", np.asfortranarray(np.empty(a.shape, a.dtype)).strides)
    return lambda: set_in_place(a, "strides", strides)


def resized_to_the_same_size(a):
    """resize() to the same number of elements: nothing is reallocated, the
    extents are written over in place."""
    shape = a.shape
    a.resize(rotated(shape) if a.ndim > 1 else (1, a.size), refcheck=False)
    return lambda: a.resize(shape, refcheck=False)


# Changes made to an adopted array object between two operations that keep
# its data where it was: each is refused until it is undone.  A check that
# compared only where the shape buffers lie would miss them, as NumPy writes
# strides and resized extents into the buffer in place and may hand a freed
# buffer straight back to the next reshape.
IN_PLACE_CHANGES = [reshaped, extents_rotated, strides_set, resized_to_the_same_size]


@pytest.mark.parametrize("name", ["history", "last", "occurrences"])
@pytest.mark.parametrize("change", IN_PLACE_CHANGES, ids=lambda c: c.__name__)
def test_an_array_changed_in_place_is_refused_until_it_is_put_back(backend, change, name):
    state, native = backend.make(2, 8)
    _, twin = backend.make(2, 8)
    if not hasattr(state, name):
        pytest.skip(f"{backend.name} adopts no {name}")
    array = getattr(state, name)
    if change in (extents_rotated, strides_set) and array.ndim == 1:
        pytest.skip("a one-dimensional array has no other extents or strides over the same bytes")
    if change in (extents_rotated, resized_to_the_same_size) and array.ndim > 1 and array.shape == rotated(array.shape):
        pytest.skip("the array's extents read the same rotated")
    for tokens in ([1, 2], [3, 2]):
        assert same(backend.answers(native.step(np.array(tokens))), backend.answers(twin.step(np.array(tokens))))
    undo = change(array)
    before, position = snapshot(state), native.position
    for _ in range(2):  # refused each time, not only once
        with pytest.raises(RuntimeError, match=f"^{name} was changed after it was adopted$"):
            native.step(np.array([1, 2]))
    assert_unchanged(state, before)
    assert native.position == position
    undo()
    for tokens in ([1, 2], [1, 3]):
        assert same(backend.answers(native.step(np.array(tokens))), backend.answers(twin.step(np.array(tokens))))


@pytest.mark.parametrize("counter,value", [("last", 10**6), ("size", 0), ("size", 10**6), ("edge_count", -1)])
def test_counters_written_over_are_refused(backend, counter, value):
    state, native = backend.make(2, 8)
    native.step(np.array([1, 2]))
    getattr(state, counter)[1] = value
    before = snapshot(state)
    with pytest.raises(RuntimeError, match="^row counters are outside the state's capacities$"):
        native.step(np.array([1, 2]))
    assert_unchanged(state, before)


def test_unaligned_arrays_are_refused_where_nothing_converts_them(backend):
    state, native = backend.make(2, 8, ragged=True)
    tokens = unaligned([1, 2])
    assert not tokens.flags.aligned
    with pytest.raises(ValueError, match="^tokens must be aligned to its item size$"):
        native.step_masked(tokens, np.ones(2, np.bool_), np.zeros(2, np.bool_))
    state = backend.build(2, 8, False)
    last = unaligned([0, 0])
    assert not last.flags.aligned
    state.last = last.astype(np.int32)  # a copy, aligned: accepted
    backend.cls(state)
    bad = backend.build(2, 8, False)
    raw = np.zeros(bad.history.size * 8 + 8, np.uint8)[4:-4].view(np.int64).reshape(bad.history.shape)
    bad.history = raw
    with pytest.raises(ValueError, match="^history must be aligned to its item size$"):
        backend.cls(bad)


def test_the_exact_step_converts_unaligned_tokens():
    exact = Case(BACKENDS["exact"])
    _, native = exact.make(2, 8)
    _, plain = exact.make(2, 8)
    for values in ([1, 2], [1, 3], [1, 2]):
        tokens = unaligned(values)
        assert not tokens.flags.aligned
        assert native.step(tokens).tolist() == plain.step(np.array(values)).tolist()


@pytest.mark.parametrize("storage", ["history", "positions"])
def test_tokens_inside_the_state_storage_are_refused(backend, storage):
    state, native = backend.make(2, 8)
    native.step(np.array([1, 2]))
    source = native.positions if storage == "positions" else state.history
    before = snapshot(state)
    with pytest.raises(ValueError, match="must not overlap"):
        native.step(source.reshape(-1)[:2])
    with pytest.raises(ValueError, match="must not overlap"):
        native.prefill(source.reshape(-1)[:2].reshape(2, 1))
    assert_unchanged(state, before)


def test_an_instance_never_initialised_raises_on_every_member(backend):
    bare = backend.cls.__new__(backend.cls)
    members = [m for m in vars(backend.cls) if not m.startswith("_")]
    assert {"step", "prefill", "position", "positions", "worker_count"} <= set(members)
    arguments = {"step": 1, "step_masked": 3, "prefill": 1, "step_into": 6, "prefill_into": 6,
                 "prefill_selected": 2, "reset_masked": 1}
    for member in members:
        with pytest.raises(RuntimeError, match=f"^{backend.cls.__name__} is not initialised$"):
            value = getattr(bare, member)
            if callable(value):
                value(*[np.zeros(2, np.int64)] * arguments.get(member, 0))


# Links written over: every walk is bounded and every index checked, so the
# step is refused with one message and the row it reached is emptied.
LINK_FAULTS = [
    # (array, how it is written over in row 1, the token that walks into it)
    ("suffix_link", lambda st: st.suffix_link[1].__setitem__(int(st.last[1]), 10**6), 9),
    ("suffix_link", lambda st: st.suffix_link[1].__setitem__(slice(1, int(st.size[1])), -7), 9),
    ("hash_edge", lambda st: st.hash_edge[1].__setitem__(st.hash_state[1] != -1, 10**6), 1),
    ("edge_target", lambda st: st.edge_target[1].__setitem__(slice(0, int(st.edge_count[1])), 10**6), 1),
    ("lct_parent", lambda st: st.lct_parent[1].__setitem__(slice(0, int(st.size[1])), 2**31 - 1), 1),
    ("lct_parent", lambda st: st.lct_parent[1].__setitem__(slice(1, None), np.arange(1, st.lct_parent.shape[1])), 1),
    ("lct_left", lambda st: st.lct_left[1].__setitem__(slice(0, int(st.size[1])), -5), 1),
]


@pytest.mark.parametrize("array,corrupt,token", LINK_FAULTS, ids=[f"{a}-{k}" for k, (a, _, _) in enumerate(LINK_FAULTS)])
def test_links_written_over_are_refused_and_the_row_is_emptied(backend, array, corrupt, token):
    state, native = backend.make(3, 16, ragged=True)
    for t in [1, 2, 1, 2, 3, 1, 2]:
        step(native, [t, t, t], True)
    corrupt(state)
    with pytest.raises(RuntimeError, match="^suffix automaton links are corrupted$"):
        step(native, [token, token, token], True)
    # Row 0 took its token, row 1 was emptied, row 2 was not reached; the
    # positions say so, and every row goes on from what it holds.
    assert native.positions.tolist() == [8, 0, 7]
    assert int(state.size[1]) == 1 and int(state.edge_count[1]) == 0
    _, fresh = backend.make(1, 16, ragged=True)
    for t in [4, 5, 4, 5]:
        answers = backend.answers(step(native, [t, t, t], True))
        assert same([a[1:2] for a in answers], backend.answers(step(fresh, [t], True)))


def test_a_state_resized_behind_an_object_does_not_block_new_states(backend):
    state, native = backend.make(2, 8)
    native.step(np.array([1, 2]))
    for name in ("history", "head", "length", "last"):
        array = getattr(state, name)
        array.resize((array.shape[0] + 1,) + array.shape[1:], refcheck=False)
    # Fresh states may be given the memory the resized arrays let go of.
    for _ in range(20):
        _, other = backend.make(2, 8)
        other.step(np.array([1, 2]))
    with pytest.raises(RuntimeError, match="was changed after it was adopted$"):
        native.step(np.array([1, 2]))


def test_read_only_positions_are_refused_even_when_no_row_is_active(backend):
    state, native = backend.make(2, 4, ragged=True)
    native.positions.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        native.step_masked(np.array([1, 2]), np.zeros(2, np.bool_), np.ones(2, np.bool_))


def test_an_abi_version_that_is_an_integer_object_equal_to_one_is_taken():
    state = make_candidate_state(1, 4, 1, 1)
    state.native_candidate_abi_version = np.int64(1)
    assert tns.NativeCandidateState(state).step(np.array([3], np.int64))[4].tolist() == [0]
    for bad in (1.0, "1", np.int64(2)):
        state.native_candidate_abi_version = bad
        with pytest.raises(ValueError, match="^unsupported native candidate state ABI$"):
            tns.NativeCandidateState(state)


# Every counter the module adopts, written over with each of its extreme
# values: the next step is refused before any row changes, and once the
# counter is put back the rows go on as if the refused step never happened.
HUGE = {"int32": 2**31 - 1, "int64": 2**62}


def counter_extremes(state, native, name):
    """(label, value) pairs for the counter `name`: 0, capacity - 1,
    capacity, -1 and a huge value of its dtype."""
    array = native.positions if name == "positions" else getattr(state, name)
    capacity = {"last": state.head.shape[1], "size": state.head.shape[1],
                "edge_count": state.edge_token.shape[1], "positions": state.history.shape[1]}[name]
    return [("0", 0), ("capacity-1", capacity - 1), ("capacity", capacity), ("-1", -1),
            ("huge", HUGE[array.dtype.name])]


COUNTERS = [(name, label) for name in ("last", "size", "edge_count", "positions")
            for label in ("0", "capacity-1", "capacity", "-1", "huge")]


@pytest.mark.parametrize("ragged", [False, True], ids=["step", "step_masked"])
@pytest.mark.parametrize("name,label", COUNTERS, ids=[f"{n}={v}" for n, v in COUNTERS])
def test_a_counter_written_over_with_an_extreme_is_refused_before_any_row_changes(backend, ragged, name, label):
    if name == "positions" and not ragged and backend.name == "exact":
        pytest.skip("a uniform exact state keeps its positions privately and never reads them")
    history = np.array([[1, 2, 1, 2, 3, 1], [5, 6, 6, 5, 6, 6], [7, 7, 7, 7, 7, 7]], np.int64)
    state, native = backend.make(3, 16, ragged)
    _, twin = backend.make(3, 16, ragged)
    for column in history.T:
        step(native, column, ragged)
        step(twin, column, ragged)
    array = native.positions if name == "positions" else getattr(state, name)
    value = dict(counter_extremes(state, native, name))[label]
    kept = int(array[1])
    if value == kept:
        pytest.skip("the row already holds this value")
    array[1] = value
    before, position = snapshot(state), native.position
    with pytest.raises((RuntimeError, ValueError)):
        step(native, [4, 4, 4], ragged)
    assert_unchanged(state, before)
    assert native.position == position
    array[1] = kept
    for column in ([4, 6, 7], [1, 5, 7]):
        assert same(backend.answers(step(native, column, ragged)), backend.answers(step(twin, column, ragged)))
