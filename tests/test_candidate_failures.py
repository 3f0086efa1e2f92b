"""What a failed candidate operation leaves behind.

* Capacity (states, transitions, hash slots) is checked for every row before
  any row changes: a step that does not fit changes nothing.
* A prefill that fails part-way leaves every row empty, as it found them.
* A row whose invariants turn out broken in the middle of an append is emptied;
  the positions array then says what every row holds, and a uniform state
  refuses uniform operations until reset.
"""

import numpy as np
import pytest

import tarn_native_step as tns
from state_arrays import assert_unchanged, snapshot
from state_checks import assert_row_holds, plant_broken_slot
from reference import random_streams, reference_rows
from tarn_step import make_candidate_state

K, R = 2, 2


def sized_state(n, L, S, T, H, ragged=False):
    """A fresh state with the given capacities instead of the builder's."""
    state = make_candidate_state(n, L, K, R, ragged)
    fills = {
        "head": -1, "suffix_link": -1, "length": 0, "lct_left": -1, "lct_right": -1, "lct_parent": -1,
        "occurrence_size": 0, "frequency": 0, "lazy_size": 0, "lazy_delta": 0, "lct_stack": 0,
    }
    for name, fill in fills.items():
        setattr(state, name, np.full((n, S), fill, getattr(state, name).dtype))
    for name in ("occurrences", "lazy_prefix"):
        setattr(state, name, np.zeros((n, S, R), np.int64))
    for name, fill in (("edge_token", 0), ("edge_target", -1), ("edge_next", -1)):
        setattr(state, name, np.full((n, T), fill, getattr(state, name).dtype))
    for name, fill in (("hash_state", -1), ("hash_token", 0), ("hash_edge", -1)):
        setattr(state, name, np.full((n, H), fill, getattr(state, name).dtype))
    return state


def streams(seed, n, length, alphabet=3):
    return np.random.default_rng(seed).integers(0, alphabet, size=(n, length)).astype(np.int64)


TIGHT = [
    # (capacities S, T, H; the error met first)
    ((7, 64, 128), "state capacity exceeded"),
    ((64, 6, 128), "transition capacity exceeded"),
    ((64, 64, 4), "transition hash capacity exceeded"),  # the table fills before T is reached
]


@pytest.mark.parametrize("caps,message", TIGHT, ids=[m for _, m in TIGHT])
@pytest.mark.parametrize("n", [3, 70])
def test_a_step_that_does_not_fit_changes_nothing(caps, message, n):
    L = 30
    blocks = streams(len(message) + n, n, L)
    state = sized_state(n, L, *caps)
    native = tns.NativeCandidateState(state)
    buffers = [np.full((n, K * R), 5, np.int64) for _ in range(4)] + [np.full(n, 5, np.int32)]
    for pos in range(L):
        before = snapshot(state)
        try:
            native.step_into(blocks[:, pos].copy(), *buffers)
        except RuntimeError as error:
            assert str(error) == message
            break
        buffers = [np.full_like(b, 5) for b in buffers]
    else:
        pytest.fail("no capacity error")
    assert_unchanged(state, before)
    assert all((b == 5).all() for b in buffers)
    assert native.position == pos and state.position == pos
    assert native.positions.tolist() == [pos] * n
    for i in range(n):
        assert_row_holds(state, i, blocks[i, :pos])
    # The state is still usable: a reset brings it back.
    native.reset()
    native.step(blocks[:, 0].copy())


@pytest.mark.parametrize("caps,message", TIGHT, ids=[m for _, m in TIGHT])
def test_a_masked_step_that_does_not_fit_changes_nothing(caps, message):
    n, L = 3, 30
    blocks = streams(9, n, L)
    state = sized_state(n, L, *caps, ragged=True)
    native = tns.NativeCandidateState(state)
    active, no_reset = np.ones(n, np.bool_), np.zeros(n, np.bool_)
    for pos in range(L):
        before = snapshot(state)
        try:
            native.step_masked(blocks[:, pos].copy(), active, no_reset)
        except RuntimeError as error:
            assert str(error) == message
            break
    else:
        pytest.fail("no capacity error")
    assert_unchanged(state, before)
    for i in range(n):
        assert_row_holds(state, i, blocks[i, :pos])
    # Rows that restart fit again.
    native.step_masked(blocks[:, 0].copy(), active, np.ones(n, np.bool_))
    assert state.positions.tolist() == [1] * n


def test_a_restarted_row_needs_room_for_one_token():
    state = sized_state(2, 4, 1, 4, 4, ragged=True)  # room for the root only
    native = tns.NativeCandidateState(state)
    before = snapshot(state)
    with pytest.raises(RuntimeError, match="^state capacity exceeded$"):
        native.step_masked(np.array([1, 1], np.int64), np.array([0, 1], np.bool_), np.array([0, 1], np.bool_))
    assert_unchanged(state, before)


def test_a_full_hash_table_is_refused_not_probed_forever():
    # Two slots and room for far more transition records: the table fills first.
    state = sized_state(1, 16, 64, 64, 2)
    native = tns.NativeCandidateState(state)
    native.step(np.array([1], np.int64))
    before = snapshot(state)
    with pytest.raises(RuntimeError, match="^transition hash capacity exceeded$"):
        native.step(np.array([2], np.int64))
    assert_unchanged(state, before)
    # With both slots taken, a token whose path is all known still steps: its
    # lookups meet no empty slot and must still end.
    state = sized_state(1, 16, 64, 64, 2)
    native = tns.NativeCandidateState(state)
    native.prefill(np.array([[1, 1]], np.int64))  # transitions (0,1) and (1,1)
    assert int((state.hash_state[0] != -1).sum()) == 2
    with pytest.raises(RuntimeError, match="^transition hash capacity exceeded$"):
        native.step(np.array([1], np.int64))  # needs (2,1): no slot left
    with pytest.raises(RuntimeError, match="^transition hash capacity exceeded$"):
        native.step(np.array([7], np.int64))


@pytest.mark.parametrize("n", [3, 6])
@pytest.mark.parametrize("selected", [False, True])
def test_a_failed_prefill_leaves_every_row_empty(n, selected):
    L = 20
    state = sized_state(n, L, 22, 200, 256)
    native = tns.NativeCandidateState(state)
    # Every row but the last fits (one repeated token: 21 states); the last
    # needs clones beyond 22 states, so the rows before it are loaded first.
    blocks = np.zeros((n, L), np.int64)
    blocks[-1] = streams(4, 1, L)[0]
    with pytest.raises(RuntimeError, match="^state capacity exceeded$"):
        if selected:
            native.prefill_selected(blocks, np.full((n, 1), L - 1, np.int64))
        else:
            native.prefill(blocks)
    assert native.position == 0 and state.position == 0
    assert native.positions.tolist() == [0] * n
    for i in range(n):
        assert_row_holds(state, i, [])
        assert (state.occurrence_size[i] == 0).all() and (state.lct_parent[i] == -1).all()
    # A block that fits loads normally.
    short = blocks[:, :10].copy()
    assert all((a == b).all() for a, b in zip(native.prefill(short), reference_rows(short, K, R)))
    for i in range(n):
        assert_row_holds(state, i, short[i])


def broken_after_prefill(n, block, broken_rows, token):
    """A uniform state whose rows hold `block`, with a broken slot in the given
    rows on the path of `token`, adopted afresh so that the slot counts as used."""
    state = make_candidate_state(n, 16, K, R)
    tns.NativeCandidateState(state).prefill(np.tile(np.array(block, np.int64), (n, 1)))
    for i in broken_rows:
        plant_broken_slot(state, i, int(state.last[i]), token)
    return state, tns.NativeCandidateState(state)


def test_a_row_broken_mid_append_is_emptied_and_positions_say_so():
    state, native = broken_after_prefill(3, [1, 2], [1], 9)
    assert native.position == 2
    with pytest.raises(RuntimeError, match="^duplicate suffix automaton transition$"):
        native.step(np.array([9, 9, 9], np.int64))
    # Row 0 took its token, row 1 was emptied, row 2 was not reached.
    assert native.positions.tolist() == [3, 0, 2]
    assert native.position == 2 and state.position == 2
    assert_row_holds(state, 0, [1, 2, 9])
    assert_row_holds(state, 1, [])
    assert_row_holds(state, 2, [1, 2])
    # Uniform operations refuse the mixed state until it is reset.
    with pytest.raises(ValueError, match="^uniform candidate positions are inconsistent$"):
        native.step(np.array([1, 1, 1], np.int64))
    native.reset()
    blocks = np.array([[3, 3, 4], [3, 4, 3], [4, 4, 4]], np.int64)
    assert all((a == b).all() for a, b in zip(native.prefill(blocks), reference_rows(blocks, K, R)))


def test_a_row_broken_mid_append_on_the_pool():
    n = 70
    state, native = broken_after_prefill(n, [5, 6, 5], [40], 8)
    with pytest.raises(RuntimeError, match="^duplicate suffix automaton transition$"):
        native.step(np.full(n, 8, np.int64))
    positions = native.positions.tolist()
    assert positions[40] == 0
    assert set(positions) <= {0, 3, 4}
    for i in range(n):  # every row holds exactly what its position claims
        assert_row_holds(state, i, [5, 6, 5, 8][: positions[i]])


def test_a_ragged_row_broken_mid_append():
    state = make_candidate_state(3, 16, K, R, ragged=True)
    native = tns.NativeCandidateState(state)
    for t in [1, 2, 3]:
        native.step_masked(np.full(3, t, np.int64), np.array([1, 1, 0], np.bool_), np.zeros(3, np.bool_))
    plant_broken_slot(state, 1, int(state.last[1]), 9)
    native = tns.NativeCandidateState(state)
    with pytest.raises(RuntimeError, match="^duplicate suffix automaton transition$"):
        native.step_masked(np.full(3, 9, np.int64), np.ones(3, np.bool_), np.zeros(3, np.bool_))
    assert state.positions.tolist() == [4, 0, 0]
    assert_row_holds(state, 0, [1, 2, 3, 9])
    assert_row_holds(state, 1, [])
    # Every row goes on from what it holds.
    native.step_masked(np.full(3, 9, np.int64), np.ones(3, np.bool_), np.zeros(3, np.bool_))
    assert state.positions.tolist() == [5, 1, 1]
    assert_row_holds(state, 1, [9])
    assert_row_holds(state, 2, [9])


def test_position_errors_win_over_room_errors_in_step_masked():
    # Row 0 has no room for another state; row 1's position is the problem the
    # row-by-row position pass reports first.
    for bad_position, message in ((-1, "candidate position must be non-negative"),
                                  (8, "candidate state capacity exceeded")):
        state = sized_state(2, 8, 2, 64, 128, ragged=True)
        native = tns.NativeCandidateState(state)
        native.step_masked(np.array([1, 1]), np.array([1, 0], bool), np.zeros(2, bool))
        state.positions[1] = bad_position
        before = snapshot(state)
        with pytest.raises(RuntimeError) as info:
            native.step_masked(np.array([2, 2]), np.ones(2, bool), np.zeros(2, bool))
        assert str(info.value) == message
        assert_unchanged(state, before)


@pytest.mark.parametrize(
    "frozen,operation",
    [
        ("history", "reset"),
        ("occurrences", "reset"),
        ("lazy_prefix", "reset_masked"),
        ("edge_token", "reset_masked"),
        ("history", "empty prefill"),
    ],
)
def test_operations_need_only_the_arrays_they_write(frozen, operation):
    ragged = operation == "reset_masked"
    state = make_candidate_state(2, 8, K, R, ragged)
    native = tns.NativeCandidateState(state)
    if ragged:
        native.step_masked(np.array([1, 2]), np.ones(2, bool), np.zeros(2, bool))
    elif operation == "reset":
        native.step(np.array([1, 2]))
    getattr(state, frozen).flags.writeable = False
    if operation == "reset":
        native.reset()
        assert native.position == 0
    elif operation == "reset_masked":
        native.reset_masked(np.array([1, 0], bool))
        assert state.positions.tolist() == [0, 1]
    else:
        out = native.prefill(np.zeros((2, 0), np.int64))
        assert out[0].shape == (2, 0, K * R)
    assert state.size[0] == 1
