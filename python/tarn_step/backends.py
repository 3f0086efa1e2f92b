"""The backends of the extension module, registered in one table.

``BACKENDS`` maps a short name to a ``Backend``: the native class, the builder
of the Python-side state it adopts, what its answers are and the keyword
options its constructor takes beyond the sizes.  The ``tarn-step`` command,
the benchmarks, the drafter and the tests look backends up here; a new
backend is one more entry.

Answer kinds (``Backend.answers``), each with a runner of its own in the
command (``tarn_step.cli.runs.RUNNERS``):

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
    defaults: tuple[tuple[str, Any], ...] = ()  # keyword options beyond the sizes, in constructor order

    @property
    def native_class(self) -> type:
        import tarn_native_step

        cls: type = getattr(tarn_native_step, self.class_name)
        return cls

    @property
    def adopts(self) -> bool:
        """Whether the native object adopts the arrays of a Python-side state."""
        return self.build_state is not None

    @property
    def max_vocabulary(self) -> int | None:
        """Tokens must lie in [0, max_vocabulary) at the default options;
        None when any int64 token is taken."""
        vocabulary: int | None = dict(self.defaults).get("vocabulary_size")
        return vocabulary

    def options(self, **given: Any) -> dict[str, Any]:
        """This backend's keyword options: the given ones it takes, the
        defaults for the others; options it does not take are ignored."""
        return {k: given.get(k, v) for k, v in self.defaults}

    def build(self, batch_size: int, max_length: int, ragged: bool = False, **options: Any) -> Any:
        """A fresh Python-side state for the native class to adopt."""
        if self.build_state is None:
            raise ValueError(f"the {self.name} backend owns its storage and adopts no state")
        return self.build_state(batch_size, max_length, ragged=ragged, **self.options(**options))

    def arguments(self, batch_size: int, max_length: int, ragged: bool = False, **options: Any) -> tuple[Any, ...]:
        """The positional arguments of the native constructor: a fresh
        Python-side state, or the sizes and the options."""
        if self.build_state is not None:
            return (self.build(batch_size, max_length, ragged, **options),)
        if ragged:
            raise ValueError(f"the {self.name} backend has no ragged mode")
        return (batch_size, max_length, *self.options(**options).values())

    def create(self, batch_size: int, max_length: int, ragged: bool = False, **options: Any) -> tuple[Any, Any]:
        """A fresh Python-side state (None for a backend that owns its
        storage) and the native object built on it.  Options not used by this
        backend are ignored; missing ones take the defaults."""
        args = self.arguments(batch_size, max_length, ragged, **options)
        return (args[0] if self.adopts else None), self.native_class(*args)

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
    "rlbwt-compact": Backend("rlbwt-compact", "NativeRLBWTCompactState", "sources", None,
                             (("vocabulary_size", 256),)),
}


def get_backend(name: str) -> Backend:
    try:
        return BACKENDS[name]
    except KeyError:
        raise ValueError(f"unknown backend {name!r} (known: {', '.join(BACKENDS)})") from None


def adopting_backends() -> list[Backend]:
    """The backends whose native class adopts a Python-side state, in table order."""
    return [b for b in BACKENDS.values() if b.adopts]


def backend_names() -> list[str]:
    """The names ``open_backend`` takes, in table order."""
    return list(BACKENDS)


def open_backend(name: str, batch_size: int, max_length: int, *, ragged: bool = False,
                 **options: Any) -> tuple[Any, Any]:
    """A fresh native object of the backend ``name`` for ``batch_size`` rows of
    up to ``max_length`` tokens, as (state, native): ``state`` is the
    Python-side state the native object adopts, None for a backend that owns
    its storage.  ``options`` are the backend's keyword options
    (``get_backend(name).defaults``); an unknown name raises ValueError."""
    return get_backend(name).create(batch_size, max_length, ragged, **options)
