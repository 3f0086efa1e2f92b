"""Smoke tests of the tarn-step command on tiny inputs.

The command's figures are checked for real properties (rates in [0, 1], counts
that add up, answers equal to a brute-force computation of the definition),
never for timing.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import tarn_native_step
import tarn_step
from tarn_step import cli, corpus

TEXT = """\
def add(a, b):
    return a + b


def sub(a, b):
    return a - b


def add3(a, b, c):
    return add(add(a, b), c)


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def add(self, other):
        return Point(self.x + other.x, self.y + other.y)
"""


def brute_answers(row: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per position p: the token after the most recent earlier end of the
    longest suffix of row[:p+1] that ended before, or -1; and that suffix's
    length (0 when none)."""
    h = [int(x) for x in row]
    ans = np.full(len(h), -1, dtype=np.int64)
    lens = np.zeros(len(h), dtype=np.int64)
    for p in range(len(h)):
        for ell in range(p, 0, -1):
            suffix = h[p - ell + 1 : p + 1]
            ends = [e for e in range(ell - 1, p) if h[e - ell + 1 : e + 1] == suffix]
            if ends:
                ans[p] = h[max(ends) + 1]
                lens[p] = ell
                break
    return ans, lens


@pytest.fixture
def tiny_file(tmp_path):
    path = tmp_path / "tiny.py"
    path.write_text(TEXT)
    return path


def run_json(capsys, args: list[str]) -> dict:
    assert cli.main([*args, "--json", "--no-progress"]) == 0
    return json.loads(capsys.readouterr().out)


def check_rates(run: dict) -> None:
    for phase in ("prompt", "steps", "all"):
        s = run["hit_rate"][phase]
        assert 0 <= s["hits"] <= s["answered"] <= s["positions"]
        for key in ("hit_rate_answered", "hit_rate_overall", "answered_share"):
            if s[key] is not None:
                assert 0.0 <= s[key] <= 1.0
    total = run["hit_rate"]["all"]
    for key in ("positions", "answered", "hits"):
        assert total[key] == run["hit_rate"]["prompt"][key] + run["hit_rate"]["steps"][key]


@pytest.mark.parametrize("tokenize", ["words", "bytes"])
def test_exact_answers_match_brute_force(tiny_file, tmp_path, capsys, tokenize):
    out = tmp_path / "answers.npz"
    n, length, prompt = 2, 48, 20
    doc = run_json(capsys, [str(tiny_file), "--tokenize", tokenize, "-b", str(n), "-n", str(length),
                            "-p", str(prompt), "--answers-out", str(out)])
    meta, (run,) = doc["input"], doc["runs"]
    assert (meta["batch_size"], meta["length"], meta["prompt"]) == (n, length, prompt)
    assert run["backend"] == "exact"
    check_rates(run)

    saved = np.load(out)
    rows, answers = saved["rows"], saved["answers_exact"]
    # Rows are consecutive slices of the file's token stream.
    stream = corpus.load_stream([tiny_file], tokenize).tokens
    assert np.array_equal(rows.ravel(), stream[: n * length])
    expected = np.stack([brute_answers(r)[0] for r in rows])
    assert np.array_equal(answers, expected)

    # The reported figures follow from the answers.
    pred, truth = expected[:, :-1], rows[:, 1:]
    answered = pred != -1
    hits = answered & (pred == truth)
    assert run["hit_rate"]["all"]["positions"] == pred.size
    assert run["hit_rate"]["all"]["answered"] == int(answered.sum())
    assert run["hit_rate"]["all"]["hits"] == int(hits.sum())
    assert run["hit_rate"]["steps"]["hits"] == int(hits[:, prompt:].sum())
    assert run["hit_rate"]["all"]["hits"] > 0  # the text repeats itself

    assert run["prefill"]["row_tokens"] == n * prompt
    assert run["step"]["row_tokens"] == n * (length - prompt)
    assert run["step"]["calls"] == length - prompt
    state = tarn_step.make_inference_state(n, length)
    assert run["state_bytes"] == state.nbytes()


def test_words_ids_by_first_appearance():
    vocab = corpus.WordVocabulary()
    ids = vocab.encode("a b a\n(c)")
    # pieces: a, ' ', b, ' ', a, '\n', '(', c, ')'
    assert ids.tolist() == [0, 1, 2, 1, 0, 3, 4, 5, 6]
    assert vocab.encode("b z").tolist() == [2, 1, 7]


def test_short_input_cuts_rows(tiny_file, capsys):
    doc = run_json(capsys, [str(tiny_file), "--tokenize", "words", "-b", "3", "-n", "100000"])
    meta = doc["input"]
    total = corpus.load_stream([tiny_file], "words").tokens.size
    assert meta["length"] == total // 3
    assert meta["prompt"] == meta["length"] // 2
    assert meta["notes"]
    check_rates(doc["runs"][0])


def test_threads_option_sets_environment(tiny_file, capsys, monkeypatch):
    monkeypatch.setenv("TARN_NATIVE_THREADS", "7")  # restored after the test
    doc = run_json(capsys, [str(tiny_file), "-b", "4", "-n", "30", "-p", "30", "--threads", "1"])
    assert os.environ["TARN_NATIVE_THREADS"] == "1"
    assert doc["input"]["threads_env"] == "1"
    assert doc["runs"][0]["worker_count"] == 0  # one participant: no worker threads
    assert doc["runs"][0]["step"]["row_tokens"] == 0


def test_stdlib_corpus_default_input(capsys):
    doc = run_json(capsys, ["-b", "2", "-n", "512", "-p", "256"])
    meta, (run,) = doc["input"], doc["runs"]
    assert meta["files_read"] >= 1 and meta["length"] == 512
    check_rates(run)
    assert run["hit_rate"]["all"]["answered"] > 0


def test_text_report_runs_as_a_program(tiny_file):
    res = subprocess.run([sys.executable, "-m", "tarn_step.cli", str(tiny_file), "-b", "2", "-n", "40"],
                         capture_output=True, text=True, check=True)
    assert "hit rate" in res.stdout and "row-tokens/s" in res.stdout and "bytes per token" in res.stdout


def test_unknown_file_is_a_usage_error(tmp_path, capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tmp_path / "missing.py")])
    assert exc.value.code == 2


# --------------------------------------------------------------------------
# The candidate path of the command, on a stand-in and on the real class.


class _FakeCandidateState:
    def __init__(self, n, L, k, r):
        self.history = np.zeros((n, L), dtype=np.int64)
        self.suffix_k, self.occurrences_r, self.position = k, r, 0


class _FakeNativeCandidate:
    """Stand-in with the interface of NativeCandidateState: candidate 0 is the
    most recent earlier end of the longest repeated suffix, candidate 1 (when
    different) the most recent earlier end of the last token alone."""

    def __init__(self, state):
        self.s = state
        self.position = 0
        self.worker_count = 0
        self.kr = state.suffix_k * state.occurrences_r

    def _answer(self, i, p, out):
        src, lng, st, fr = out
        h = [int(x) for x in self.s.history[i, : p + 1]]
        c = 0
        for ell in range(p, 0, -1):
            ends = [e for e in range(ell - 1, p) if h[e - ell + 1 : e + 1] == h[p - ell + 1 :]]
            if ends:
                src[c], lng[c] = max(ends), ell
                c += 1
                break
        ones = [e for e in range(p) if h[e] == h[p]]
        if ones and c and max(ones) != src[0] and c < self.kr:
            src[c], lng[c] = max(ones), 1
            c += 1
        return c

    def step_into(self, tokens, source, length, state, frequency, count):
        source.fill(-1), state.fill(-1), length.fill(0), frequency.fill(0)
        for i, tok in enumerate(tokens):
            self.s.history[i, self.position] = tok
            count[i] = self._answer(i, self.position, (source[i], length[i], state[i], frequency[i]))
        self.position += 1

    def prefill(self, tokens):
        n, N = tokens.shape
        outs = [np.full((n, N, self.kr), v, dtype=np.int64) for v in (-1, 0, -1, 0)]
        count = np.zeros((n, N), dtype=np.int32)
        for j in range(N):
            self.step_into(tokens[:, j].copy(), *(o[:, j] for o in outs), count[:, j])
        return (*outs, count)


def test_candidate_path_with_a_stand_in(tiny_file, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(tarn_native_step, "NativeCandidateState", _FakeNativeCandidate, raising=False)
    monkeypatch.setattr(tarn_step, "make_candidate_state", _FakeCandidateState, raising=False)
    out = tmp_path / "answers.npz"
    n, length, prompt = 2, 40, 15
    doc = run_json(capsys, [str(tiny_file), "--backend", "all", "-b", str(n), "-n", str(length),
                            "-p", str(prompt), "--answers-out", str(out)])
    exact, cand = doc["runs"]
    assert (exact["backend"], cand["backend"]) == ("exact", "candidate")
    check_rates(cand)
    saved = np.load(out)
    rows = saved["rows"]
    brute = [brute_answers(r) for r in rows]
    expected = np.stack([a for a, _ in brute])
    # The top-1 proposal is the exact answer; so are the hit figures.
    assert np.array_equal(saved["answers_candidate"], expected)
    assert np.array_equal(saved["answers_exact"], expected)
    assert cand["hit_rate"]["all"]["hits"] == exact["hit_rate"]["all"]["hits"]
    assert doc["input"]["top1_agreement_exact_candidate"] == 1.0
    for phase in ("prompt", "steps", "all"):
        s = cand["hit_rate"][phase]
        assert s["hits"] <= s["any_candidate_hits"] <= s["answered"]
        assert 0.0 <= s["any_candidate_hit_rate_overall"] <= 1.0
    lens = np.stack([lv for _, lv in brute])
    assert cand["mean_suffix_length"] == pytest.approx(lens[lens > 0].mean())
    assert 1.0 <= cand["candidates_per_step"] <= 2.0


@pytest.mark.skipif(not cli.backend_available("candidate"), reason="NativeCandidateState not built")
def test_candidate_backend_top1_matches_brute_force(tiny_file, tmp_path, capsys):
    out = tmp_path / "answers.npz"
    doc = run_json(capsys, [str(tiny_file), "--backend", "candidate", "-b", "2", "-n", "40",
                            "-p", "16", "--answers-out", str(out)])
    (run,) = doc["runs"]
    check_rates(run)
    saved = np.load(out)
    brute = [brute_answers(r) for r in saved["rows"]]
    expected = np.stack([a for a, _ in brute])
    assert np.array_equal(saved["answers_candidate"], expected)
    lens = np.stack([lv for _, lv in brute])
    assert run["mean_suffix_length"] == pytest.approx(lens[lens > 0].mean())
    for phase in ("prompt", "steps", "all"):
        s = run["hit_rate"][phase]
        assert s["hits"] <= s["any_candidate_hits"] <= s["answered"]
    assert 1.0 <= run["candidates_per_step"] <= 16.0
