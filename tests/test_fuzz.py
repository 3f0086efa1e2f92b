"""Bounded bad-input fuzz of both adopted-state backends.

Each batch of tries (``fuzz_tries.py``: wrong arguments, and adopted state
written over, resized or made read-only) runs in a child process, so that a
crash or a hang counts as a failure here instead of taking pytest down.  The
seeds are fixed; every try must end in a clean Python exception or a correct
answer."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from tarn_step.backends import adopting_backends

TRIES_PER_BATCH = 1000
BATCHES = 4
TIMEOUT_S = 600  # a batch takes about a second on an idle machine; far longer means a hang


@pytest.mark.parametrize("batch", range(BATCHES))
@pytest.mark.parametrize("backend", [b.name for b in adopting_backends()])
def test_misuse_ends_in_a_clean_error_or_a_correct_answer(backend, batch):
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import fuzz_tries; fuzz_tries.main({backend!r}, {1000 + batch}, {TRIES_PER_BATCH})"
    try:
        done = subprocess.run([sys.executable, "-c", code], cwd=here, capture_output=True, text=True,
                              timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the batch did not finish in {TIMEOUT_S} s (a hang)")
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["tries"] == TRIES_PER_BATCH
    assert report["failure_count"] == 0, "\n".join(report["failures"])
    # The batch reached both kinds of outcome and a wide range of misuse.
    assert report["seen"].get("answer", 0) > 0 and len(report["seen"]) > 5
    assert report["kinds"] > 80
