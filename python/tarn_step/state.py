"""Builders of fresh Python-side states for the automaton backends.

The native classes adopt the NumPy arrays of these objects and work on them in
place, so the arrays must be laid out exactly as the module expects and sized
so that no capacity error can occur while a row holds at most ``max_length``
tokens.

Capacity bounds for a history of L tokens (L >= 1):

* states: a suffix automaton of a string of length L has at most 2L - 1 states
  (L >= 2), the root included; ``S = 2L + 1`` leaves room for every L >= 1.
* transitions: the automaton has at most 3L - 4 transitions (L >= 3), and the
  backends never delete one (a redirection changes a target, a clone adds
  copies that remain), so the number ever added equals the final count;
  ``T = 3L + 4`` covers every L >= 1.
* hash slots: one per transition; ``H`` is the smallest power of two at least
  2T, so the open-addressing table is never more than half full and probes
  stay short.
"""

from __future__ import annotations

import numpy as np

from .checks import positive_int

NATIVE_ABI_VERSION = 1


def state_capacity(max_length: int) -> int:
    return 2 * max_length + 1


def transition_capacity(max_length: int) -> int:
    return 3 * max_length + 4


def hash_capacity(max_length: int) -> int:
    return 1 << (2 * transition_capacity(max_length) - 1).bit_length()


def _check_sizes(batch_size: int, max_length: int) -> tuple[int, int]:
    """The sizes as ints; non-integer or non-positive sizes are refused."""
    return positive_int(batch_size, "batch_size"), positive_int(max_length, "max_length")


def zeros(shape: tuple[int, ...], dtype: type, touch: bool) -> np.ndarray:
    """A zero-filled array.  With ``touch`` every page is written now, so that
    the first steps do not pay for faulting in fresh pages (``np.zeros`` maps
    them lazily, and the first write to each page then costs a page fault in
    the middle of a step)."""
    if not touch:
        return np.zeros(shape, dtype=dtype)
    out: np.ndarray = np.empty(shape, dtype=dtype)
    out.fill(0)
    return out


class _AutomatonState:
    """What the Python-side states of both automaton backends share."""

    def _allocate_automaton(self, n: int, L: int, S: int, T: int, H: int, ragged: bool, touch: bool) -> None:
        """Sets the shared arrays, every row empty: the history, states,
        transitions, the transition table, the tree's links and splay stack,
        the row counters, and per-row positions when the state is ragged.
        ``touch`` writes every page up front (``np.full`` always does)."""
        self.history = zeros((n, L), np.int64, touch)
        self.head = np.full((n, S), -1, dtype=np.int32)
        self.edge_token = zeros((n, T), np.int64, touch)
        self.edge_target = np.full((n, T), -1, dtype=np.int32)
        self.edge_next = np.full((n, T), -1, dtype=np.int32)
        self.hash_state = np.full((n, H), -1, dtype=np.int32)
        self.hash_token = zeros((n, H), np.int64, touch)
        self.hash_edge = np.full((n, H), -1, dtype=np.int32)
        self.suffix_link = np.full((n, S), -1, dtype=np.int32)
        self.length = zeros((n, S), np.int32, touch)
        self.lct_left = np.full((n, S), -1, dtype=np.int32)
        self.lct_right = np.full((n, S), -1, dtype=np.int32)
        self.lct_parent = np.full((n, S), -1, dtype=np.int32)
        self.lct_stack = zeros((n, S), np.int32, touch)
        self.last = np.zeros(n, dtype=np.int32)
        self.size = np.ones(n, dtype=np.int32)
        self.edge_count = np.zeros(n, dtype=np.int32)
        if ragged:
            self.positions = np.zeros(n, dtype=np.int64)

    def nbytes(self) -> int:
        """Bytes held by the state's arrays."""
        return sum(v.nbytes for v in vars(self).values() if isinstance(v, np.ndarray))


class _StatefulInferenceState(_AutomatonState):
    """The arrays of the exact backend: per row a token history, a suffix
    automaton with hashed transitions and a link-cut tree over its suffix links.
    Every row starts empty."""

    def __init__(self, batch_size: int, max_length: int, ragged: bool = False, touch_pages: bool = False) -> None:
        n, L = _check_sizes(batch_size, max_length)
        S, T, H = state_capacity(L), transition_capacity(L), hash_capacity(L)
        self.native_abi_version = NATIVE_ABI_VERSION
        self.batch_size = n
        self.max_length = L
        self.position = 0
        self._allocate_automaton(n, L, S, T, H, ragged, touch_pages)
        self.lct_value = np.full((n, S), -1, dtype=np.int64)
        self.lct_lazy = np.full((n, S), -1, dtype=np.int64)
        self.lct_lazy_valid = zeros((n, S), np.uint8, touch_pages)


def make_inference_state(
    batch_size: int, max_length: int, ragged: bool = False, touch_pages: bool = False
) -> _StatefulInferenceState:
    """A fresh, empty state for ``NativeState``: uniform by default, ragged (with
    a per-row ``positions`` array) when asked.  ``touch_pages``
    (off by default) writes every page of the arrays now rather than during
    the first steps."""
    return _StatefulInferenceState(batch_size, max_length, ragged, touch_pages)
