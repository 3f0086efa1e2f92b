"""Adoption of a CandidateState by NativeCandidateState, and the builder."""

import weakref

import numpy as np
import pytest

import tarn_native_step as tns
from state_arrays import snapshot
from state_checks import ARRAY_NAMES, assert_row_holds
from suite_helpers import assert_adoption_refused, del_attr, readonly, set_attr, set_item
from tarn_step import CandidateState, make_candidate_state

N, L, K, R = 2, 8, 2, 3


def fresh(ragged=False):
    return make_candidate_state(N, L, K, R, ragged)


def other_dtype(a):
    return a.astype(np.int32 if a.dtype == np.int64 else np.int64)


def hash_arrays(width):
    def mutate(s):
        for name, fill in (("hash_state", -1), ("hash_token", 0), ("hash_edge", -1)):
            setattr(s, name, np.full((N, width), fill, getattr(s, name).dtype))

    return mutate


S = fresh().head.shape[1]
T = fresh().edge_token.shape[1]

CASES = [
    # (id, mutation, ragged, exception class, message or None for the interpreter's own)
    ("no-abi", del_attr("native_candidate_abi_version"), False, ValueError, "unsupported native candidate state ABI"),
    ("abi-2", set_attr("native_candidate_abi_version", 2), False, ValueError,
     "unsupported native candidate state ABI"),
    ("abi-str", set_attr("native_candidate_abi_version", "1"), False, ValueError,
     "unsupported native candidate state ABI"),
    ("abi-before-arrays", lambda s: (delattr(s, "history"), setattr(s, "native_candidate_abi_version", 0)), False,
     ValueError, "unsupported native candidate state ABI"),
    *[(f"{name}-dtype", set_attr(name, other_dtype), False, TypeError, f"{name} has an unexpected dtype")
      for name in ARRAY_NAMES],
    *[(f"{name}-readonly", set_attr(name, readonly), False, ValueError, f"{name} is readonly")
      for name in ARRAY_NAMES],
    ("history-list", set_attr("history", lambda a: a.tolist()), False, TypeError, "history has an unexpected dtype"),
    ("missing-lazy-delta", del_attr("lazy_delta"), False, AttributeError, None),
    ("missing-suffix-k", del_attr("suffix_k"), False, AttributeError, None),
    ("float-batch", set_attr("batch_size", 2.0), False, RuntimeError, None),
    ("head-1d", set_attr("head", lambda a: a[0].copy()), False, IndexError, "invalid axis: 1 (ndim = 1)"),
    ("hash-12", hash_arrays(12), False, ValueError, "incompatible CandidateState layout"),
    ("batch-0", set_attr("batch_size", 0), False, ValueError, "incompatible CandidateState layout"),
    ("max-length-0", set_attr("max_length", 0), False, ValueError, "incompatible CandidateState layout"),
    ("suffix-k-0", set_attr("suffix_k", 0), False, ValueError, "incompatible CandidateState layout"),
    ("occurrences-r-0", set_attr("occurrences_r", 0), False, ValueError, "incompatible CandidateState layout"),
    ("position-negative", set_attr("position", -1), False, ValueError, "incompatible CandidateState layout"),
    ("position-beyond", set_attr("position", L + 1), False, ValueError, "incompatible CandidateState layout"),
    ("history-wide", set_attr("history", np.zeros((N, L + 1), np.int64)), False, ValueError,
     "incompatible CandidateState layout"),
    ("r-mismatch", set_attr("occurrences_r", R + 1), False, ValueError, "incompatible CandidateState layout"),
    ("lazy-prefix-2d", set_attr("lazy_prefix", lambda a: a[:, :, 0].copy()), False, ValueError,
     "incompatible CandidateState layout"),
    ("edge-next-short", set_attr("edge_next", lambda a: a[:, :-1].copy()), False, ValueError,
     "incompatible CandidateState layout"),
    ("last-long", set_attr("last", np.zeros(N + 1, np.int32)), False, ValueError,
     "incompatible CandidateState layout"),
    ("size-0", set_item("size", 1, 0), False, ValueError, "incompatible CandidateState counters"),
    ("last-s", set_item("last", 0, S), False, ValueError, "incompatible CandidateState counters"),
    ("last-negative", set_item("last", 0, -1), False, ValueError, "incompatible CandidateState counters"),
    ("size-beyond", set_item("size", 0, S + 1), False, ValueError, "incompatible CandidateState counters"),
    ("edges-beyond", set_item("edge_count", 1, T + 1), False, ValueError, "incompatible CandidateState counters"),
    ("ragged-without-positions", del_attr("positions"), True, ValueError,
     "ragged candidate state requires positions"),
    ("positions-2d", set_attr("positions", np.zeros((N, 1), np.int64)), True, ValueError,
     "positions must be contiguous int64 [batch_size]"),
    ("positions-short", set_attr("positions", np.zeros(N - 1, np.int64)), True, ValueError,
     "positions must be contiguous int64 [batch_size]"),
    ("positions-int32", set_attr("positions", np.zeros(N, np.int32)), True, TypeError,
     "positions has an unexpected dtype"),
    ("positions-readonly", set_attr("positions", readonly), True, ValueError, "positions is readonly"),
    ("positions-outside", set_item("positions", 1, L + 1), True, ValueError,
     "candidate positions are outside capacity"),
    ("positions-negative", set_item("positions", 0, -1), True, ValueError,
     "candidate positions are outside capacity"),
    ("uniform-positions-outside", set_attr("positions", np.array([0, -2], np.int64)), False, ValueError,
     "candidate positions are outside capacity"),
    # Two faults: the layout is checked before the mode and the positions.
    ("counters-before-positions", lambda s: (set_item("size", 1, 0)(s), set_item("positions", 1, L + 1)(s)), True,
     ValueError, "incompatible CandidateState counters"),
    ("shapes-before-ragged-mode", lambda s: (set_attr("last", np.zeros(N + 1, np.int32))(s), del_attr("positions")(s)),
     True, ValueError, "incompatible CandidateState layout"),
]


@pytest.mark.parametrize("name,mutate,ragged_mode,exc,message", CASES, ids=[c[0] for c in CASES])
def test_construction_errors(name, mutate, ragged_mode, exc, message):
    state = fresh(ragged_mode)
    mutate(state)
    assert_adoption_refused(tns.NativeCandidateState, state, exc, message)


ACCEPTED = [
    ("hash-16", hash_arrays(16)),
    ("position-at-max", set_attr("position", L)),
    ("size-s", set_item("size", 0, S)),
    ("edges-t", set_item("edge_count", 1, T)),
    ("ragged-none", set_attr("ragged_mode", None)),
    ("no-ragged-attribute", del_attr("ragged_mode")),
]


@pytest.mark.parametrize("name,mutate", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_accepted_layouts(name, mutate):
    state = fresh()
    mutate(state)
    native = tns.NativeCandidateState(state)
    assert native.worker_count == 0
    assert native.position == state.position


def test_ragged_mode_truth_value_errors_propagate():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    state = fresh()
    state.ragged_mode = Bad()
    with pytest.raises(ZeroDivisionError):
        tns.NativeCandidateState(state)


def test_position_at_max_length_constructs_but_cannot_step():
    state = fresh()
    state.position = L
    native = tns.NativeCandidateState(state)
    assert native.positions.tolist() == [L] * N
    with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
        native.step(np.zeros(N, np.int64))


def test_uniform_positions_attribute_is_shared_and_checked_by_operations():
    state = fresh()
    state.positions = np.array([0, 3], np.int64)
    native = tns.NativeCandidateState(state)  # uniformity is not checked here
    assert native.positions is state.positions
    with pytest.raises(ValueError, match="^uniform candidate positions are inconsistent$"):
        native.step(np.zeros(N, np.int64))
    state.positions[:] = 0
    native.step(np.zeros(N, np.int64))
    assert state.positions.tolist() == [1, 1]  # the operation wrote the shared array


def test_ragged_positions_are_the_live_attribute():
    state = fresh(ragged=True)
    native = tns.NativeCandidateState(state)
    assert native.positions is state.positions
    native.step_masked(np.array([5, 6], np.int64), np.array([1, 0], np.bool_), np.zeros(N, np.bool_))
    assert state.positions.tolist() == [1, 0]


def test_non_contiguous_attribute_is_adopted_as_a_copy():
    state = fresh()
    state.history = np.asfortranarray(state.history)
    native = tns.NativeCandidateState(state)
    native.step(np.array([4, 5], np.int64))
    assert (state.history == 0).all()  # the native object works on its own copy
    assert native.position == 1


def test_weak_reference_and_write_back():
    state = fresh()
    ref = weakref.ref(state)
    native = tns.NativeCandidateState(state)
    native.step(np.array([1, 2], np.int64))
    assert ref() is state and state.position == 1
    native.reset()
    assert state.position == 0


def test_state_without_weak_references_constructs_and_is_not_written_back():
    class Slotted:
        __slots__ = tuple(vars(fresh()).keys())

    plain = fresh()
    state = Slotted()
    for k, v in vars(plain).items():
        setattr(state, k, v)
    with pytest.raises(TypeError):
        weakref.ref(state)
    native = tns.NativeCandidateState(state)
    native.step(np.array([1, 2], np.int64))
    assert native.position == 1 and state.position == 0


def test_adopted_arrays_are_kept_when_attributes_are_replaced():
    state = fresh()
    native = tns.NativeCandidateState(state)
    history = state.history
    state.history = np.zeros_like(history)
    native.step(np.array([4, 5], np.int64))
    assert history[:, 0].tolist() == [4, 5]
    assert (state.history == 0).all()


def test_readonly_after_construction_refuses_the_next_write():
    state = fresh(ragged=True)
    native = tns.NativeCandidateState(state)
    native.step_masked(np.array([1, 1], np.int64), np.ones(N, np.bool_), np.zeros(N, np.bool_))
    before = snapshot(state)
    state.frequency.flags.writeable = False
    for call in (
        lambda: native.step_masked(np.array([1, 1], np.int64), np.ones(N, np.bool_), np.zeros(N, np.bool_)),
        lambda: native.reset_masked(np.ones(N, np.bool_)),
    ):
        with pytest.raises(ValueError, match="^array is not writeable$"):
            call()
    for name, value in before.items():
        np.testing.assert_array_equal(getattr(state, name), value, err_msg=name)
    # Inactive rows write nothing into the state, so nothing is refused.
    native.step_masked(np.array([1, 1], np.int64), np.zeros(N, np.bool_), np.zeros(N, np.bool_))
    assert state.positions.tolist() == [1, 1]


@pytest.mark.parametrize("op", ["step", "reset", "prefill"])
def test_readonly_after_construction_uniform(op):
    state = fresh()
    native = tns.NativeCandidateState(state)
    if op != "prefill":
        native.step(np.array([1, 2], np.int64))
    before = snapshot(state)
    state.lct_parent.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        if op == "step":
            native.step(np.array([1, 2], np.int64))
        elif op == "reset":
            native.reset()
        else:
            native.prefill(np.ones((N, 3), np.int64))
    for name, value in before.items():
        np.testing.assert_array_equal(getattr(state, name), value, err_msg=name)


def test_class_shape():
    cls = tns.NativeCandidateState
    # No other class of the module is a base (pybind11's own base object is).
    assert [b.__name__ for b in cls.__mro__] == ["NativeCandidateState", "pybind11_object", "object"]
    for name in ("step", "step_into", "reset", "step_masked", "reset_masked", "prefill", "prefill_into",
                 "prefill_selected"):
        assert callable(getattr(cls, name))
    for name in ("position", "positions", "worker_count"):
        assert isinstance(getattr(cls, name), property)
    assert tns.NativeCandidateState.step_into.__doc__.count("numpy.ndarray") == 6


# --- the builder ----------------------------------------------------------------


def test_builder_layout():
    state = make_candidate_state(3, 10, 4, 5)
    assert isinstance(state, CandidateState)
    assert state.native_candidate_abi_version == tns.candidate_abi_version
    assert (state.batch_size, state.max_length, state.suffix_k, state.occurrences_r, state.position) == (3, 10, 4, 5, 0)
    assert state.occurrences.shape[2] == 5 and state.lazy_prefix.shape[2] == 5
    H = state.hash_state.shape[1]
    assert H & (H - 1) == 0 and H >= 2 * state.edge_token.shape[1]
    assert not hasattr(state, "positions") and state.ragged_mode is False
    ragged_state = make_candidate_state(3, 10, 1, 1, ragged=True)
    assert ragged_state.positions.tolist() == [0, 0, 0] and ragged_state.ragged_mode is True
    assert weakref.ref(state)() is state
    assert state.nbytes() == sum(v.nbytes for v in vars(state).values() if isinstance(v, np.ndarray))


@pytest.mark.parametrize("args", [(0, 4, 1, 1), (1, 0, 1, 1), (1, 4, 0, 1), (1, 4, 1, 0)])
def test_builder_refuses_empty_sizes(args):
    with pytest.raises(ValueError):
        make_candidate_state(*args)


@pytest.mark.parametrize("kind", ["one-token", "distinct", "two-tokens", "abb-runs"])
def test_builder_sizes_never_overflow_within_max_length(kind):
    """Streams that maximise states (clones) or transitions fill every row to
    max_length without a capacity error, by steps and by a prefill."""
    L = 64
    rng = np.random.default_rng(5)
    make = {
        "one-token": lambda: np.zeros(L, np.int64),
        "distinct": lambda: np.arange(L, dtype=np.int64),
        "two-tokens": lambda: rng.integers(0, 2, L),
        # a b^k patterns are the classic worst case for states and transitions
        "abb-runs": lambda: np.array(([0] + [1] * 7) * (L // 8), np.int64),
    }[kind]
    blocks = np.stack([make() for _ in range(2)]).astype(np.int64)
    stepped = make_candidate_state(2, L, 2, 2)
    native = tns.NativeCandidateState(stepped)
    for j in range(L):
        native.step(blocks[:, j].copy())
    filled = make_candidate_state(2, L, 2, 2)
    tns.NativeCandidateState(filled).prefill(blocks)
    for i in range(2):
        assert_row_holds(stepped, i, blocks[i])
        assert_row_holds(filled, i, blocks[i])
