"""Adoption of a _StatefulInferenceState by NativeState."""

import weakref

import numpy as np
import pytest

import tarn_native_step as tns
from suite_helpers import assert_adoption_refused, del_attr, readonly, set_attr, set_item
from tarn_step import make_inference_state
from tarn_step.state import inference_state_layout

ARRAY_ORDER = [
    "history", "head", "edge_token", "edge_target", "edge_next", "hash_state", "hash_token", "hash_edge",
    "suffix_link", "length", "lct_left", "lct_right", "lct_parent", "lct_value", "lct_lazy", "lct_lazy_valid",
    "lct_stack", "last", "size", "edge_count",
]


def test_the_exported_layout_is_the_adoption_order():
    assert [a.name for a in inference_state_layout()] == ARRAY_ORDER
    state = fresh()
    for a in inference_state_layout():
        value = getattr(state, a.name)
        assert value.dtype == np.dtype(a.dtype) and value.ndim == len(a.dims), a.name


def fresh(n=2, L=8, ragged=False):
    return make_inference_state(n, L, ragged)


S = fresh().head.shape[1]
T = fresh().edge_token.shape[1]

CASES = [
    # (id, mutation, exception class, message or None for the interpreter's own)
    ("no-abi", del_attr("native_abi_version"), AttributeError, None),
    ("abi-2", set_attr("native_abi_version", 2), ValueError, "unsupported native state ABI"),
    ("abi-float", set_attr("native_abi_version", 1.5), RuntimeError, None),
    ("history-int32", set_attr("history", lambda a: a.astype(np.int32)), TypeError, "history has an unexpected dtype"),
    ("history-list", set_attr("history", lambda a: a.tolist()), TypeError, "history has an unexpected dtype"),
    ("head-readonly", set_attr("head", readonly), ValueError, "head is readonly"),
    ("lazy-valid-bool", set_attr("lct_lazy_valid", lambda a: a.astype(bool)), TypeError,
     "lct_lazy_valid has an unexpected dtype"),
    ("edge-count-int64", set_attr("edge_count", lambda a: a.astype(np.int64)), TypeError,
     "edge_count has an unexpected dtype"),
    ("missing-lct-stack", del_attr("lct_stack"), AttributeError, None),
    ("missing-position", del_attr("position"), AttributeError, None),
    ("batch-float", set_attr("batch_size", 2.0), RuntimeError, None),
    ("hash-12", set_attr("hash_state", lambda a: np.full((2, 12), -1, np.int32)), ValueError,
     "incompatible _StatefulInferenceState layout"),
    ("hash-12-all", lambda s: [setattr(s, k, np.full((2, 12), -1, d)) for k, d in
                               (("hash_state", np.int32), ("hash_token", np.int64), ("hash_edge", np.int32))],
     ValueError, "hash capacity must be a power of two"),
    ("hash-1d", set_attr("hash_state", lambda a: np.full(16, -1, np.int32)), IndexError, "invalid axis: 1 (ndim = 1)"),
    ("head-1d", set_attr("head", lambda a: np.full(4, -1, np.int32)), IndexError, "invalid axis: 1 (ndim = 1)"),
    ("batch-0", set_attr("batch_size", 0), ValueError, "incompatible _StatefulInferenceState layout"),
    ("max-length-0", set_attr("max_length", 0), ValueError, "incompatible _StatefulInferenceState layout"),
    ("position-negative", set_attr("position", -1), ValueError, "incompatible _StatefulInferenceState layout"),
    ("position-beyond", set_attr("position", 9), ValueError, "incompatible _StatefulInferenceState layout"),
    ("history-short", set_attr("history", lambda a: a[:, :7].copy()), ValueError,
     "incompatible _StatefulInferenceState layout"),
    ("history-3d", set_attr("history", lambda a: a.reshape(2, 8, 1)), ValueError,
     "incompatible _StatefulInferenceState layout"),
    ("last-2d", set_attr("last", lambda a: a.reshape(2, 1)), ValueError, "incompatible _StatefulInferenceState layout"),
    ("lct-stack-short", set_attr("lct_stack", lambda a: a[:, :-1].copy()), ValueError,
     "incompatible _StatefulInferenceState layout"),
    ("size-0", set_item("size", 0, 0), ValueError, "incompatible _StatefulInferenceState counters"),
    ("size-beyond", set_item("size", 1, S + 1), ValueError, "incompatible _StatefulInferenceState counters"),
    ("last-S", set_item("last", 1, S), ValueError, "incompatible _StatefulInferenceState counters"),
    ("last-negative", set_item("last", 0, -1), ValueError, "incompatible _StatefulInferenceState counters"),
    ("edges-T+1", set_item("edge_count", 0, T + 1), ValueError, "incompatible _StatefulInferenceState counters"),
    ("edges-negative", set_item("edge_count", 1, -1), ValueError, "incompatible _StatefulInferenceState counters"),
    ("positions-int32", set_attr("positions", np.zeros(2, np.int32)), TypeError, "positions has an unexpected dtype"),
    ("positions-readonly", set_attr("positions", readonly(np.zeros(2, np.int64))), ValueError,
     "positions must be writable contiguous int64 [batch_size]"),
    ("positions-2d", set_attr("positions", np.zeros((2, 1), np.int64)), ValueError,
     "positions must be writable contiguous int64 [batch_size]"),
    ("positions-short", set_attr("positions", np.zeros(1, np.int64)), ValueError,
     "positions must be writable contiguous int64 [batch_size]"),
    # Two faults: the layout is checked before the positions array.
    ("counters-before-positions", lambda s: (set_item("size", 0, 0)(s), set_attr("positions", np.zeros(2, np.int32))(s)),
     ValueError, "incompatible _StatefulInferenceState counters"),
    ("shapes-before-positions", lambda s: (set_attr("history", lambda a: a[:, :7].copy())(s),
                                           set_attr("positions", np.zeros(1, np.int64))(s)),
     ValueError, "incompatible _StatefulInferenceState layout"),
]


@pytest.mark.parametrize("mutate,exc,message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_adoption_errors(mutate, exc, message):
    state = fresh()
    mutate(state)
    assert_adoption_refused(tns.NativeState, state, exc, message)


def test_abi_checked_before_arrays():
    state = fresh()
    state.native_abi_version = 2
    state.history = "not an array"
    with pytest.raises(ValueError, match="unsupported native state ABI"):
        tns.NativeState(state)


def test_arrays_adopted_in_order():
    # With two bad arrays, the one adopted first is reported.
    for first, second in zip(ARRAY_ORDER, ARRAY_ORDER[1:]):
        state = fresh()
        setattr(state, first, np.zeros(3, np.float32))
        setattr(state, second, np.zeros(3, np.float32))
        with pytest.raises(TypeError, match=f"^{first} has an unexpected dtype$"):
            tns.NativeState(state)


@pytest.mark.parametrize(
    "change,accepted",
    [("hash16", True), ("position=L", True), ("size=S", True), ("edges=T", True)],
)
def test_boundary_layouts_accepted(change, accepted):
    state = fresh()
    if change == "hash16":
        for k, d in (("hash_state", np.int32), ("hash_token", np.int64), ("hash_edge", np.int32)):
            setattr(state, k, np.full((2, 16), -1, d))
    elif change == "position=L":
        state.position = state.max_length
    elif change == "size=S":
        state.size[:] = state.head.shape[1]
    elif change == "edges=T":
        state.edge_count[:] = state.edge_token.shape[1]
    native = tns.NativeState(state)
    assert native.worker_count == 0


def test_position_equal_to_max_length_is_exhausted():
    state = fresh()
    state.position = state.max_length
    native = tns.NativeState(state)
    assert native.position == state.max_length
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        native.step([1, 2])


def test_uniform_positions_mirror_position():
    state = fresh(n=3, L=10)
    state.position = 0
    native = tns.NativeState(state)
    assert native.position == 0
    positions = native.positions
    assert positions.dtype == np.int64 and positions.shape == (3,)
    assert (positions == 0).all()
    native.step([1, 2, 3])
    assert native.positions is positions or np.array_equal(native.positions, positions)
    assert (native.positions == 1).all()


def test_ragged_positions_is_the_attribute_itself():
    state = fresh(ragged=True)
    native = tns.NativeState(state)
    assert native.positions is state.positions
    state.positions[1] = 3
    assert native.positions[1] == 3


def test_ragged_positions_non_contiguous_is_copied():
    state = fresh(n=2, ragged=True)
    state.positions = np.zeros(4, np.int64)[::2]
    native = tns.NativeState(state)
    assert native.positions is not state.positions
    native.step_masked(np.array([5, 6], np.int64), np.ones(2, bool), np.zeros(2, bool))
    assert native.positions.tolist() == [1, 1]
    assert state.positions.tolist() == [0, 0]


def test_non_contiguous_array_is_adopted_as_copy():
    state = fresh(n=2, L=6)
    state.history = np.zeros((6, 2), np.int64).T  # transposed view
    native = tns.NativeState(state)
    native.step([4, 5])
    assert (state.history == 0).all()


def test_rebinding_attribute_later_changes_nothing():
    state = fresh(n=1, L=6)
    native = tns.NativeState(state)
    original = state.history
    state.history = np.zeros((1, 6), np.int64)
    native.step([9])
    assert original[0, 0] == 9 and state.history[0, 0] == 0


class NoWeakref:
    __slots__ = tuple(ARRAY_ORDER) + ("native_abi_version", "batch_size", "max_length", "position")


def copy_into_slots(src):
    obj = NoWeakref()
    for k in NoWeakref.__slots__:
        setattr(obj, k, getattr(src, k))
    return obj


def test_host_without_weak_references():
    obj = copy_into_slots(fresh(n=1, L=5))
    with pytest.raises(TypeError):
        weakref.ref(obj)
    native = tns.NativeState(obj)
    assert native.step([1]).tolist() == [-1]
    assert native.position == 1
    assert obj.position == 0  # nothing written back


def test_state_keeps_no_strong_reference_to_owner():
    state = fresh(n=1, L=5)
    native = tns.NativeState(state)
    ref = weakref.ref(state)
    history = state.history
    del state
    assert ref() is None
    # The arrays stay alive and usable; nothing is written back.
    assert native.step([3]).tolist() == [-1]
    assert history[0, 0] == 3


def test_companion_state_is_weak_referenceable_and_sized():
    state = make_inference_state(4, 100)
    assert weakref.ref(state)() is state
    assert state.hash_state.shape[1] & (state.hash_state.shape[1] - 1) == 0
    assert state.hash_state.shape[1] > state.edge_token.shape[1]


@pytest.mark.parametrize("L", [1, 2, 3, 5, 64])
def test_companion_state_never_overflows(L):
    # The worst cases for states and transitions: all-distinct tokens, a b b b ...,
    # and a stream that clones at almost every step.
    streams = [
        np.arange(L, dtype=np.int64),
        np.array([0] + [1] * (L - 1), dtype=np.int64),
        np.array([0, 1] * L, dtype=np.int64)[:L] if L > 1 else np.zeros(1, np.int64),
        np.array([(i * i) % 3 for i in range(L)], dtype=np.int64),
        np.array([0] * (L // 2) + [1] + [0] * L, dtype=np.int64)[:L],
    ]
    for tokens in streams:
        state = make_inference_state(1, L)
        native = tns.NativeState(state)
        for t in tokens:
            native.step([t])
        state2 = make_inference_state(1, L)
        tns.NativeState(state2).prefill(tokens.reshape(1, -1))
        assert native.position == L


def test_failing_positions_lookup_surfaces():
    class Host:
        pass

    src = fresh()
    host = Host()
    for k, v in vars(src).items():
        setattr(host, k, v)

    class Failing(Host):
        @property
        def positions(self):
            raise KeyError("positions lookup failed")

    failing = Failing()
    failing.__dict__.update(host.__dict__)
    with pytest.raises(KeyError):
        tns.NativeState(failing)


def test_positions_property_annotation():
    assert "numpy.typing.NDArray[numpy.int64]" in tns.NativeState.positions.fget.__doc__
