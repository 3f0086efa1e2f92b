"""The module as Python sees it: docstring, attributes, classes, signatures."""

import os
import shutil
import subprocess
import sys

import pytest

import tarn_native_step as tns
from tarn_step import make_inference_state


def test_docstring_and_abi_attributes():
    assert tns.__doc__ == "Exact CPU SAM+LCT and RLBWT backends (no libtorch calls)"
    for name in ("candidate_abi_version", "rlbwt_abi_version", "rlbwt_mc_abi_version", "rlbwt_compact_abi_version"):
        value = getattr(tns, name)
        assert type(value) is int and value == 1, name


def test_native_state_class_shape():
    cls = tns.NativeState
    assert cls.__module__ == "tarn_native_step"
    assert hasattr(cls, "_pybind11_conduit_v1_")
    for name in ("step", "step_masked", "prefill"):
        assert callable(getattr(cls, name))
    for name in ("position", "positions", "worker_count"):
        assert isinstance(getattr(cls, name), property)
    # No module-level functions.
    assert not [n for n, v in vars(tns).items() if callable(v) and not isinstance(v, type) and not n.startswith("__")]


def test_signatures_show_argument_kinds():
    assert ("arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.int64]]"
            in tns.NativeState.step.__doc__)
    assert "numpy.typing.NDArray[numpy.int64]" in tns.NativeState.step.__doc__
    assert tns.NativeState.step_masked.__doc__.count("numpy.ndarray") == 3
    assert "numpy.ndarray" in tns.NativeState.prefill.__doc__


def test_arguments_are_positional_only():
    native = tns.NativeState(make_inference_state(1, 4))
    with pytest.raises(TypeError):
        native.step(tokens=[1])
    with pytest.raises(TypeError):
        tns.NativeState(state=make_inference_state(1, 4))


def test_properties_are_read_only():
    native = tns.NativeState(make_inference_state(1, 4))
    for name in ("position", "positions", "worker_count"):
        with pytest.raises(AttributeError):
            setattr(native, name, 0)


def test_rebinding_abi_attribute_changes_nothing_inside():
    old = tns.candidate_abi_version
    try:
        tns.candidate_abi_version = 7
        native = tns.NativeState(make_inference_state(1, 4))
        assert native.step([3]).tolist() == [-1]
    finally:
        tns.candidate_abi_version = old


def test_subinterpreters_are_refused():
    _interpreters = pytest.importorskip("_interpreters")
    interp = _interpreters.create()
    try:
        err = _interpreters.run_string(interp, "import tarn_native_step")
    finally:
        _interpreters.destroy(interp)
    assert err is not None and "subinterpreters" in err.msg


def test_import_under_another_interpreter_version_fails_cleanly(tmp_path):
    import glob

    candidates = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[12]*/bin/python3.1[12]")))
    candidates += ["/usr/bin/python3.12", "/usr/bin/python3.11"]
    other = next((c for c in candidates if os.access(c, os.X_OK)), None)
    if other is None:
        pytest.skip("no other CPython version on this machine")
    shutil.copy(tns.__file__, tmp_path / "tarn_native_step.so")
    probe = subprocess.run(
        [other, "-c", "import tarn_native_step"], cwd=tmp_path, capture_output=True, text=True, timeout=600
    )
    # Refused with an ImportError (by the loader or by the version check), never a crash.
    assert probe.returncode == 1
    assert "ImportError" in probe.stderr


def test_five_classes_in_registration_order():
    classes = [n for n, v in vars(tns).items() if isinstance(v, type)]
    assert classes == ["NativeState", "NativeCandidateState", "NativeRLBWTState", "NativeRLBWTStateMC",
                       "NativeRLBWTCompactState"]
    for name in classes:
        assert hasattr(getattr(tns, name), "_pybind11_conduit_v1_")
    assert tns.NativeRLBWTStateMC.__mro__[1] is tns.NativeRLBWTState
    assert tns.NativeRLBWTCompactState.__mro__[1] is tns.NativeRLBWTState
