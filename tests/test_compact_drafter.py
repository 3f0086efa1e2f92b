"""Compact rows draft as candidate rows do: on real text (the standard
library as words and bytes, and edit streams), in a speculative loop that
alternates single drafts and trees, both kinds give the same drafts, trees,
match lengths, frequencies and sticky sources at every step, and their
sources agree with a brute-force reading of the history."""

from __future__ import annotations

import numpy as np
import pytest

from draft_policy import sources
from tarn_step.workloads import corpus, edit_streams
from tarn_step.drafting.drafter import Drafter


def real_rows(kind: str, batch: int, length: int) -> list[np.ndarray]:
    files = corpus.stdlib_files(0)
    if kind == "edit":
        rows = edit_streams.edit_rows("edit", corpus.text_encoder("words"), files, batch, length * 3 // 4,
                                      length - length * 3 // 4, seed=3)
        return [np.asarray(r, dtype=np.int64) for r in rows]
    stream = corpus.load_stream(files[40:], kind, limit=batch * length).tokens
    return [np.asarray(r, dtype=np.int64) for r in corpus.rows_from_stream(stream, batch, length)]


def accepted(truth: np.ndarray, tokens: np.ndarray, parents: np.ndarray | None, size: int) -> int:
    """Draft tokens a greedy verifier accepts: along the chain, or along the
    tree's path that follows the truth longest."""
    good, node = 0, -1
    while good < len(truth):
        nxt = [j for j in range(size) if (parents[j] == node if parents is not None else j == good)
               and tokens[j] == truth[good]]
        if not nxt:
            break
        node, good = nxt[0], good + 1
    return good


@pytest.mark.parametrize("kind", ["words", "bytes", "edit"])
@pytest.mark.parametrize("r", [16, 3])
def test_compact_rows_draft_as_candidate_rows_on_real_text(kind, r):
    rows = real_rows(kind, 3, 1500)
    prompt = 1000
    length = max(len(row) for row in rows)
    cand = Drafter(len(rows), length, "candidate", occurrences_r=r)
    comp = Drafter(len(rows), length, "compact", occurrences_r=r)
    ends = [prompt] * len(rows)
    for i, row in enumerate(rows):
        cand.start(i, row[:prompt])
        comp.start(i, row[:prompt])
    step = 0
    while any(e < len(row) for e, row in zip(ends, rows)):
        k, nodes = 1 + step % 8, (0 if step % 3 else 4 + step % 13)
        if nodes:
            a, b = cand.draft_tree(k, nodes), comp.draft_tree(k, nodes)
        else:
            a, b = cand.draft(k), comp.draft(k)
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)
        np.testing.assert_array_equal(cand.native.match_lengths, comp.native.match_lengths)
        np.testing.assert_array_equal(cand.native.match_frequencies, comp.native.match_frequencies)
        np.testing.assert_array_equal(cand.native.sticky_sources, comp.native.sticky_sources)
        pieces = []
        for i, row in enumerate(rows):
            if ends[i] >= len(row):
                pieces.append(None)
                continue
            tokens, parents, size = (a[0][i], a[1][i], int(a[2][i])) if nodes else (a[0][i], None, int(a[1][i]))
            got = accepted(row[ends[i] : ends[i] + k + 1], tokens, parents, size)
            take = row[ends[i] : ends[i] + got + 1]
            ends[i] += len(take)
            pieces.append(take)
        cand.accept(pieces)
        comp.accept(pieces)
        if step % 25 == 0:  # the sources against brute force
            for i in range(len(rows)):
                L, _, f = sources(comp.history(i).tolist(), r)
                assert (comp.native.match_lengths[i], comp.native.match_frequencies[i]) == (L, f)
        step += 1
    assert step > 50
