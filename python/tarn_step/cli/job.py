"""tarn-step: feed real token streams through a backend and report how it does.

The command cuts a token stream into a batch of rows, prefills the first
``--prompt`` tokens of every row in one call and then steps the rest one token
per row at a time, as a decoding loop does.  After each appended token the
backend proposes the next token (the token that followed the most recent
earlier occurrence of the longest repeated suffix); the command compares the
proposal with the token that really comes next and prints, per run:

* hit rate: the share of proposals equal to the true next token, over the
  positions with a proposal ("answered") and over all positions ("overall"),
  for the prefilled part, the stepped part and both;
* the mean repeated-suffix length, where the backend reports it;
* throughput in row-tokens per second for the prefill and for the steps
  (only the backend calls are timed);
* the memory the backend's state holds, in bytes and bytes per token.

Input: by default the Python standard library's own source files (no
download), tokenised as bytes or as words; or the files and directories named
on the command line (in a directory, the files matching ``--pattern``: by
default ``*.py`` for words and every regular file for bytes).  Files read as
words that are not text draw a warning.  When the input is too short for the
batch, rows are cut, but never below 256 tokens (or ``--length``).
``--backend`` picks the backend: ``exact`` (``NativeState``), ``candidate``
(``NativeCandidateState``), ``rlbwt``, ``rlbwt-mc``, ``rlbwt-compact`` (the
three RLBWT classes) or ``all``.

``--simulate-speculative K`` then replays the rows as a speculative decoding
loop with drafts of up to K tokens (``tarn_step.drafting.speculative``): per drafter
(the NumPy prompt-lookup baseline and the backends of ``--drafters``
through ``tarn_step.Drafter``, by default the Drafter's default backend)
it prints the mean accepted draft tokens and the tokens generated per verify
step, and the drafter's microseconds per generated token, after naming the
rows replayed: the text rows, ``--streams`` made from the input's lines, or
``--edits-from-git`` requests.  ``--plot FILE.png`` draws both against the history length,
from the shortest prompt to the longest row, with the timing as the median
of ``--plot-passes`` replays and their range (needs matplotlib).

The job is split by role (see ``tarn_step.cli``): the parser and checks
(``args``), the input (``inputs``), the runners and scoring (``runs``), the
speculative replays (``replays``), the progress bar (``progress``) and the
text report (``report``); this module runs them in order.
"""

from __future__ import annotations

import json
import signal
import sys
import threading
from collections.abc import Sequence
from dataclasses import replace
from typing import Any

import numpy as np

from ..backends import BACKENDS
from ..drafting import speculative
from .args import build_parser, check_arguments, drafting_backends_of, fail
from .inputs import read_input, speculative_rows, speculative_source
from .progress import Interrupt
from .replays import run_speculative
from .report import format_agreement, format_input, format_run, format_skipped, format_speculative
from .runs import RunConfig, run_backend


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns its exit status (130 after Ctrl-C, with one
    line on stderr).  An interrupt is seen when the native call running
    returns: at most one prefill or one step of the whole batch."""
    # Only the main thread may set a signal handler.
    previous = (signal.signal(signal.SIGINT, Interrupt.handler)
                if threading.current_thread() is threading.main_thread() else None)
    try:
        return _run(argv)
    except KeyboardInterrupt:
        print("tarn-step: interrupted", file=sys.stderr)
        return 130
    finally:
        Interrupt.seen = False
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


def _run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    check_arguments(parser, args)
    backends = list(BACKENDS) if args.backend == "all" else [args.backend]
    progress = sys.stderr.isatty() if args.progress is None else args.progress

    job = read_input(parser, args)
    rows, meta = job.rows, job.meta
    length, prompt = meta["length"], meta["prompt"]
    cfg = RunConfig(prompt=prompt, max_length=meta["max_length"], progress=progress,
                    suffix_k=args.suffix_k, occurrences_r=args.occurrences_r)
    if not args.json:
        print(format_input(meta, len(job.files), job.exhausted, args.length))

    runs = []
    saved: dict[str, Any] = {"rows": rows, "prompt": np.int64(prompt)}
    for name in backends:
        backend = BACKENDS[name]
        if backend.max_vocabulary is not None and int(rows.max(initial=0)) >= backend.max_vocabulary:
            if not args.json:
                print(format_skipped(name, backend.max_vocabulary))
            continue
        out = run_backend(rows, cfg, name)
        runs.append(out["result"])
        saved[f"answers_{name}"] = out["answers"]
        if not args.json:
            print(format_run(out["result"], meta))
        del out

    if "answers_exact" in saved and "answers_candidate" in saved:
        same = float(np.mean(saved["answers_exact"] == saved["answers_candidate"]))
        meta["top1_agreement_exact_candidate"] = same
        if not args.json:
            print(format_agreement(same))

    doc: dict[str, Any] = {"input": meta, "runs": runs}
    if args.simulate_speculative is not None:
        # The plot shows the text rows' history from a short prompt on, unless
        # one is given; edit and quote streams keep their prompts.
        short = args.plot and args.prompt is None and args.streams in (None, "text") and not args.edits_from_git
        replay_cfg = replace(cfg, prompt=max(1, length // 64)) if short else cfg
        try:
            requests, prompts = speculative_rows(args, job.files, rows, replay_cfg.prompt)
        except (RuntimeError, ValueError) as e:
            fail(parser, str(e))
        source = speculative_source(args, len(requests))
        meta["speculative_rows"] = source
        meta["speculative_requests"] = len(requests)
        drafters = drafting_backends_of(args)
        passes = [run_speculative(requests, replay_cfg, args.simulate_speculative, drafters, prompts)
                  for _ in range(args.plot_passes if args.plot else 1)]
        spec = passes[0]
        shortest = int(np.min(prompts))
        doc["speculative"] = [r.summary() for r in spec]
        meta["speculative_prompt"] = shortest
        if not args.json:
            if short:
                print(f"speculative replays from {replay_cfg.prompt:,}-token prompts (for the plot), "
                      f"{len(passes)} passes; the figures are the first pass's")
            print(format_speculative(spec, source))
        if args.plot:
            speculative.plot(passes, args.plot, (shortest, length),
                             f"{args.batch_size} rows x {length:,} tokens ({args.tokenize}), "
                             f"prompt {shortest:,}")
            if not args.json:
                print(f"plot written to {args.plot}")

    if args.answers_out:
        np.savez(args.answers_out, **saved)
    if args.json:
        json.dump(doc, sys.stdout, indent=2)
        sys.stdout.write("\n")
    return 0

