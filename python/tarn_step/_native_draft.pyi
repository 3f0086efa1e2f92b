"""Native drafting rows for speculative decoding"""

import typing

import numpy
import numpy.typing

#: The engine's defaults of the keyword parameters (occurrences_r and the
#: policy's), as the engine's own structs hold them.
DEFAULTS: dict[str, int | float]

class NativeDrafter:
    """Drafting rows, one per request, that grow with their history; every operation is one call for the whole batch."""

    def __init__(
        self,
        batch_size: typing.SupportsInt,
        backend: str,
        *,
        max_length: typing.SupportsInt = ...,
        occurrences_r: typing.SupportsInt = ...,
        sticky_match: typing.SupportsInt = ...,
        agreement_window: typing.SupportsInt = ...,
        agreement_min: typing.SupportsInt = ...,
        deletion_skip: typing.SupportsInt = ...,
        half_life: typing.SupportsFloat = ...,
        tree_half_life: typing.SupportsFloat = ...,
        min_probability: typing.SupportsFloat = ...,
        sticky_weight: typing.SupportsFloat = ...,
        sticky_branch_weight: typing.SupportsFloat = ...,
        tree_depth_decay: typing.SupportsFloat = ...,
    ) -> None: ...
    def start(self, row: typing.SupportsInt, prompt: typing.Any) -> None:
        """Gives the row to a new request whose history is the prompt (a one-dimensional sequence or array of integer tokens), replacing what it held."""
    def accept(self, tokens: numpy.typing.NDArray[numpy.int64], counts: numpy.typing.NDArray[numpy.int64]) -> None:
        """Appends the first counts[r] tokens of tokens[r] (int64 [batch_size, m]) to every row r."""
    def accept_rows(self, row_tokens: list[typing.Any] | tuple[typing.Any, ...]) -> None:
        """Appends row_tokens[r] to every row r: None for none, or a one-dimensional sequence or array of integer tokens (plain int64 vectors are read where they lie, other integer vectors converted; bool, float, string and object tokens are refused)."""
    def draft(
        self, k: typing.SupportsInt
    ) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]:
        """Up to k tokens per row: (tokens int64 [batch_size, min(k, max_length)] padded with -1, lengths int64 [batch_size]); no draft is longer than the row's room (max_length less its length)."""
    def draft_odds(
        self, k: typing.SupportsInt, min_odds: typing.SupportsFloat = 0.0
    ) -> tuple[
        numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64]
    ]:
        """draft(k) with the odds of every token (float64 [batch_size, width]: the estimate that it will be accepted, 0 past a row's length), each draft stopping before a token whose odds fall below min_odds: (tokens, lengths, odds)."""
    def draft_tree_odds(
        self, k: typing.SupportsInt, nodes: typing.SupportsInt, min_odds: typing.SupportsFloat = 0.0
    ) -> tuple[
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.float64],
    ]:
        """draft_tree(k, nodes) with the odds of every node, leaving out nodes whose odds fall below min_odds: (tokens, parents, sizes, odds)."""
    def draft_tree(
        self, k: typing.SupportsInt, nodes: typing.SupportsInt
    ) -> tuple[
        numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]
    ]:
        """A tree of at most `nodes` nodes of depth at most k per row: (tokens, parents, sizes); parents come before their children, -1 is the row's last token, unused slots hold -1.  The arrays have as many columns as a tree can have nodes: at most `nodes`, and at most (sources + 1) x min(k, max_length)."""
    def free(self, row: typing.SupportsInt) -> None:
        """Ends the row's request and gives its storage back."""
    def history(self, row: typing.SupportsInt) -> numpy.typing.NDArray[numpy.int64]:
        """A copy of the tokens a row holds."""
    @property
    def lengths(self) -> numpy.typing.NDArray[numpy.int64]:
        """Tokens held per row."""
    @property
    def busy(self) -> numpy.typing.NDArray[numpy.bool_]:
        """Which rows hold a request."""
    @property
    def match_lengths(self) -> numpy.typing.NDArray[numpy.int64]:
        """Length of each row's longest repeated suffix."""
    @property
    def match_frequencies(self) -> numpy.typing.NDArray[numpy.int64]:
        """How often each row's longest repeated suffix occurred before."""
    @property
    def sticky_sources(self) -> numpy.typing.NDArray[numpy.int64]:
        """Each row's sticky source position, -1 for none."""
    @property
    def bytes_held(self) -> int:
        """Bytes of storage the rows hold."""
    @property
    def batch_size(self) -> int:
        """Rows in the batch."""
    @property
    def backend(self) -> str:
        """The rows' backend: "exact", "candidate" or "compact"."""
    @property
    def max_length(self) -> int:
        """Tokens a row may hold."""
