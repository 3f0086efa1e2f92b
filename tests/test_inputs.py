"""The companion package's input policy: builders and the drafter refuse what
they cannot use with one-line errors that name the argument, before anything
is allocated; the drafter's backend errors name the backends that draft."""

import numpy as np
import pytest

from tarn_step import Drafter, make_candidate_state, make_inference_state
from tarn_step.backends import BACKENDS
from tarn_step.drafting.drafter import DRAFTING_BACKENDS, can_draft, drafting_backends

# (value, exception, message tail) for a size argument
BAD_SIZES = [
    (1.5, TypeError, "must be an integer, not float"),
    (8.0, TypeError, "must be an integer, not float"),
    ("8", TypeError, "must be an integer, not str"),
    (True, TypeError, "must be an integer, not bool"),
    (np.True_, TypeError, "must be an integer, not bool"),
    (np.float64(4), TypeError, "must be an integer, not float64"),
    (None, TypeError, "must be an integer, not NoneType"),
    (0, ValueError, "must be at least 1, not 0"),
    (-3, ValueError, "must be at least 1, not -3"),
    (np.int32(0), ValueError, "must be at least 1, not 0"),
]

GOOD = {"batch_size": 2, "max_length": 8, "suffix_k": 2, "occurrences_r": 2}

BUILDERS = [
    ("make_inference_state", lambda a: make_inference_state(a["batch_size"], a["max_length"]),
     ("batch_size", "max_length")),
    ("make_inference_state ragged", lambda a: make_inference_state(a["batch_size"], a["max_length"], ragged=True),
     ("batch_size", "max_length")),
    ("make_candidate_state",
     lambda a: make_candidate_state(a["batch_size"], a["max_length"], a["suffix_k"], a["occurrences_r"]),
     ("batch_size", "max_length", "suffix_k", "occurrences_r")),
    ("Drafter exact", lambda a: Drafter(a["batch_size"], a["max_length"], "exact"), ("batch_size", "max_length")),
    ("Drafter candidate",
     lambda a: Drafter(a["batch_size"], a["max_length"], "candidate", occurrences_r=a["occurrences_r"]),
     ("batch_size", "max_length", "occurrences_r")),
    ("Drafter compact", lambda a: Drafter(a["batch_size"], a["max_length"], "compact"), ("batch_size", "max_length")),
]
CASES = [(b, arg, bad) for b in BUILDERS for arg in b[2] for bad in BAD_SIZES]


@pytest.mark.parametrize(("builder", "arg", "bad"), CASES,
                         ids=[f"{b[0]}-{arg}-{bad[0]!r}" for b, arg, bad in CASES])
def test_builders_refuse_sizes_they_cannot_use(builder, arg, bad):
    _, build, _ = builder
    value, exc, tail = bad
    with pytest.raises(exc) as info:
        build(dict(GOOD, **{arg: value}))
    assert str(info.value) == f"{arg} {tail}"


@pytest.mark.parametrize("builder", BUILDERS, ids=[b[0] for b in BUILDERS])
@pytest.mark.parametrize("kind", [int, np.int64, np.uint16])
def test_builders_take_python_and_numpy_integers(builder, kind):
    _, build, _ = builder
    built = build({k: kind(v) for k, v in GOOD.items()})
    assert int(built.batch_size) == GOOD["batch_size"] and type(built.batch_size) is int
    assert int(built.max_length) == GOOD["max_length"] and type(built.max_length) is int


def test_the_backends_that_draft_are_the_ones_the_drafter_takes():
    """The drafter takes its backends (the exact and candidate backends,
    and the compact RLBWT row); every other backend name is refused."""
    drafting = drafting_backends()
    names = list(dict.fromkeys([*BACKENDS, *DRAFTING_BACKENDS]))
    assert drafting == [name for name in names if can_draft(name)]
    for name in names:
        if name in drafting:
            assert Drafter(1, 4, name).backend == name
        else:
            with pytest.raises(ValueError) as info:
                Drafter(1, 4, name)
            assert str(info.value) == f"backend {name!r} cannot draft (backends that draft: {', '.join(drafting)})"
    with pytest.raises(ValueError) as info:
        Drafter(1, 4, "nope")
    assert str(info.value) == f"unknown backend 'nope' (backends that draft: {', '.join(drafting)})"


@pytest.mark.parametrize(("tokens", "message"), [
    ([1.5, 2.0], "prompt must be integers, not float64"),
    ([True, False], "prompt must be integers, not bool"),
    (np.array([object()], dtype=object), "prompt must be integers, not object"),
    (["a"], "prompt must be integers, not <U1"),
])
def test_the_drafter_refuses_tokens_that_are_not_integers(tokens, message):
    d = Drafter(1, 8, "exact")
    with pytest.raises(TypeError) as info:
        d.start(0, tokens)
    assert str(info.value) == message
    assert d.lengths.tolist() == [0] and not d.busy.any()
