"""What the test suites share: the backends they run (from the package's
backend table, with the small options the suites build them with), the
mutations the adoption tables apply to a Python-side state, arrays in the
forms an argument check must refuse, and the candidate suites' streams and
answer comparison.  (Byte snapshots of a state are in ``state_arrays``.)"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from state_arrays import snapshot
from tarn_step.backends import BACKENDS
from reference import random_streams

# --------------------------------------------------------------------------
# Backends

#: Options of the small states the suites build: two suffix states and two
#: positions each for the candidate backend.
SMALL_OPTIONS: dict[str, dict[str, Any]] = {"candidate": {"suffix_k": 2, "occurrences_r": 2}}


def small_state(name: str, batch_size: int, max_length: int, ragged: bool = False) -> Any:
    """A fresh Python-side state of the backend ``name`` with the suites' small options."""
    return BACKENDS[name].build(batch_size, max_length, ragged, **SMALL_OPTIONS.get(name, {}))


# --------------------------------------------------------------------------
# Mutations of a Python-side state: each returns a function of the state


def set_attr(name: str, value: Any) -> Callable[[Any], None]:
    """Sets attribute ``name`` to ``value``, or to ``value(old)`` when callable."""
    def mutate(s: Any) -> None:
        setattr(s, name, value(getattr(s, name)) if callable(value) else value)

    return mutate


def del_attr(name: str) -> Callable[[Any], None]:
    return lambda s: delattr(s, name)


def set_item(name: str, index: Any, value: Any) -> Callable[[Any], None]:
    """Writes ``value`` at ``index`` of the array attribute ``name``."""
    def mutate(s: Any) -> None:
        getattr(s, name)[index] = value

    return mutate


def assert_adoption_refused(cls: type, state: Any, exc: type[BaseException], message: str | None) -> None:
    """Building ``cls`` on ``state`` raises ``exc`` with ``message`` (None: the
    interpreter's own message, not checked) and changes no array of the state."""
    before = snapshot(state)
    with pytest.raises(exc) as info:
        cls(state)
    if message is not None:
        assert str(info.value) == message
    for k, v in before.items():  # a failed construction writes nothing
        np.testing.assert_array_equal(getattr(state, k), v, err_msg=k)


# --------------------------------------------------------------------------
# Arrays an argument check must refuse (or convert)


def readonly(a: np.ndarray) -> np.ndarray:
    """A read-only copy of ``a``."""
    a = a.copy()
    a.flags.writeable = False
    return a


def unaligned(values: Any, dtype: Any = np.int64) -> np.ndarray:
    """``values`` in an array that starts one byte past an aligned address."""
    values = np.asarray(values, dtype)
    raw = np.zeros(values.nbytes + 1, np.uint8)[1:]
    out = raw.view(dtype).reshape(values.shape)
    out[...] = values
    return out


# --------------------------------------------------------------------------
# Candidate suites


def streams(seed: int, n: int, length: int) -> np.ndarray:
    """``n`` random rows of ``length`` tokens, of the reference's mixed kinds."""
    return np.stack([s for _, s in random_streams(np.random.default_rng(seed), n, length)])


def assert_candidate_answers(got: Any, want: Any, where: str = "") -> None:
    """The five candidate outputs (source, length, state, frequency, count)
    equal, dtype and values."""
    for name, g, w in zip(("source", "length", "state", "frequency", "count"), got, want, strict=True):
        assert g.dtype == w.dtype, f"{name} {where}"
        np.testing.assert_array_equal(g, w, err_msg=f"{name} {where}")
