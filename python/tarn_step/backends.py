"""The backends of the extension module, registered in one table.

``BACKENDS`` maps a short name to a ``Backend``: the native class, the builder
of the Python-side state it adopts, and what its answers are.  The
``tarn-step`` command, the benchmarks and the drafter look backends up here;
a new backend is one more entry.

Answer kinds:

* ``"token"``: one answer token per row (``NativeState``);
* ``"candidates"``: up to K x R earlier matches per row as (source, length,
  state, frequency, count) (``NativeCandidateState``);
* ``"sources"``: one answer token per row, with the source position and the
  repeated-suffix length of the last step as properties (the RLBWT classes,
  which own their storage: their Python-side state is None).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from .candidate import make_candidate_state
from .state import make_inference_state


@dataclass(frozen=True)
class Backend:
    name: str
    class_name: str
    answers: str
    build_state: Callable[..., Any] | None  # None: the native object owns its storage
    defaults: tuple[tuple[str, Any], ...] = ()  # keyword options beyond the sizes
    max_vocabulary: int | None = None  # tokens must lie in [0, max_vocabulary)

    @property
    def native_class(self) -> type:
        import tarn_native_step

        cls: type = getattr(tarn_native_step, self.class_name)
        return cls

    def create(self, batch_size: int, max_length: int, ragged: bool = False, **options: Any) -> tuple[Any, Any]:
        """A fresh Python-side state and the native object that adopts it.
        Options not used by this backend are ignored; missing ones take the
        defaults."""
        own = {k: options.get(k, v) for k, v in self.defaults}
        if self.build_state is None:
            if ragged:
                raise ValueError(f"the {self.name} backend has no ragged mode")
            return None, self.native_class(batch_size, max_length, **own)
        state = self.build_state(batch_size, max_length, ragged=ragged, **own)
        return state, self.native_class(state)

    @staticmethod
    def held_bytes(state: Any, native: Any) -> int:
        """Bytes the backend holds for its rows."""
        return int(native.storage_bytes) if state is None else int(state.nbytes())


BACKENDS: dict[str, Backend] = {
    "exact": Backend("exact", "NativeState", "token", make_inference_state),
    "candidate": Backend("candidate", "NativeCandidateState", "candidates", make_candidate_state,
                         (("suffix_k", 4), ("occurrences_r", 4))),
    "rlbwt": Backend("rlbwt", "NativeRLBWTState", "sources", None),
    "rlbwt-mc": Backend("rlbwt-mc", "NativeRLBWTStateMC", "sources", None, (("lanes", 2), ("seed", 0x7A3E))),
    "rlbwt-compact": Backend("rlbwt-compact", "NativeRLBWTCompactState", "sources", None, (), 256),
}


def get_backend(name: str) -> Backend:
    try:
        return BACKENDS[name]
    except KeyError:
        raise ValueError(f"unknown backend {name!r} (known: {', '.join(BACKENDS)})") from None
