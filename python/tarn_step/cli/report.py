"""The report of the ``tarn-step`` command: the text lines it prints about its
input, each run and the speculative replays (``--json`` prints the same
figures as a document instead)."""

from __future__ import annotations

from typing import Any

from ..drafting import speculative


def _fmt_rate(x: float | None) -> str:
    return "    n/a" if x is None else f"{x:7.4f}"


def _fmt_si(x: float | None) -> str:
    if x is None:
        return "n/a"
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if x >= scale:
            return f"{x / scale:.2f} {unit}"
    return f"{x:.1f}"


def format_input(meta: dict[str, Any], files_given: int, exhausted: bool, wanted_length: int) -> str:
    """What was read and how it was cut into rows, with the notes."""
    batch, length, prompt = meta["batch_size"], meta["length"], meta["prompt"]
    lines = [
        f"tarn-step: {meta['source']}; {meta['files_read']} of {files_given} file(s) read"
        f"{'' if exhausted else f' (enough for {batch} x {wanted_length:,} tokens)'}"
        f", tokenised as "
        f"{meta['tokenize']} (vocabulary {meta['vocabulary_size']:,}) in {meta['load_seconds']:.2f} s",
        f"  {batch} rows x {length:,} tokens: prompt {prompt:,} prefilled, "
        f"{length - prompt:,} stepped; max_length {meta['max_length']:,}; "
        f"TARN_NATIVE_THREADS={meta['threads_env'] or '(unset)'}, {meta['cpu_count']} CPUs",
    ]
    lines += [f"  note: {note}" for note in meta["notes"]]
    return "\n".join(lines)


def format_skipped(name: str, max_vocabulary: int) -> str:
    return (f"backend {name}: skipped, the stream has tokens beyond its vocabulary "
            f"of {max_vocabulary} (try --tokenize bytes)")


def format_agreement(same: float) -> str:
    return f"candidate top-1 proposal equals the exact answer at {same * 100:.2f}% of positions"


def format_run(run: dict[str, Any], meta: dict[str, Any]) -> str:
    r = run
    lines = [f"backend {r['backend']} ({r['class']})"
             + (f", suffix_k {r['suffix_k']}, occurrences_r {r['occurrences_r']}"
                if "suffix_k" in r else "")]
    for phase in ("prefill", "step"):
        t = r[phase]
        if t["row_tokens"]:
            lines.append(
                f"  {phase:<8}{t['row_tokens']:>12,} row-tokens in {t['seconds']:8.3f} s"
                f" = {_fmt_si(t['row_tokens_per_s'])} row-tokens/s"
                f" ({t['ns_per_row_token']:,.0f} ns per row-token, {t['calls']:,} call(s))")
        else:
            lines.append(f"  {phase:<8}{0:>12} row-tokens (nothing to time)")
    lines.append("  hit rate   positions   answered share   hit rate (answered)   hit rate (overall)")
    for phase in ("prompt", "steps", "all"):
        s = r["hit_rate"][phase]
        share = "    n/a" if s["answered_share"] is None else f"{s['answered_share'] * 100:6.2f}%"
        lines.append(f"    {phase:<7}{s['positions']:>11,}          {share}"
                     f"               {_fmt_rate(s['hit_rate_answered'])}"
                     f"              {_fmt_rate(s['hit_rate_overall'])}")
    if "candidates_per_step" in r:
        lines.append("  any candidate = true next token:")
        for phase in ("prompt", "steps", "all"):
            s = r["hit_rate"][phase]
            lines.append(f"    {phase:<7} answered {_fmt_rate(s['any_candidate_hit_rate_answered'])}"
                         f"   overall {_fmt_rate(s['any_candidate_hit_rate_overall'])}"
                         f"   candidates per position {s['candidates_per_position'] or 0:.2f}")
        cps = r["candidates_per_step"]
        lines.append(f"  candidates per step: {'n/a' if cps is None else f'{cps:.2f}'}")
    msl = r["mean_suffix_length"]
    lines.append("  mean repeated-suffix length: "
                 + (f"{msl:.2f} tokens ({r['suffix_length_note']})" if msl is not None
                    else f"n/a ({r['suffix_length_note']})"))
    cap = meta["batch_size"] * meta["max_length"]
    used = meta["batch_size"] * meta["length"]
    lines.append(f"  state memory: {r['state_bytes']:,} bytes = {r['state_bytes'] / cap:.1f} bytes"
                 f" per token of capacity ({meta['batch_size']} x {meta['max_length']}),"
                 f" {r['state_bytes'] / used:.1f} per token held")
    lines.append(f"  worker threads: {r['worker_count']} (plus the calling thread);"
                 f" set-up {r['setup_seconds']:.3f} s")
    return "\n".join(lines)


def format_speculative(results: list[speculative.SpeculativeResult], source: str) -> str:
    """The replays' figures, each drafter against the first (the lookup);
    ``source`` names the rows replayed."""
    base = results[0].summary()
    k = base["draft_length"]
    lines = [f"speculative decoding of {source}, drafts of up to {k} tokens, greedy verification:",
             "  drafter      accepted/step  tokens/step  accepted share  µs/token"
             "   accepted vs lookup  µs vs lookup"]
    for res in results:
        s = res.summary()
        share = "n/a" if s["acceptance_rate"] is None else f"{s['acceptance_rate'] * 100:.1f}%"
        us = "n/a" if s["us_per_token"] is None else f"{s['us_per_token']:.2f}"
        acc_ratio = s["accepted_per_step"] / base["accepted_per_step"] if base["accepted_per_step"] else float("nan")
        us_ratio = (s["us_per_token"] / base["us_per_token"]
                    if s["us_per_token"] and base["us_per_token"] else float("nan"))
        lines.append(f"  {s['drafter']:<12}{s['accepted_per_step']:>14.3f}{s['tokens_per_step']:>13.3f}"
                     f"{share:>16}{us:>10}{acc_ratio:>20.3f}x{us_ratio:>13.3f}x")
    return "\n".join(lines)
