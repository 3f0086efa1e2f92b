"""The module never freezes the interpreter, never aborts the process, and
never reaches an object that was not built: property reads from several
threads before NumPy is in use, running out of memory on the calling thread and
on the pool, and instances made with ``__new__`` alone or built twice.

The first two run in child processes: a deadlock there is a timeout and an
abort an exit status, where in this process either would end the test run."""

from __future__ import annotations

import functools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tarn_native_step as tns
from tarn_step.backends import BACKENDS

from sanitizers import SANITIZED
from suite_helpers import SMALL_OPTIONS

HERE = os.path.dirname(__file__)
# Generous: the child needs well under a second when nothing hangs.
CHILD_TIMEOUT = 120


def run_child(code: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter; a hang fails the test."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=HERE, capture_output=True,
                              text=True, timeout=CHILD_TIMEOUT, env={**os.environ, **(env or {})})
    except subprocess.TimeoutExpired:
        pytest.fail("the child process hung (a deadlock)")


# --- several threads reading properties of a new object -----------------------

# The options the suite builds each backend with, beyond the sizes.
OPTIONS = {**SMALL_OPTIONS, "rlbwt-mc": {"lanes": 2, "seed": 7}, "rlbwt-compact": {"vocabulary_size": 4}}
# Per RLBWT class, the child's expression that builds one (the child imports no NumPy).
RLBWT_MAKERS = {name: f"tns.{b.class_name}{b.arguments(1, 10, **OPTIONS.get(name, {}))!r}"
                for name, b in BACKENDS.items() if not b.adopts}
# Members that build arrays or dicts while other threads wait for the state.
READERS = ["o.sources", "o.lrs_lengths", "o.run_counts", "o.row_snapshot(0)", "o.storage_breakdown"]

CONTENTION = """
    import sys, threading
    import tarn_native_step as tns
    assert "numpy" not in sys.modules  # NumPy's set-up happens under contention
    o = {make}
    ts = [threading.Thread(target=lambda: [{read} for _ in range(200)]) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print("done")
"""


@pytest.mark.parametrize("repeat", range(2))
@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("kind", sorted(RLBWT_MAKERS))
def test_concurrent_reads_before_numpy_is_in_use_finish(kind: str, read: str, repeat: int) -> None:
    child = run_child(CONTENTION.format(make=RLBWT_MAKERS[kind], read=read))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["done"]


# --- running out of memory ----------------------------------------------------


# Each attempt runs with the address space capped a little above what the
# process uses, the first on the main thread, which has never thrown; caps from tight
# to loose, so that memory runs out at many different places.  Every attempt
# ends in MemoryError or succeeds, and the process lives on.
OUT_OF_MEMORY = """
    import resource, threading
    import numpy as np
    import tarn_native_step as tns

    def cap(margin):
        with open("/proc/self/status") as f:
            used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + margin, resource.RLIM_INFINITY))

    def uncap():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def on_new_thread(operation):
        errors = []

        def run():
            try:
                operation()
            except BaseException as e:
                errors.append(e)

        t = threading.Thread(target=run)
        t.start()
        t.join()
        if errors:
            raise errors[0]

    {setup}
    outcomes = []

    def attempt(margin):
        cap(margin)
        try:
            {operation}
            outcomes.append("done")
        except MemoryError:
            outcomes.append("MemoryError")
        finally:
            uncap()

    for margin in {margins}:
        attempt(margin)
        {cleanup}
    print(*outcomes)
"""

KIB = 1024
# name: (setup, operation, cleanup after each attempt, caps above the use).
OOM_CASES = {
    "constructor": ("pass", "tns.NativeRLBWTState(4_000_000, 100)", "pass", [48 << 20]),
    "constructor compact": ("pass", "tns.NativeRLBWTCompactState(2_000_000, 100, 256)", "pass", [48 << 20]),
    # The rows run on the calling thread; each first append takes a history page.
    "step": ("s = tns.NativeRLBWTState(100_000, 8); tokens = np.arange(100_000, dtype=np.int64)",
             "s.step(tokens)", "s.reset()", [k * 192 * KIB for k in range(1, 14)] + [48 << 20]),
    # The same on a thread that has never thrown, with room for its stack.
    "step on a new thread": ("s = tns.NativeRLBWTState(100_000, 8); tokens = np.arange(100_000, dtype=np.int64)",
                             "on_new_thread(lambda: s.step(tokens))", "s.reset()", [48 << 20]),
    # The pool exists before the first cap; its workers run out while they append.
    "prefill on the pool": (
        "s = tns.NativeRLBWTState(64, 1 << 20); s.prefill(np.zeros((64, 1), np.int64)); s.reset(); "
        "block = np.random.default_rng(1).integers(0, 256, (64, 4096))",
        "s.prefill(block)", "s.reset()", [k * 192 * KIB for k in range(1, 14)]),
}


@pytest.mark.skipif(SANITIZED, reason="a sanitizer runtime reserves more address space than any cap leaves")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.parametrize("case", sorted(OOM_CASES))
def test_running_out_of_memory_raises_memory_error(case: str) -> None:
    setup, operation, cleanup, margins = OOM_CASES[case]
    child = run_child(OUT_OF_MEMORY.format(setup=setup, operation=operation, cleanup=cleanup, margins=margins),
                      env={"TARN_NATIVE_THREADS": "2"})
    assert child.returncode == 0, child.stderr
    outcomes = child.stdout.split()
    assert len(outcomes) == len(margins) and set(outcomes) <= {"MemoryError", "done"}, outcomes
    assert "MemoryError" in outcomes, outcomes


# --- instances that were never built, and built twice -------------------------


# Per class, the arguments of its constructor: one row of up to 8 tokens.
CONSTRUCTORS = {b.native_class: functools.partial(b.arguments, 1, 8, **OPTIONS.get(name, {}))
                for name, b in BACKENDS.items()}
OWNING = [b.native_class for b in BACKENDS.values() if not b.adopts]  # the RLBWT classes

_ROW = np.zeros(1, np.int64)
_BLOCK = np.zeros((1, 1), np.int64)
_MASK = np.ones(1, np.bool_)
# Per method, arguments of the right kinds (the instance is what is wrong).
METHOD_ARGUMENTS: dict[str, tuple[object, ...]] = {
    "step": (_ROW,),
    "step_masked": (_ROW, _MASK, _MASK),
    "prefill": (_BLOCK,),
    "prefill_append": (_BLOCK,),
    "reset": (),
    "row_snapshot": (0,),
    "step_into": (_ROW,) * 6,
    "reset_masked": (_MASK,),
    "prefill_into": (_BLOCK,) * 6,
    "prefill_selected": (_BLOCK, _MASK),
}


def _members(cls: type) -> list[str]:
    return sorted(name for name in dir(cls) if not name.startswith("_"))


def _use(obj: object, cls: type, name: str) -> object:
    if isinstance(getattr(cls, name), property):
        return getattr(obj, name)
    return getattr(obj, name)(*METHOD_ARGUMENTS[name])


@pytest.mark.parametrize("cls", list(CONSTRUCTORS), ids=lambda c: c.__name__)
def test_every_member_of_an_instance_never_built_raises(cls: type) -> None:
    members = _members(cls)
    methods = {name for name in members if not isinstance(getattr(cls, name), property)}
    assert methods <= set(METHOD_ARGUMENTS)
    for name in members:
        for _ in range(2):  # a second use finds nothing left behind by the first
            obj = cls.__new__(cls)
            # Inherited members name the instance's own class, not the base.
            with pytest.raises(RuntimeError, match=f"^{cls.__name__} is not initialised$"):
                _use(obj, cls, name)
            del obj


@pytest.mark.parametrize("cls", list(CONSTRUCTORS), ids=lambda c: c.__name__)
def test_an_instance_built_after_new_works_and_cannot_be_built_again(cls: type) -> None:
    obj = cls.__new__(cls)
    obj.__init__(*CONSTRUCTORS[cls]())
    before = obj.position
    with pytest.raises(RuntimeError, match=f"^{cls.__name__} is already initialised$"):
        obj.__init__(*CONSTRUCTORS[cls]())
    assert obj.position == before


@pytest.mark.parametrize("cls", OWNING, ids=lambda c: c.__name__)
def test_a_second_init_keeps_the_rows(cls: type) -> None:
    obj = cls(*CONSTRUCTORS[cls]())
    obj.prefill(np.array([[1, 2, 1]], np.int64))
    snapshot = obj.row_snapshot(0)
    with pytest.raises(RuntimeError, match="is already initialised"):
        obj.__init__(2, 16)
    assert (obj.position, obj.batch_size, obj.max_length) == (3, 1, 8)
    for kept, now in zip(snapshot, obj.row_snapshot(0)):
        np.testing.assert_array_equal(kept, now)


def test_a_refused_construction_leaves_an_instance_that_can_still_be_built() -> None:
    obj = tns.NativeRLBWTState.__new__(tns.NativeRLBWTState)
    with pytest.raises(ValueError, match="batch_size must be > 0"):
        obj.__init__(0, 8)
    with pytest.raises(RuntimeError, match="^NativeRLBWTState is not initialised$"):
        obj.position
    obj.__init__(2, 8)
    assert (obj.batch_size, obj.position) == (2, 0)


def test_a_subclass_that_skips_the_base_constructor_is_refused_cleanly() -> None:
    class Derived(tns.NativeRLBWTCompactState):
        pass

    obj = Derived.__new__(Derived)
    with pytest.raises(RuntimeError, match="^Derived is not initialised$"):
        obj.vocabulary_size
    with pytest.raises(RuntimeError, match="^Derived is not initialised$"):
        obj.sources
    obj.__init__(1, 8, 4)
    with pytest.raises(RuntimeError, match="^Derived is already initialised$"):
        obj.__init__(1, 8, 4)
    assert obj.vocabulary_size == 4


# Each child initialises instances of one class (made with __new__, and of a
# Python subclass whose __init__ calls another class's) with every class's
# __init__, and prints what each did: only a class's own __init__ builds it;
# any other raises TypeError, and the process lives on.
CROSS_INIT = """
    import tarn_native_step as tns
    from tarn_step.backends import BACKENDS
    options = {options!r}
    made = {{b.native_class: (name, b) for name, b in BACKENDS.items()}}
    target = tns.{target}
    for base, (name, b) in made.items():
        args = b.arguments(1, 8, **options.get(name, {{}}))

        class Sub(target):
            def __init__(self):
                base.__init__(self, *args)

        for make in (lambda: target.__new__(target), None):
            try:
                if make is None:
                    obj = Sub()
                else:
                    obj = make()
                    base.__init__(obj, *args)
                outcome = "built" if obj.position == 0 else "wrong"
            except TypeError as e:
                assert "\\n" not in str(e)
                outcome = "TypeError"
            print(base.__name__, outcome)
"""


@pytest.mark.parametrize("target", list(CONSTRUCTORS), ids=lambda c: c.__name__)
def test_another_class_init_on_an_instance_raises_and_never_aborts(target: type) -> None:
    child = run_child(CROSS_INIT.format(options=OPTIONS, target=target.__name__))
    assert child.returncode == 0, child.stderr
    seen = [line.split() for line in child.stdout.splitlines()]
    expected = [[cls.__name__, "built" if cls is target else "TypeError"]
                for cls in CONSTRUCTORS for _ in range(2)]
    assert seen == expected


def test_a_base_init_on_a_derived_instance_names_both_classes() -> None:
    obj = tns.NativeRLBWTStateMC.__new__(tns.NativeRLBWTStateMC)
    with pytest.raises(TypeError, match=r"^NativeRLBWTState\.__init__\(\) cannot initialise a NativeRLBWTStateMC "
                                        r"object; call NativeRLBWTStateMC\.__init__\(\)$"):
        tns.NativeRLBWTState.__init__(obj, 2, 10)
    with pytest.raises(RuntimeError, match="^NativeRLBWTStateMC is not initialised$"):
        obj.position
    obj.__init__(2, 10, 2, 7)
    assert obj.batch_size == 2
