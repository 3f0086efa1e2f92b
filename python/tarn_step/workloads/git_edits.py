"""Edit requests replayed from a git repository's history.

For each commit (merges left out) and each text file it modified, one
request: the prompt is the commit's message and the file as it was before
the commit, the response the file as the commit left it.  Files that are not
UTF-8 text, or that the commit left unchanged, are skipped.  The history is
read with two git processes in all (the log, and one that hands out the
files), whatever its length.
"""

from __future__ import annotations

import subprocess
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

import numpy as np


@dataclass(frozen=True)
class Edit:
    """One modified text file of one commit."""

    commit: str
    message: str
    old: str
    new: str

    @property
    def prompt(self) -> str:
        """What the request gives the model: the message, then the old file."""
        return f"{self.message}\n\n{self.old}"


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


class _Blobs:
    """Reads blobs through one `git cat-file --batch` process."""

    def __init__(self, repo: Path) -> None:
        self.proc = subprocess.Popen(["git", "-C", str(repo), "cat-file", "--batch"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def read(self, sha: str) -> bytes:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(sha.encode() + b"\n")
        self.proc.stdin.flush()
        header = self.proc.stdout.readline().split()
        if len(header) != 3:
            return b"\0"  # missing: not text
        data = self.proc.stdout.read(int(header[2]))
        self.proc.stdout.read(1)  # the newline after the object
        return data

    def close(self) -> None:
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None:
                stream.close()
        self.proc.wait()


def _commits(repo: Path, oldest_first: bool) -> list[tuple[str, str, list[tuple[str, str]]]]:
    """(commit, message, [(old blob, new blob)] of its modified files)."""
    mark = "\x1e"  # record separator: starts each commit
    log = _git(repo, "log", "--no-merges", "--raw", "--no-abbrev", "--diff-filter=M",
               *(["--reverse"] if oldest_first else []), f"--format={mark}%H%n%B%x1f").decode("utf-8", "replace")
    out = []
    for record in log.split(mark)[1:]:
        head, _, raw = record.partition("\x1f")
        commit, _, message = head.partition("\n")
        blobs = []
        for line in raw.splitlines():
            parts = line.split("\t", 1)[0].split()
            if line.startswith(":") and len(parts) >= 5:
                blobs.append((parts[2], parts[3]))
        out.append((commit, message.strip(), blobs))
    return out


def edits(repo: str | Path, oldest_first: bool = False) -> Iterator[Edit]:
    """Every modified text file of every commit, newest commit first (or
    oldest first)."""
    path = Path(repo)
    commits = _commits(path, oldest_first)
    blobs = _Blobs(path)
    try:
        for commit, message, files in commits:
            for old_sha, new_sha in files:
                old, new = _text(blobs.read(old_sha)), _text(blobs.read(new_sha))
                if old is not None and new is not None and old != new:
                    yield Edit(commit, message, old, new)
    finally:
        blobs.close()


def changed_files(repo: Path) -> Iterator[tuple[str, str, str]]:
    """(commit, old text, new text) of every modified text file, newest commit
    first."""
    for e in edits(repo):
        yield e.commit, e.old, e.new


def edit_requests(repo: str | Path, encode: Callable[[str], np.ndarray], count: int, max_tokens: int
                  ) -> tuple[list[np.ndarray], list[int]]:
    """Up to ``count`` requests as (rows, prompt lengths), newest first: each
    row is the prompt's tokens (the message and the old file) followed by the
    new file's, cut to ``max_tokens``; requests whose prompt alone fills
    ``max_tokens`` are skipped.  Raises RuntimeError when the path is not a
    git repository or holds no such edit."""
    rows: list[np.ndarray] = []
    prompts: list[int] = []
    for e in edits(repo):
        before, after = encode(e.prompt), encode(e.new)
        if e.old == "" or after.size == 0 or before.size >= max_tokens:
            continue
        rows.append(np.concatenate([before, after])[:max_tokens].astype(np.int64))
        prompts.append(int(before.size))
        if len(rows) == count:
            break
    if not rows:
        raise RuntimeError(f"{repo}: no commit modifies a text file")
    return rows, prompts
