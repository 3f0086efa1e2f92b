"""Edit and quote streams: requests whose response copies parts of the prompt.

Each row is a prompt of whole text lines (files read in order until the
prompt holds enough tokens) followed by a generated part made from the
prompt's lines:

* ``edit`` (rewriting a file): walks the prompt's lines in order from a
  random line; each line is kept verbatim (80%), kept with one identifier
  replaced by a word from elsewhere (8%), dropped (4%), or kept after a
  novel line inserted before it (8%); at each line the walk jumps to a new
  random line with probability 2% (and when it runs off the end).
* ``quote`` (an answer quoting its context): spans of 1 to 6 consecutive
  prompt lines from random places, each followed by 0 to 3 novel lines.

Novel lines and words come from files that no prompt uses.  Edits are made
on text lines, which are then tokenised with ``encode`` (bytes, words, or a
BPE vocabulary).  The same seed gives the same rows.
"""

from __future__ import annotations

import random
import re
from collections.abc import Callable, Sequence
from pathlib import Path

import numpy as np

MODES = ("edit", "quote")

_IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def _lines(path: Path) -> list[str]:
    return path.read_bytes().decode("utf-8", errors="replace").splitlines(keepends=True)


def edit_rows(mode: str, encode: Callable[[str], np.ndarray], files: Sequence[Path], batch: int,
              prompt: int, generate: int, seed: int = 0, novel_files: int = 100) -> np.ndarray:
    """``batch`` rows of ``prompt + generate`` int64 tokens (see the module
    docstring); the last ``novel_files`` files supply the novel lines."""
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}")
    if len(files) <= novel_files:
        raise ValueError(f"edit streams need more than {novel_files} files")
    rng = random.Random(seed)
    novel = [line for f in files[-novel_files:] for line in _lines(f) if line.strip()]
    words = sorted({w for line in novel for w in _IDENTIFIER.findall(line)})
    if not novel or not words:
        raise ValueError("the novel files hold no text")
    sources = iter(files[:-novel_files])
    rows = []
    for _ in range(batch):
        lines: list[str] = []
        pieces: list[np.ndarray] = []
        held = 0
        while held < prompt:
            path = next(sources, None)
            if path is None:
                raise ValueError(f"the files hold too little text for {batch} prompts of {prompt} tokens")
            for line in _lines(path):
                toks = encode(line)
                lines.append(line)
                pieces.append(toks)
                held += toks.size
                if held >= prompt:
                    break
        # lines wholly inside the prompt
        usable = max(1, int(np.searchsorted(np.cumsum([p.size for p in pieces]), prompt, side="right")))
        out: list[np.ndarray] = []
        made = 0

        def emit(text: str) -> None:
            nonlocal made
            toks = encode(text)
            out.append(toks)
            made += toks.size

        if mode == "edit":
            i = rng.randrange(usable)
            while made < generate:
                if i >= usable or rng.random() < 0.02:
                    i = rng.randrange(usable)
                line = lines[i]
                i += 1
                u = rng.random()
                if u < 0.04:
                    continue
                if u < 0.12:
                    indent = line[: len(line) - len(line.lstrip(" "))]
                    emit(indent + rng.choice(novel).lstrip(" "))
                elif u < 0.20:
                    found = list(_IDENTIFIER.finditer(line))
                    if found:
                        w = rng.choice(found)
                        line = line[: w.start()] + rng.choice(words) + line[w.end():]
                emit(line)
        else:
            while made < generate:
                start = rng.randrange(usable)
                for line in lines[start : min(start + rng.randint(1, 6), usable)]:
                    emit(line)
                for _ in range(rng.randint(0, 3)):
                    emit(rng.choice(novel))
        head = np.concatenate(pieces)[:prompt]
        tail = np.concatenate(out)[:generate]
        rows.append(np.concatenate([head, tail]))
    return np.stack(rows).astype(np.int64)
