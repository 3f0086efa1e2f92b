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

from collections.abc import Mapping
from functools import cache
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import numpy.typing as npt

from .checks import positive_int

NATIVE_ABI_VERSION = 1


class AdoptedArray(NamedTuple):
    """One array of an adopted state as the module lays it out."""

    name: str
    """The attribute name."""
    dtype: str
    """The NumPy dtype name: ``"int64"``, ``"int32"`` or ``"uint8"``."""
    dims: tuple[str, ...]
    """The extents by symbol: ``n`` rows, ``L`` tokens per row, ``S`` states,
    ``T`` transitions, ``H`` hash slots, ``R`` occurrences per list."""
    fresh: int
    """The value every element holds in a fresh state (every row empty)."""

    def shape(self, extents: Mapping[str, int]) -> tuple[int, ...]:
        """The array's shape for the given values of the symbols."""
        return tuple(extents[d] for d in self.dims)


def _layout(kind: str) -> tuple[AdoptedArray, ...]:
    # The layouts are the module's own, exported by the companion extension
    # module; imported on first use, so that the package's pure-Python parts
    # (the command's help) work from the sources without a build.
    from . import _native_layout

    return tuple(AdoptedArray(*a) for a in getattr(_native_layout, kind))


@cache
def inference_state_layout() -> tuple[AdoptedArray, ...]:
    """The arrays of a ``_StatefulInferenceState``, in the order ``NativeState``
    adopts them."""
    return _layout("inference_state")


@cache
def candidate_state_layout() -> tuple[AdoptedArray, ...]:
    """The arrays of a ``CandidateState``, in the order ``NativeCandidateState``
    adopts them."""
    return _layout("candidate_state")


def state_capacity(max_length: int) -> int:
    return 2 * max_length + 1


def transition_capacity(max_length: int) -> int:
    return 3 * max_length + 4


def hash_capacity(max_length: int) -> int:
    return 1 << (2 * transition_capacity(max_length) - 1).bit_length()


def _check_sizes(batch_size: int, max_length: int) -> tuple[int, int]:
    """The sizes as ints; non-integer or non-positive sizes are refused."""
    return positive_int(batch_size, "batch_size"), positive_int(max_length, "max_length")


def zeros(shape: tuple[int, ...], dtype: npt.DTypeLike, touch: bool) -> np.ndarray:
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
    """What the Python-side states of both automaton backends share: the arrays
    of the backend's layout, set as attributes of the same names."""

    if TYPE_CHECKING:
        # The array attributes are set from the layout, so type checkers see
        # every attribute the classes do not declare as an array.
        def __getattr__(self, name: str) -> np.ndarray: ...

    def _allocate(
        self, layout: tuple[AdoptedArray, ...], extents: Mapping[str, int], ragged: bool, touch: bool
    ) -> None:
        """Sets every array of ``layout``, every row empty, and per-row
        positions when the state is ragged.  ``touch`` writes every page up
        front (``np.full`` always does)."""
        for a in layout:
            shape = a.shape(extents)
            value = zeros(shape, a.dtype, touch) if a.fresh == 0 else np.full(shape, a.fresh, dtype=a.dtype)
            setattr(self, a.name, value)
        if ragged:
            self.positions = np.zeros(extents["n"], dtype=np.int64)

    def nbytes(self) -> int:
        """Bytes held by the state's arrays."""
        return sum(v.nbytes for v in vars(self).values() if isinstance(v, np.ndarray))


class _StatefulInferenceState(_AutomatonState):
    """The arrays of the exact backend: per row a token history, a suffix
    automaton with hashed transitions and a link-cut tree over its suffix links.
    Every row starts empty."""

    def __init__(self, batch_size: int, max_length: int, ragged: bool = False, touch_pages: bool = False) -> None:
        n, L = _check_sizes(batch_size, max_length)
        self.native_abi_version = NATIVE_ABI_VERSION
        self.batch_size = n
        self.max_length = L
        self.position = 0
        extents = {"n": n, "L": L, "S": state_capacity(L), "T": transition_capacity(L), "H": hash_capacity(L)}
        self._allocate(inference_state_layout(), extents, ragged, touch_pages)


def make_inference_state(
    batch_size: int, max_length: int, ragged: bool = False, touch_pages: bool = False
) -> _StatefulInferenceState:
    """A fresh, empty state for ``NativeState``: uniform by default, ragged (with
    a per-row ``positions`` array) when asked.  ``touch_pages``
    (off by default) writes every page of the arrays now rather than during
    the first steps."""
    return _StatefulInferenceState(batch_size, max_length, ragged, touch_pages)
