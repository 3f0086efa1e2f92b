"""The token rows the drafting benchmarks replay, shared by them.

* ``flask_requests``: the edit requests of a git repository's history (by
  default ``../shared/workloads/flask.bundle``, cloned once into a temporary
  directory), split by commit order into a first half, on which parameters
  are chosen, and a second half, on which they are reported.
* ``plain_continuations``: long standard-library modules continued from
  their first half, all of them or alternate ones (the 1st, 3rd, ... longest,
  on which parameters are chosen, or the others, on which they are reported).
"""

from __future__ import annotations

import os
import subprocess
import tempfile
from pathlib import Path

import numpy as np

from tarn_step.workloads import corpus, git_edits

ROOT = Path(__file__).resolve().parent.parent
FLASK_BUNDLE = ROOT.parent / "shared" / "workloads" / "flask.bundle"


def repository(bundle: Path = FLASK_BUNDLE) -> Path:
    """A clone of the bundle, made once per machine in the temporary directory."""
    target = Path(tempfile.gettempdir()) / f"tarn-bench-{bundle.stem}"
    if not (target / ".git").is_dir():
        subprocess.run(["git", "-c", "advice.detachedHead=false", "clone", "-q", str(bundle), str(target)],
                       check=True)
    return target


def flask_requests(half: str, tokenize: str = "bpe", every: int = 16, max_tokens: int = 32768,
                   repo: Path | None = None) -> tuple[list[np.ndarray], list[int]]:
    """Every ``every``-th edit request of one half of the history ("first"
    or "second", by commit order) as (rows, prompt lengths); requests whose
    prompt fills ``max_tokens`` are left out, longer ones cut."""
    edits = list(git_edits.edits(repo or repository(), oldest_first=True))
    middle = len(edits) // 2
    chosen = edits[:middle] if half == "first" else edits[middle:]
    encode = corpus.text_encoder(tokenize)
    rows, prompts = [], []
    for e in chosen[::every]:
        before, after = encode(e.prompt), encode(e.new)
        if before.size == 0 or after.size == 0 or before.size >= max_tokens:
            continue
        rows.append(np.concatenate([before, after])[:max_tokens].astype(np.int64))
        prompts.append(int(before.size))
    return rows, prompts


def plain_continuations(count: int = 17, tokenize: str = "bpe", max_tokens: int = 32768,
                        half: str | None = None) -> tuple[list[np.ndarray], list[int]]:
    """The ``count`` longest standard-library modules (by size, at most
    ``max_tokens`` tokens of each), each continued from its first half; with
    ``half``, alternate modules: "first" the 1st, 3rd, ... longest (where
    parameters are chosen), "second" the 2nd, 4th, ... (where they are
    reported)."""
    files = sorted(corpus.stdlib_files(-1), key=lambda f: os.path.getsize(f), reverse=True)[:count]
    if half is not None:
        files = files[(0 if half == "first" else 1)::2]
    encode = corpus.text_encoder(tokenize)
    rows, prompts = [], []
    for f in files:
        tokens = encode(f.read_text(encoding="utf-8", errors="replace"))[:max_tokens].astype(np.int64)
        rows.append(tokens)
        prompts.append(tokens.size // 2)
    return rows, prompts
