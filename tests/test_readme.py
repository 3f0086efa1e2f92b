"""The README's Python examples run as written: every ```python block, in
order and in one namespace (later blocks use what earlier ones imported),
and a block that ends in a "# prints: ..." line prints exactly that."""

from __future__ import annotations

import contextlib
import io
import re
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)


def test_the_readme_has_the_drafting_example():
    assert any("Drafter(" in b and "# prints:" in b for b in BLOCKS)


def test_every_python_example_runs_and_prints_what_it_says():
    namespace: dict[str, object] = {"__name__": "readme"}
    for i, block in enumerate(BLOCKS):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, f"README.md python block {i + 1}", "exec"), namespace)
        said = re.search(r"^# prints: (.*)$", block, re.M)
        if said:
            assert out.getvalue().strip().splitlines()[-1] == said.group(1), f"block {i + 1}"
