"""The input of the ``tarn-step`` command: the files, streams or git history
its arguments name, read and cut into a batch of rows, and the rows a
speculative replay takes.  Every refusal is a usage error (exit status 2)
through the parser."""

from __future__ import annotations

import argparse
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from ..workloads import corpus, edit_streams, git_edits
from .args import DEFAULT_PATTERNS, MIN_CUT_LENGTH, fail


def _named_input(parser: argparse.ArgumentParser, args: argparse.Namespace, notes: list[str]
                 ) -> tuple[list[Path], str]:
    """The files the named paths stand for and how to describe them.  A
    directory without a file matching the pattern is named in a note, or in
    the error when no file is left at all."""
    pattern = args.pattern if args.pattern is not None else DEFAULT_PATTERNS[args.tokenize]
    how = f"--pattern {pattern!r}" + ("" if args.pattern is not None
                                      else f", the default with --tokenize {args.tokenize}")
    try:
        named = corpus.expand_named(args.files, pattern)
    except FileNotFoundError as e:
        fail(parser, str(e))
    files = [f for _, found in named for f in found]
    empty = [str(path) for path, found in named if not found]
    if not files:
        fail(parser, f"no file in {', '.join(empty)} matches {how}")
    for where in empty:
        notes.append(f"no file in {where} matches {how}")
    parts = [f"{path} ({len(found)} file(s) matching {pattern!r})" if path.is_dir() else str(path)
             for path, found in named]
    source = ", ".join(parts) if len(parts) <= 3 else f"{len(parts)} named paths ({len(files)} files)"
    return files, source


@dataclass
class JobInput:
    """The input the arguments name: the files, whether all of them were
    needed, the batch of rows and what the report says about them
    (``meta``, the ``input`` part of the JSON document)."""

    files: list[Path]
    exhausted: bool
    rows: np.ndarray  # [batch_size, length] int64
    meta: dict[str, Any]


def read_input(parser: argparse.ArgumentParser, args: argparse.Namespace) -> JobInput:
    """Reads and tokenises the input and cuts it into rows, shorter ones
    when the input does not hold batch-size x length tokens (never below the
    smaller of the length and ``MIN_CUT_LENGTH``)."""
    notes: list[str] = []
    t0 = time.perf_counter()
    if args.files:
        files, source = _named_input(parser, args, notes)
    else:
        files = corpus.stdlib_files(None if args.seed < 0 else args.seed)
        source = f"Python standard library at {corpus.stdlib_dir()}"
    want = args.batch_size * args.length
    try:
        stream = corpus.load_stream(files, args.tokenize, limit=want)
    except RuntimeError as e:  # a tokenizer whose extra is not installed
        fail(parser, str(e))
    load_s = time.perf_counter() - t0
    if args.files and stream.binary:
        shown = ", ".join(map(str, stream.binary[:3])) + (", ..." if len(stream.binary) > 3 else "")
        warning = (f"{len(stream.binary)} file(s) read as words are not text (NUL bytes or not UTF-8): "
                   f"{shown}; --tokenize bytes reads them as bytes")
        if args.json:  # the text report shows it among its notes
            print(f"tarn-step: warning: {warning}", file=sys.stderr)
        notes.append(warning)

    length = args.length
    if stream.tokens.size < want:
        held = stream.tokens.size
        length = held // args.batch_size
        need = min(args.length, MIN_CUT_LENGTH)
        if length < need:
            fix = (f"use at most {held // need:,} rows (-b) or more input" if held >= need
                   else f"give at least {need:,} tokens of input")
            fail(parser, f"the input holds {held:,} tokens: {args.batch_size:,} rows would get "
                          f"{length:,} tokens each, fewer than the {need:,} a row needs to be measured "
                          f"(the smaller of -n and {MIN_CUT_LENGTH}); {fix}")
        notes.append(f"input holds {held:,} tokens: rows cut from {args.length:,} to {length:,} tokens")
    prompt = length // 2 if args.prompt is None else min(args.prompt, length)
    if args.prompt is not None and args.prompt > length:
        notes.append(f"prompt cut to {prompt:,} tokens (the row length)")
    max_length = length if args.max_length is None else args.max_length
    if max_length < length:
        fail(parser, f"--max-length {max_length} is below the row length {length}")
    rows = corpus.rows_from_stream(stream.tokens, args.batch_size, length)

    meta = {
        "source": source,
        "files_read": len(stream.files),
        "tokenize": args.tokenize,
        "vocabulary_size": stream.vocabulary_size,
        "batch_size": args.batch_size,
        "length": length,
        "prompt": prompt,
        "steps": length - prompt,
        "max_length": max_length,
        "threads_env": os.environ.get("TARN_NATIVE_THREADS"),
        "cpu_count": os.cpu_count(),
        "load_seconds": load_s,
        "notes": notes,
    }
    return JobInput(files, stream.exhausted, rows, meta)


def speculative_source(args: argparse.Namespace, requests: int) -> str:
    """Where the speculative replay's rows come from, for the report."""
    if args.edits_from_git:
        return f"{requests:,} edit requests from the git repository at {args.edits_from_git}"
    if args.streams in (None, "text"):
        return f"the {requests:,} text rows"
    return f"{requests:,} {args.streams} streams made from the input's lines"


def speculative_rows(args: argparse.Namespace, files: list[Any], rows: np.ndarray, prompt: int
                     ) -> tuple[Any, Any]:
    """The rows the speculative replay uses and their prompt lengths: the text
    rows, edit or quote streams of the same shape, or edit requests from a
    git repository's history."""
    if args.edits_from_git:
        return git_edits.edit_requests(args.edits_from_git, corpus.text_encoder(args.tokenize),
                                       args.batch_size, rows.shape[1])
    if args.streams in (None, "text"):
        return rows, prompt
    made = edit_streams.edit_rows(args.streams, corpus.text_encoder(args.tokenize), files, rows.shape[0],
                                  prompt, rows.shape[1] - prompt, max(args.seed, 0))
    return made, prompt
