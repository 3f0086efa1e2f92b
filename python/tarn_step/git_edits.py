"""Edit requests replayed from a git repository's history.

For each commit (newest first, merges left out) and each text file it
modified, one request: the prompt is the file as it was before the commit,
the response the file as the commit left it.  Files that are not UTF-8 text,
or that the commit left unchanged, are skipped.
"""

from __future__ import annotations

import subprocess
from collections.abc import Callable, Iterator
from pathlib import Path

import numpy as np


def _git(repo: Path, *args: str) -> bytes:
    try:
        return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True).stdout
    except FileNotFoundError:
        raise RuntimeError("--edits-from-git needs the git command") from None
    except subprocess.CalledProcessError as e:
        message = e.stderr.decode("utf-8", errors="replace").strip()
        raise RuntimeError(f"git {' '.join(args[:1])} failed in {repo}: {message}") from None


def _text(blob: bytes) -> str | None:
    if b"\0" in blob:
        return None
    try:
        return blob.decode("utf-8")
    except UnicodeDecodeError:
        return None


def changed_files(repo: Path) -> Iterator[tuple[str, str, str]]:
    """(commit, old text, new text) of every modified text file, newest commit
    first."""
    for commit in _git(repo, "log", "--no-merges", "--format=%H").decode().split():
        out = _git(repo, "diff-tree", "-r", "--no-commit-id", "--diff-filter=M", "-z", commit)
        fields = out.split(b"\0")
        for meta, _path in zip(fields[0::2], fields[1::2]):
            parts = meta.decode().split()
            if len(parts) < 5:
                continue
            old, new = _text(_git(repo, "cat-file", "blob", parts[2])), _text(_git(repo, "cat-file", "blob", parts[3]))
            if old is not None and new is not None and old != new:
                yield commit, old, new


def edit_requests(repo: str | Path, encode: Callable[[str], np.ndarray], count: int, max_tokens: int
                  ) -> tuple[list[np.ndarray], list[int]]:
    """Up to ``count`` requests as (rows, prompt lengths): each row is the old
    file's tokens followed by the new file's, cut to ``max_tokens``; requests
    whose prompt alone fills ``max_tokens`` are skipped.  Raises RuntimeError
    when the path is not a git repository or holds no such edit."""
    rows: list[np.ndarray] = []
    prompts: list[int] = []
    for _, old, new in changed_files(Path(repo)):
        before, after = encode(old), encode(new)
        if before.size == 0 or after.size == 0 or before.size >= max_tokens:
            continue
        rows.append(np.concatenate([before, after])[:max_tokens].astype(np.int64))
        prompts.append(int(before.size))
        if len(rows) == count:
            break
    if not rows:
        raise RuntimeError(f"{repo}: no commit modifies a text file")
    return rows, prompts
