"""The arguments of the ``tarn-step`` command: its parser and the checks on
the values given (the input they name is read by ``inputs``).  Every refusal
is a usage error (exit status 2) through the parser."""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import NoReturn

from ..backends import BACKENDS
from ..drafting.drafter import DEFAULT_BACKEND, DRAFTING_BACKENDS
from ..extras import install_hint
from ..workloads import corpus, edit_streams

DEFAULT_BATCH = 64
DEFAULT_LENGTH = 16384
# Rows cut to fit a short input keep at least this many tokens (or the
# requested --length, when that is shorter): below it there is too little
# history to measure anything.
MIN_CUT_LENGTH = 256
# Patterns for the files inside named directories, by tokenizer.
DEFAULT_PATTERNS = {"words": "*.py", "bpe": "*.py", "bytes": "*"}
PLOT_PASSES = 5


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="tarn-step",
        description="Feed real token streams through a backend as a batch of rows: prefill a "
                    "prompt, step the rest one token at a time, and report hit rate, "
                    "throughput and memory.",
    )
    p.add_argument("files", nargs="*",
                   help="files or directories to read instead of the Python standard library "
                        "(directories: files matching --pattern)")
    p.add_argument("--pattern", default=None,
                   help="file name pattern inside directories (default: "
                        + ", ".join(f"{v!r} with --tokenize {k}" for k, v in DEFAULT_PATTERNS.items())
                        + ", i.e. every regular file)")
    p.add_argument("--backend", default="exact", choices=(*BACKENDS, "all"),
                   help=", ".join(f"{name} = {b.class_name}" for name, b in BACKENDS.items())
                        + " (tokens below 256: --tokenize bytes), all = every backend "
                          "(default %(default)s)")
    p.add_argument("--tokenize", default="words", choices=corpus.TOKENIZERS,
                   help="bytes, or words with ids by first appearance (default %(default)s)")
    p.add_argument("-b", "--batch-size", type=int, default=DEFAULT_BATCH,
                   help="rows (default %(default)s)")
    p.add_argument("-n", "--length", type=int, default=DEFAULT_LENGTH,
                   help="tokens per row, prompt included (default %(default)s); cut down to fit "
                        "when the input is shorter than batch-size x length")
    p.add_argument("-p", "--prompt", type=int, default=None,
                   help="prefilled tokens per row (default: half of --length)")
    p.add_argument("--max-length", type=int, default=None,
                   help="capacity of the state in tokens per row (default: --length)")
    p.add_argument("-t", "--threads", type=int, default=None,
                   help="sets TARN_NATIVE_THREADS, the upper bound of threads per pool, before "
                        "any pool exists (default: leave the environment as it is)")
    p.add_argument("--seed", type=int, default=0,
                   help="shuffles the standard library's file order (default %(default)s); "
                        "-1 keeps path order; named files keep their given order")
    p.add_argument("--suffix-k", type=int, default=4, help="candidate backend: suffix states (default %(default)s)")
    p.add_argument("--occurrences-r", type=int, default=4,
                   help="candidate backend: positions per state (default %(default)s)")
    prog = p.add_mutually_exclusive_group()
    prog.add_argument("--progress", dest="progress", action="store_true", default=None,
                      help="always show the progress bar")
    prog.add_argument("--no-progress", dest="progress", action="store_false",
                      help="never show the progress bar (default: show it on a terminal)")
    p.add_argument("--simulate-speculative", type=int, metavar="K", default=None,
                   help="also replay the rows as speculative decoding with drafts of up to K tokens "
                        "(greedy verification), through the NumPy prompt-lookup baseline and each "
                        "backend's drafter")
    p.add_argument("--drafters", metavar="BACKEND[,BACKEND...]", default=DEFAULT_BACKEND,
                   help="with --simulate-speculative: the drafter backends to replay beside the "
                        "prompt-lookup baseline, comma-separated, from " + ", ".join(DRAFTING_BACKENDS)
                        + ", or all (default %(default)s, the Drafter's default; exact and candidate "
                          "are added when --backend runs them)")
    p.add_argument("--streams", choices=("text", *edit_streams.MODES), default=None,
                   help="with --simulate-speculative: replay the text rows (the default), or edit or quote "
                        "streams made from the input's lines: a prompt of --prompt tokens and a response "
                        "that copies it with edits, or quotes spans of it")
    p.add_argument("--edits-from-git", metavar="PATH",
                   help="with --simulate-speculative: replay edit requests from the git repository at "
                        "PATH: per text file a commit modified, the old file is the prompt and the new "
                        "one the response (--batch-size requests, each cut to --length tokens)")
    p.add_argument("--plot", metavar="FILE.png",
                   help="with --simulate-speculative: draw accepted tokens per step and drafter µs "
                        "per token against history length, from the shortest prompt to the longest "
                        "row; the replays then start from prompts of 1/64 of a row unless --prompt "
                        "is given, and run --plot-passes times for the median and its band "
                        "(needs matplotlib)")
    p.add_argument("--plot-passes", type=int, default=PLOT_PASSES, metavar="N",
                   help="with --plot: replays per drafter (default %(default)s)")
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    p.add_argument("--answers-out", metavar="FILE.npz",
                   help="save the rows and each backend's proposals (answers_<backend>, "
                        "[batch, length] int64, -1 = none) to a NumPy .npz file")
    return p


def fail(parser: argparse.ArgumentParser, msg: str) -> NoReturn:
    """Exits with status 2 and one line: the arguments parsed, so the usage
    text would only hide the message."""
    parser.exit(2, f"{parser.prog}: error: {msg}\n")


def drafting_backends_of(args: argparse.Namespace) -> list[str]:
    """The backends the speculative replay drafts with, in their order:
    those of --drafters and the backends run that draft."""
    named = set(DRAFTING_BACKENDS) if args.drafters == "all" else set(args.drafters.split(","))
    backends = set(BACKENDS) if args.backend == "all" else {args.backend}
    return [name for name in DRAFTING_BACKENDS if name in named or name in backends]


def _check_output(parser: argparse.ArgumentParser, option: str, path: str) -> None:
    """Refuses an output path that cannot be written, before any work."""
    target = Path(path)
    folder = target.parent
    if target.is_dir():
        fail(parser, f"{option} {path}: is a directory")
    if not folder.is_dir():
        fail(parser, f"{option} {path}: no directory {folder}")
    if not os.access(folder, os.W_OK | os.X_OK) or (target.exists() and not os.access(target, os.W_OK)):
        fail(parser, f"{option} {path}: not writable")


def check_arguments(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuses values out of range and option combinations that do not go
    together; sets TARN_NATIVE_THREADS for ``--threads`` (no pool exists yet)."""
    if args.batch_size < 1:
        fail(parser, "--batch-size must be at least 1")
    if args.length < 2:
        fail(parser, "--length must be at least 2")
    if args.prompt is not None and args.prompt < 0:
        fail(parser, "--prompt must not be negative")
    if args.threads is not None:
        if args.threads < 1:
            fail(parser, "--threads must be at least 1")
        # Read by the module whenever a pool is created; no pool exists yet.
        os.environ["TARN_NATIVE_THREADS"] = str(args.threads)
    if args.suffix_k < 1 or args.occurrences_r < 1:
        fail(parser, "--suffix-k and --occurrences-r must be at least 1")

    if args.simulate_speculative is not None and args.simulate_speculative < 1:
        fail(parser, "--simulate-speculative must be at least 1")
    for option, given in (("--edits-from-git", args.edits_from_git), ("--streams", args.streams),
                          ("--drafters", args.drafters != DEFAULT_BACKEND or None)):
        if given is not None and args.simulate_speculative is None:
            fail(parser, f"{option} needs --simulate-speculative")
    if args.edits_from_git is not None and args.streams is not None:
        fail(parser, "--edits-from-git and --streams name different rows: give one")
    unknown = sorted(set(args.drafters.split(",")) - set(DRAFTING_BACKENDS)) if args.drafters != "all" else []
    if unknown:
        fail(parser, f"--drafters: unknown backend {', '.join(unknown)} (backends: {', '.join(DRAFTING_BACKENDS)}, or all)")
    if args.answers_out is not None:
        _check_output(parser, "--answers-out", args.answers_out)
    if args.plot is not None:
        if args.simulate_speculative is None:
            fail(parser, "--plot needs --simulate-speculative")
        if args.plot_passes < 1:
            fail(parser, "--plot-passes must be at least 1")
        _check_output(parser, "--plot", args.plot)
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            fail(parser, "--plot needs matplotlib, which is not installed in this environment: "
                         + install_hint("plot"))
