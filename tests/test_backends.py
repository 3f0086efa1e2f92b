"""The backend table: every entry builds its class with the options it is
given (in the constructor's order), falls back to its defaults for the
others, and says clearly what it cannot build."""

from __future__ import annotations

import numpy as np
import pytest

from tarn_step.backends import BACKENDS, adopting_backends, get_backend

# Options other than the defaults, per backend that takes any.
GIVEN = {"candidate": {"suffix_k": 3, "occurrences_r": 5}, "rlbwt-mc": {"lanes": 3, "seed": 99},
         "rlbwt-compact": {"vocabulary_size": 17}}


def reported(backend, state, native, option):
    """The value of a constructor option as the built objects report it."""
    return getattr(state if backend.adopts else native, option)


@pytest.mark.parametrize("name", list(BACKENDS))
@pytest.mark.parametrize("how", ["given", "defaults"])
def test_every_backend_is_built_with_its_options(name, how):
    backend = BACKENDS[name]
    options = GIVEN.get(name, {}) if how == "given" else {}
    assert set(options) <= {k for k, _ in backend.defaults}
    state, native = backend.create(3, 20, not_an_option=7, **options)
    assert type(native) is backend.native_class
    sizes = state if backend.adopts else native
    assert (sizes.batch_size, sizes.max_length) == (3, 20)
    assert (state is None) == (not backend.adopts)
    for option, default in backend.defaults:
        assert reported(backend, state, native, option) == options.get(option, default)
    # Built afresh from the positional arguments, the object answers alike.
    again = backend.native_class(*backend.arguments(3, 20, **options))
    tokens = np.array([1, 2, 1], np.int64)
    first, second = native.step(tokens), again.step(tokens)
    for a, b in zip(first if isinstance(first, tuple) else (first,), second if isinstance(second, tuple) else (second,),
                    strict=True):
        np.testing.assert_array_equal(a, b)
    assert backend.held_bytes(state, native) > 0


def test_the_vocabulary_bound_is_the_compact_class_default():
    bounds = {name: b.max_vocabulary for name, b in BACKENDS.items()}
    assert bounds == {"exact": None, "candidate": None, "rlbwt": None, "rlbwt-mc": None,
                      "rlbwt-compact": BACKENDS["rlbwt-compact"].native_class(1, 4).vocabulary_size}


def test_what_a_backend_cannot_build_is_refused_by_name():
    owning = [b for b in BACKENDS.values() if not b.adopts]
    assert [b.name for b in adopting_backends()] == ["exact", "candidate"]
    for backend in owning:
        with pytest.raises(ValueError, match=f"^the {backend.name} backend has no ragged mode$"):
            backend.create(1, 4, ragged=True)
        with pytest.raises(ValueError, match=f"^the {backend.name} backend owns its storage and adopts no state$"):
            backend.build(1, 4)
    for backend in adopting_backends():
        state, native = backend.create(2, 4, ragged=True)
        assert state.positions.tolist() == [0, 0]
    with pytest.raises(ValueError, match=r"^unknown backend 'nope' \(known: exact, candidate, rlbwt, rlbwt-mc, "
                                         r"rlbwt-compact\)$"):
        get_backend("nope")


@pytest.mark.parametrize("name", list(BACKENDS))
def test_the_package_opens_every_backend_by_name(name):
    """tarn_step lists the backends and opens one by name, ready to step: the
    answers of a copy are those of the definition."""
    import tarn_step

    assert tarn_step.backend_names() == list(BACKENDS)
    state, native = tarn_step.open_backend(name, 2, 16)
    assert (state is None) == (not BACKENDS[name].adopts)
    history = [1, 2, 1, 2]
    answers = []
    for t in history:
        out = native.step(np.array([t, t], dtype=np.int64))
        if BACKENDS[name].answers == "candidates":  # the longest match first: the token after its source
            source = out[0][:, 0]
            out = np.where(source >= 0, np.take(history, source + 1, mode="clip"), -1)
        answers.append(out.tolist())
    assert answers == [[-1, -1], [-1, -1], [2, 2], [1, 1]]


def test_the_package_face():
    import tarn_step

    with pytest.raises(ValueError, match="unknown backend 'nope'"):
        tarn_step.open_backend("nope", 1, 4)
    assert all(not name.startswith("_") or name == "__version__" for name in tarn_step.__all__)
    for name in tarn_step.__all__:
        assert getattr(tarn_step, name) is not None, name
