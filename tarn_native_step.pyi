"""Exact CPU SAM+LCT and RLBWT backends (no libtorch calls)"""

import typing

import numpy
import numpy.typing

_Int64Like: typing.TypeAlias = typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.int64]]

candidate_abi_version: int
rlbwt_abi_version: int
rlbwt_mc_abi_version: int
rlbwt_compact_abi_version: int

class NativeState:
    """Exact longest-repeated-suffix answers per row, over the adopted arrays of
    a ``_StatefulInferenceState`` (a suffix automaton with hashed transitions
    and a link-cut tree of last end positions per row).  Arguments are
    positional only."""

    def __init__(self, state: object, /) -> None:
        """Adopt the arrays of ``state`` (see ``tarn_step.make_inference_state``)."""

    def step(self, tokens: _Int64Like, /) -> numpy.typing.NDArray[numpy.int64]:
        """Append one token to every row of a uniform state; returns, per row,
        the token that followed the most recent earlier occurrence of the
        longest repeated suffix, or -1 (int64 [batch_size]).  The one method
        that converts its argument: any array-like of batch_size numbers is
        made an int64 array as ``numpy.asarray(tokens, dtype=numpy.int64)``
        does, so floats are cast (1.9 becomes 1), not refused."""

    def step_masked(
        self, tokens: numpy.ndarray, active: numpy.ndarray, reset: numpy.ndarray, /
    ) -> numpy.typing.NDArray[numpy.int64]:
        """Ragged state: append ``tokens[i]`` to each active row at its own
        position, restarting first the active rows whose ``reset`` is set.
        ``tokens`` int64 [batch_size]; masks bool or uint8 [batch_size].
        Inactive rows answer -1.  Takes NumPy arrays only, not converted: a
        list is refused with TypeError (incompatible function arguments)."""

    def prefill(self, tokens: numpy.ndarray, /) -> numpy.typing.NDArray[numpy.int64]:
        """Load an int64 [batch_size, sequence_length] block into an empty
        uniform state; returns the answers ``step`` would have given for every
        position (int64 [batch_size, sequence_length]).  Takes a C-contiguous
        int64 NumPy array only, not converted: a list is refused with
        TypeError (incompatible function arguments)."""

    @property
    def position(self) -> int:
        """Tokens appended so far in a uniform state."""

    @property
    def positions(self) -> numpy.typing.NDArray[numpy.int64]:
        """The live per-row positions array (int64 [batch_size])."""

    @property
    def worker_count(self) -> int:
        """Worker threads of the object's pool; 0 while no pool exists."""

class NativeCandidateState:
    """Up to ``suffix_k`` x ``occurrences_r`` candidates per row and step, over
    the adopted arrays of a ``CandidateState``.  Every step and prefill returns
    the tuple (source, length, state, frequency, count): ``source`` earlier end
    positions (the proposed token is ``history[row, source + 1]``), ``length``
    match lengths, ``state`` automaton states, ``frequency`` occurrence counts
    (int64, last dimension suffix_k * occurrences_r, -1 / 0 past ``count``),
    and ``count`` the number of candidates (int32).  Arguments are positional
    only and arrays are not converted: every method takes NumPy arrays of
    the stated dtype, C-contiguous, and refuses lists with TypeError
    (incompatible function arguments)."""

    def __init__(self, state: object, /) -> None:
        """Adopt the arrays of a ``CandidateState``."""

    def step(self, tokens: numpy.ndarray, /) -> tuple[
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int32],
    ]:
        """Append int64 ``tokens`` [batch_size] to every row of a uniform state;
        outputs [batch_size, K*R] and ``count`` [batch_size]."""

    def step_into(
        self,
        tokens: numpy.ndarray,
        source: numpy.ndarray,
        length: numpy.ndarray,
        state: numpy.ndarray,
        frequency: numpy.ndarray,
        count: numpy.ndarray,
        /,
    ) -> None:
        """``step`` writing into caller-supplied buffers."""

    def reset(self) -> None:
        """Empty every row of a uniform state; ``position`` becomes 0."""

    def step_masked(self, tokens: numpy.ndarray, active: numpy.ndarray, reset: numpy.ndarray, /) -> tuple[
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int32],
    ]:
        """Ragged state: advance the active rows at their own positions,
        restarting first those whose ``reset`` is set."""

    def reset_masked(self, reset: numpy.ndarray, /) -> None:
        """Ragged state: empty the selected rows; their positions become 0."""

    def prefill(self, tokens: numpy.ndarray, /) -> tuple[
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int32],
    ]:
        """Load an int64 [batch_size, N] block into an empty uniform state;
        outputs [batch_size, N, K*R] and ``count`` [batch_size, N]."""

    def prefill_into(
        self,
        tokens: numpy.ndarray,
        source: numpy.ndarray,
        length: numpy.ndarray,
        state: numpy.ndarray,
        frequency: numpy.ndarray,
        count: numpy.ndarray,
        /,
    ) -> None:
        """``prefill`` writing into caller-supplied buffers."""

    def prefill_selected(self, tokens: numpy.ndarray, query_positions: numpy.ndarray, /) -> tuple[
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int32],
    ]:
        """Load the block like ``prefill`` and answer only at the int64
        ``query_positions`` [batch_size, Q] (unique per row, in [0, N));
        outputs [batch_size, Q, K*R] and ``count`` [batch_size, Q]."""

    @property
    def position(self) -> int:
        """Tokens appended so far in a uniform state."""

    @property
    def positions(self) -> numpy.typing.NDArray[numpy.int64]:
        """The live per-row positions array (int64 [batch_size])."""

    @property
    def worker_count(self) -> int:
        """Worker threads of the object's pool; 0 while no pool exists."""

class NativeRLBWTState:
    """Exact longest-repeated-suffix answers per row from a compact online
    Burrows-Wheeler index that the object owns: per row a paged history and a
    B-tree of all history prefixes in co-lexicographic order.  Every row holds
    the same number of tokens (``position``).  Token arguments are never
    converted: they must be C-contiguous int64 NumPy arrays (a list is refused
    with TypeError)."""

    def __init__(self, batch_size: typing.SupportsInt | typing.SupportsIndex,
                 max_length: typing.SupportsInt | typing.SupportsIndex) -> None:
        """An empty state of ``batch_size`` rows of up to ``max_length`` tokens.
        Calling it again on a built object raises RuntimeError."""

    def step(self, tokens: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
        """Append ``tokens[r]`` (int64 [batch_size]) to every row r; returns per
        row the token that followed the most recent earlier occurrence of the
        longest repeated suffix, or -1."""

    def prefill(self, tokens: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
        """Load an int64 [batch_size, sequence_length] block into the empty
        state; returns the answers stepping would give at every position."""

    def prefill_append(self, tokens: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
        """Append an int64 [batch_size, sequence_length] block to every row,
        whatever it holds; returns the answers stepping would give."""

    def reset(self) -> None:
        """Empty every row; ``position`` becomes 0."""

    def row_snapshot(self, batch_index: typing.SupportsInt | typing.SupportsIndex) -> tuple[
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.bool_],
    ]:
        """The row's index entries in order: (PA int64, LCS int64, token int64,
        terminator bool), one element per history prefix."""

    @property
    def position(self) -> int:
        """Tokens appended to every row."""

    @property
    def batch_size(self) -> int: ...

    @property
    def max_length(self) -> int: ...

    @property
    def sources(self) -> numpy.typing.NDArray[numpy.int64]:
        """Per row, where the last append's earlier occurrence ends (-1: none)."""

    @property
    def lrs_lengths(self) -> numpy.typing.NDArray[numpy.int64]:
        """Per row, the last append's longest repeated suffix length."""

    @property
    def run_counts(self) -> numpy.typing.NDArray[numpy.int64]:
        """Per row, the runs of equal symbols in its index."""

    @property
    def storage_bytes(self) -> int:
        """Bytes the state holds."""

    @property
    def storage_breakdown(self) -> dict[str, int]:
        """Bytes by part: state, rows, history, dictionary, arenas, bwt, pa,
        lcs, histograms."""

class NativeRLBWTStateMC(NativeRLBWTState):
    """The same index with 2 or 3 seeded rolling-fingerprint lanes that decide
    suffix comparisons longer than 64 tokens (a Monte-Carlo variant).  It can
    answer wrongly for every seed and lane count: the fingerprints of the
    Thue-Morse sequence collide for every odd base, so after its first 3584
    tokens it reports a longest repeated suffix of 1536 where the true one is
    768.  Use ``NativeRLBWTState`` where answers must be exact."""

    def __init__(self, batch_size: typing.SupportsInt | typing.SupportsIndex,
                 max_length: typing.SupportsInt | typing.SupportsIndex,
                 lanes: typing.SupportsInt | typing.SupportsIndex,
                 seed: typing.SupportsInt | typing.SupportsIndex) -> None: ...

    @property
    def lanes(self) -> int: ...

    @property
    def seed(self) -> int: ...

class NativeRLBWTCompactState(NativeRLBWTState):
    """The same index for tokens 0 .. vocabulary_size - 1 (at most 256), used
    directly as symbols."""

    def __init__(self, batch_size: typing.SupportsInt | typing.SupportsIndex,
                 max_length: typing.SupportsInt | typing.SupportsIndex,
                 vocabulary_size: typing.SupportsInt | typing.SupportsIndex = 256) -> None: ...

    @property
    def vocabulary_size(self) -> int: ...
