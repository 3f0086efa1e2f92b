"""The type stubs shipped with the module describe the built module: every
class, method, property and signature, checked by mypy's stubtest."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize(("module", "allowlist"), [
    ("tarn_native_step", ["--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt")]),
    ("tarn_step._native_draft", ["--allowlist", str(ROOT / "tests" / "stubtest_allowlist_draft.txt")]),
    ("tarn_step._native_layout", []),
])
def test_stubs_match_the_built_module(tmp_path, module, allowlist):
    env = dict(os.environ, MYPYPATH=str(ROOT))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, *allowlist],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=1800,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_version_comes_from_the_build():
    import tomllib

    import tarn_step

    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert tarn_step.__version__ == project["version"]


def _stub_docstrings(stub: Path):
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        from stub_docstrings import stub_docstrings
    finally:
        sys.path.pop(0)
    return stub_docstrings(stub.read_text())


def _assert_help_shows(module, entries):
    """Every docstring of a module's stubs is the built module's docstring of
    the same class, method or property (or of the module itself)."""
    for cls_name, member, doc in entries:
        if cls_name == "":
            assert module.__doc__ == doc
            continue
        cls = getattr(module, cls_name)
        if member == "":
            assert cls.__doc__ == doc, cls_name
            continue
        attr = vars(cls)[member]
        runtime = attr.__doc__
        if isinstance(attr, property):
            assert runtime == doc, (cls_name, member)
        else:  # pybind11 puts the signature first, then the docstring
            assert runtime.rstrip("\n").endswith("\n\n" + doc), (cls_name, member, runtime)


def test_help_shows_the_docstrings_of_the_stubs():
    """help() on either extension module shows what IDEs show: the stubs are
    the one place their docstrings are written."""
    import pydoc

    import tarn_native_step
    from tarn_step import _native_draft

    entries = _stub_docstrings(ROOT / "tarn_native_step.pyi")
    documented = {(cls, member) for cls, member, _ in entries}
    assert ("", "") in documented
    for cls in ("NativeState", "NativeCandidateState", "NativeRLBWTState", "NativeRLBWTStateMC",
                "NativeRLBWTCompactState"):
        assert (cls, "") in documented, cls
    for cls in ("NativeState", "NativeCandidateState"):
        for member in ("__init__", "step", "step_masked", "prefill", "position", "positions", "worker_count"):
            assert (cls, member) in documented, (cls, member)
    _assert_help_shows(tarn_native_step, entries)
    page = pydoc.render_doc(tarn_native_step.NativeRLBWTState, renderer=pydoc.plaintext)
    for cls_name, member, doc in entries:
        if cls_name == "NativeRLBWTState" and member:
            assert doc.splitlines()[0] in page, member

    draft_entries = _stub_docstrings(ROOT / "python" / "tarn_step" / "_native_draft.pyi")
    public = {name for name, value in vars(_native_draft.NativeDrafter).items()
              if not name.startswith("_") and (callable(value) or isinstance(value, property))}
    assert public <= {member for cls, member, _ in draft_entries if cls == "NativeDrafter"}
    _assert_help_shows(_native_draft, draft_entries)


USER_SCRIPT = '''\
import numpy as np
import numpy.typing as npt

import tarn_native_step
import tarn_step
from tarn_step import Drafter, make_candidate_state, make_inference_state

native = tarn_native_step.NativeState(make_inference_state(batch_size=2, max_length=64))
answers: npt.NDArray[np.int64] = native.step([1, 2])
position: int = native.position
cand = tarn_native_step.NativeCandidateState(make_candidate_state(2, 64, 2, 2))
source, length, state, frequency, count = cand.prefill(np.zeros((2, 4), dtype=np.int64))
counts: npt.NDArray[np.int32] = count
rl = tarn_native_step.NativeRLBWTCompactState(2, 64, vocabulary_size=16)
breakdown: dict[str, int] = rl.storage_breakdown
pa, lcs, token, terminator = rl.row_snapshot(0)
flags: npt.NDArray[np.bool_] = terminator
drafter = Drafter(2, 64, "candidate")
drafter.start(0, np.array([1, 2, 1], dtype=np.int64))
tokens, lengths = drafter.draft(4)
version: str = tarn_step.__version__
'''

WRONG_SCRIPT = '''\
import tarn_native_step
from tarn_step import Drafter

rl = tarn_native_step.NativeRLBWTState(2, 64)
a: str = rl.position
b: str = rl.storage_breakdown
c: str = Drafter(1, 8).draft(2)
'''


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy_cache")


def _mypy_strict(tmp_path, cache, source):
    """mypy --strict on a user script outside the source tree, against the
    installed packages only."""
    script = tmp_path / "user_script.py"
    script.write_text(source)
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), str(script)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=900,
    )


def test_mypy_strict_passes_a_user_script_against_the_installed_package(tmp_path, mypy_cache):
    result = _mypy_strict(tmp_path, mypy_cache, USER_SCRIPT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_sees_the_installed_types(tmp_path, mypy_cache):
    """The stubs and the package's own annotations are what mypy checks
    against: wrong uses are errors, not silently Any."""
    result = _mypy_strict(tmp_path, mypy_cache, WRONG_SCRIPT)
    assert result.returncode == 1, result.stdout + result.stderr
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == [5, 6, 7], result.stdout
    assert 'expression has type "int"' in errors[0]
    assert 'expression has type "dict[str, int]"' in errors[1]
    assert "tuple[ndarray" in errors[2]
