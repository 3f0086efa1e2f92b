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
    ("tarn_step._native_draft", []),
])
def test_stubs_match_the_built_module(tmp_path, module, allowlist):
    env = dict(os.environ, MYPYPATH=str(ROOT))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, *allowlist],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_version_comes_from_the_build():
    import tomllib

    import tarn_step

    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert tarn_step.__version__ == project["version"]
