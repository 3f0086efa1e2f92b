"""The compact drafter beside the candidate one: drafts, memory and cost.

    .venv/bin/python bench/bench_compact.py                 # several minutes on 2 cores
    .venv/bin/python bench/bench_compact.py --quick         # smaller rows, 100K-token memory rows
    .venv/bin/python bench/bench_compact.py --repo /tmp/flask   # adds edits of a git history, BPE ids

Every figure is a ratio or a per-token figure within one run:

* tokens per verify step (accepted draft tokens plus the verifier's own),
  single drafts of up to 8 tokens and trees of 8 and 16 nodes, ``compact``
  over ``candidate`` (both with ``occurrences_r`` 16), on the standard
  library's source as words and as bytes, on edit streams
  (``tarn_step.workloads.edit_streams``) as words and bytes, and, with ``--repo``, on
  the edit requests of a git history (``tarn_step.workloads.git_edits``) tokenised
  with BPE (the ``bpe`` extra);
* bytes per token held, each kind, at 1K (64 rows), 100K and 1M tokens a row
  (one row; half of it the prompt, the rest accepted 8 tokens at a time), on
  words and BPE ids: process memory (the resident set's growth, each in a
  process of its own, the stream loaded before the first reading) and the
  rows' own account (``bytes_held``); and a started row's bytes (64 rows of
  a 4-token prompt that may grow to 1M tokens);
* drafter time per generated token (draft and accept calls), ``compact`` over
  ``candidate``, at batch 1 with 16K and 1M-token histories (--quick: 16K and
  128K) and at batch 64 with 4K histories, each kind's fastest of
  ``--passes`` passes, the kinds taking turns; wall-clock, and the process's
  CPU time in those calls, which a loaded machine inflates less.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from tarn_step.drafting import speculative
from tarn_step.workloads import corpus, edit_streams
from tarn_step.drafting.drafter import Drafter

KINDS = ("exact", "candidate", "compact")
SHAPES = [("single", None), ("tree8", 8), ("tree16", 16)]

# Run in a process of its own: the resident set's growth over building rows.
_MEMORY_CHILD = r"""
import json, resource, sys
import numpy as np
from tarn_step.drafting.drafter import Drafter
path, kind, rows, n, prompt, max_length = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
stream = np.load(path)
stream.sum()  # resident before the first reading
page = resource.getpagesize()
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
d = Drafter(rows, max_length, kind)
before = rss()
for r in range(rows):
    d.start(r, stream[r * n : r * n + prompt])
for i in range(prompt, n, 8):
    d.accept([stream[r * n + i : r * n + min(i + 8, n)] for r in range(rows)])
print(json.dumps({"rss": rss() - before, "held": d.bytes_held}))
"""


def memory(path: str, kind: str, rows: int, n: int, prompt: int, max_length: int) -> dict:
    out = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, path, kind, str(rows), str(n), str(prompt),
                          str(max_length)],
                         capture_output=True, text=True, check=True)
    got = json.loads(out.stdout)
    return {"rss_per_token": got["rss"] / (rows * n), "held_per_token": got["held"] / (rows * n),
            "rss_per_row": got["rss"] / rows, "held_per_row": got["held"] / rows}


def tokens_per_step(rows, prompt, k: int) -> dict:
    """Tokens per verify step of each kind and shape; the drafts of candidate
    and compact rows are the same, so are their figures."""
    out = {}
    length = max(len(r) for r in rows)
    for shape, nodes in SHAPES:
        for kind in ("candidate", "compact"):
            d = Drafter(len(rows), length, kind)
            res = speculative.simulate(d, rows, prompt, k, kind, nodes=nodes)
            out[f"{kind} {shape}"] = res.summary()["tokens_per_step"]
        out[f"ratio {shape}"] = out[f"compact {shape}"] / out[f"candidate {shape}"]
    return out


class CpuTimed:
    """A drafter whose draft and accept calls also count the process's CPU
    time (every thread's), which other processes on a loaded machine do not
    inflate as they do the wall-clock time."""

    def __init__(self, drafter):
        self.drafter, self.cpu = drafter, 0.0
        self.backend = drafter.backend

    def start(self, row, prompt):
        return self.drafter.start(row, prompt)

    def _timed(self, f, *args, **kw):
        t0 = time.process_time()
        try:
            return f(*args, **kw)
        finally:
            self.cpu += time.process_time() - t0

    def draft(self, *args, **kw):
        return self._timed(self.drafter.draft, *args, **kw)

    def draft_tree(self, *args, **kw):
        return self._timed(self.drafter.draft_tree, *args, **kw)

    def accept(self, *args, **kw):
        return self._timed(self.drafter.accept, *args, **kw)


def cost(rows, prompt, k: int, passes: int) -> dict:
    """Microseconds per generated token, wall-clock and CPU, each kind's
    fastest pass."""
    best: dict[str, float] = {}
    length = max(len(r) for r in rows)
    for _ in range(passes):
        for kind in ("candidate", "compact"):
            d = CpuTimed(Drafter(len(rows), length, kind))
            res = speculative.simulate(d, rows, prompt, k, kind)
            us = res.summary()["us_per_token"]
            cpu = d.cpu * 1e6 / res.generated
            best[kind] = min(best.get(kind, us), us)
            best[f"{kind} cpu"] = min(best.get(f"{kind} cpu", cpu), cpu)
            del d
    best["ratio"] = best["compact"] / best["candidate"]
    best["cpu ratio"] = best["compact cpu"] / best["candidate cpu"]
    return best


def bpe_stream(files, limit: int) -> np.ndarray:
    encode = corpus.text_encoder("bpe")
    parts, total = [], 0
    for path in files:
        try:
            toks = encode(path.read_text(encoding="utf-8"))
        except (UnicodeDecodeError, OSError):
            continue
        parts.append(toks)
        total += toks.size
        if total >= limit:
            break
    return np.concatenate(parts)[:limit].astype(np.int64)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true")
    p.add_argument("-k", type=int, default=8, help="draft length (default %(default)s)")
    p.add_argument("--passes", type=int, default=3, help="passes of the cost workloads (default %(default)s)")
    p.add_argument("--repo", help="a git repository whose edits are replayed, BPE ids (the bpe extra)")
    p.add_argument("--skip", default="", help="comma-separated sections to leave out: quality, memory, cost")
    p.add_argument("--json", metavar="FILE")
    args = p.parse_args(argv)
    q, k, passes = args.quick, args.k, max(1, args.passes)
    skip = set(filter(None, args.skip.split(",")))
    files = corpus.stdlib_files(0)
    results: dict = {}
    t_all = time.perf_counter()
    print(f"compact / candidate, drafts of up to {k} tokens; {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.2f}")

    if "quality" not in skip:
        print("tokens per verify step         candidate   compact   ratio  (single, tree8, tree16)")
        batch, length, prompt = (8, 4096, 2048) if q else (32, 16384, 8192)
        work = {}
        for kind in ("words", "bytes"):
            stream = corpus.load_stream(files, kind, limit=batch * length).tokens
            work[f"main {kind}"] = (corpus.rows_from_stream(stream, batch, length), prompt)
        ebatch, elength, eprompt = (8, 4096, 3072) if q else (32, 16384, 12288)
        for kind in ("words", "bytes"):
            encode = corpus.text_encoder(kind)
            work[f"edit {kind}"] = (edit_streams.edit_rows("edit", encode, files, ebatch, eprompt,
                                                           elength - eprompt, seed=0), eprompt)
        if args.repo:
            from tarn_step.workloads import git_edits

            rows, prompts = git_edits.edit_requests(args.repo, corpus.text_encoder("bpe"), 16 if q else 64, 16384)
            work["git edits bpe"] = (rows, prompts)
        for key, (rows, prompt_len) in work.items():
            results[f"steps {key}"] = r = tokens_per_step(rows, prompt_len, k)
            print(f"  {key:<28}" + "  ".join(f"{r[f'candidate {s}']:>6.3f} {r[f'compact {s}']:>6.3f} "
                                           f"{r[f'ratio {s}']:>6.3f}" for s, _ in SHAPES))
            sys.stdout.flush()

    if "memory" not in skip:
        print("bytes per token held: process memory (own account)      exact       candidate    compact")
        sizes = [(64, 1024), (1, 100_000)] + ([] if q else [(1, 1_000_000)])
        biggest = max(r * n for r, n in sizes)
        with tempfile.TemporaryDirectory() as tmp:
            streams = {"words": corpus.load_stream(files, "words", limit=biggest).tokens.astype(np.int64)}
            try:
                streams["bpe"] = bpe_stream(files, biggest)
            except RuntimeError as e:
                print(f"  (no BPE rows: {e})")
            for name, stream in streams.items():
                path = os.path.join(tmp, f"{name}.npy")
                np.save(path, stream)
                for rows, n in sizes:
                    got = {kind: memory(path, kind, rows, n, n // 2, n) for kind in KINDS}
                    results[f"memory {name} {n}"] = got
                    print(f"  {name:<6}{rows:>3} x {n:>9,}" + "".join(
                        f"{got[kd]['rss_per_token']:>8.1f} ({got[kd]['held_per_token']:>6.1f})" for kd in KINDS))
                    sys.stdout.flush()
                if name == "words":
                    got = {kind: memory(path, kind, 64, 4, 4, 1 << 20) for kind in KINDS}
                    results["memory started row"] = got
                    print("  a started row, bytes   " + "".join(
                        f"{got[kd]['rss_per_row']:>8.0f} ({got[kd]['held_per_row']:>6.0f})" for kd in KINDS))

    if "cost" not in skip:
        print("us per generated token          candidate   compact   ratio   CPU: candidate   compact   ratio")
        big = 131072 if q else 1 << 20
        words = corpus.load_stream(files, "words", limit=big + 4096).tokens
        for history in (16384, big):
            r = cost(words[None, : history + 4096], history, k, passes)
            results[f"cost batch 1 history {history}"] = r
            print(f"  batch 1, history {history:>9,}   {r['candidate']:>8.3f} {r['compact']:>8.3f} {r['ratio']:>7.3f}"
                  f"   {r['candidate cpu']:>13.3f} {r['compact cpu']:>9.3f} {r['cpu ratio']:>7.3f}")
            sys.stdout.flush()
        r = cost(corpus.wrapped_rows(words, 64, 4096 + 512), 4096, k, passes)
        results["cost batch 64 history 4096"] = r
        print(f"  batch 64, history 4,096       {r['candidate']:>8.3f} {r['compact']:>8.3f} {r['ratio']:>7.3f}"
              f"   {r['candidate cpu']:>13.3f} {r['compact cpu']:>9.3f} {r['cpu ratio']:>7.3f}")

    print(f"total {time.perf_counter() - t_all:.0f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
