"""Builder of fresh Python-side states for the candidate backend.

``NativeCandidateState`` adopts the NumPy arrays of a ``CandidateState`` and
works on them in place.  Besides the suffix automaton and the link-cut tree of
the exact backend, every state carries its ``occurrences_r`` most recent end
positions, its occurrence count, and a pending update for its splay children.

Capacity bounds for a history of L tokens (L >= 1), the same as for the exact
backend's state (see ``state.py``):

* states: at most 2L - 1 (L >= 2), the root included; ``S = 2L + 1``.
* transitions: at most 3L - 4 (L >= 3), never deleted, so every one ever added
  is still there; ``T = 3L + 4``.
* hash slots: one per transition; ``H`` is the smallest power of two at least
  2T, so no table is ever more than half full.

The native side refuses an append that does not fit before it writes anything,
and with these sizes no row holding at most ``max_length`` tokens ever meets
such a refusal.
"""

from __future__ import annotations

from .checks import positive_int
from .state import (
    _AutomatonState,
    _check_sizes,
    candidate_state_layout,
    hash_capacity,
    state_capacity,
    transition_capacity,
)

NATIVE_CANDIDATE_ABI_VERSION = 1


class CandidateState(_AutomatonState):
    """The arrays of the candidate backend for ``batch_size`` rows of up to
    ``max_length`` tokens, answering with up to ``suffix_k`` states times
    ``occurrences_r`` positions per step.  Every row starts empty.  A ragged
    state keeps one position per row in ``positions``."""

    def __init__(
        self,
        batch_size: int,
        max_length: int,
        suffix_k: int,
        occurrences_r: int,
        ragged: bool = False,
        touch_pages: bool = False,
    ) -> None:
        n, L = _check_sizes(batch_size, max_length)
        K, R = positive_int(suffix_k, "suffix_k"), positive_int(occurrences_r, "occurrences_r")
        self.native_candidate_abi_version = NATIVE_CANDIDATE_ABI_VERSION
        self.batch_size = n
        self.max_length = L
        self.suffix_k = K
        self.occurrences_r = R
        self.position = 0
        self.ragged_mode = bool(ragged)
        extents = {"n": n, "L": L, "S": state_capacity(L), "T": transition_capacity(L), "H": hash_capacity(L), "R": R}
        self._allocate(candidate_state_layout(), extents, ragged, touch_pages)


def make_candidate_state(
    batch_size: int,
    max_length: int,
    suffix_k: int,
    occurrences_r: int,
    ragged: bool = False,
    touch_pages: bool = False,
) -> CandidateState:
    """A fresh, empty state for ``NativeCandidateState``: uniform by default,
    ragged (with a per-row ``positions`` array) when asked.  ``touch_pages``
    (off by default) writes every page of the arrays now rather than during the
    first steps."""
    return CandidateState(batch_size, max_length, suffix_k, occurrences_r, ragged, touch_pages)
