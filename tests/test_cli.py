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

import tarn_step
from tarn_step import cli, corpus
from draft_policy import PolicyReference
from tarn_step.reference import repeated_suffix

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
    """Per position: the exact answer and the repeated suffix's length."""
    h = [int(x) for x in row]
    found = [repeated_suffix(h, p) for p in range(len(h))]
    return (np.array([h[e + 1] if e >= 0 else -1 for e, _ in found], dtype=np.int64),
            np.array([n for _, n in found], dtype=np.int64))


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


def replay(rows, prompt, k, R):
    """The speculative loop by hand over the policy's reference with R recent
    ends per match: (accepted, verify steps, generated)."""
    accepted = steps = generated = 0
    for row in rows.tolist():
        ref = PolicyReference(1, R)
        ref.start(0, row[:prompt])
        end = prompt
        while end < len(row):
            draft = ref.draft(k)[0]
            a = 0
            while a < len(draft) and end + a < len(row) - 1 and draft[a] == row[end + a]:
                a += 1
            ref.accept([row[end : end + a + 1]])
            accepted, steps, generated, end = accepted + a, steps + 1, generated + a + 1, end + a + 1
    return accepted, steps, generated


def test_speculative_simulation_matches_a_replay_by_hand(tiny_file, tmp_path, capsys):
    out = tmp_path / "answers.npz"
    n, length, prompt, k = 2, 60, 12, 4
    doc = run_json(capsys, [str(tiny_file), "--backend", "all", "-b", str(n), "-n", str(length),
                            "-p", str(prompt), "--simulate-speculative", str(k), "--suffix-k", "2",
                            "--occurrences-r", "2", "--answers-out", str(out)])
    rows = np.load(out)["rows"]
    spec = {s["drafter"]: s for s in doc["speculative"]}
    assert list(spec) == ["lookup", "exact", "candidate"]
    for name, R in (("exact", 1), ("candidate", 16)):
        want = replay(rows, prompt, k, R)
        s = spec[name]
        assert (round(s["accepted_per_step"] * s["verify_steps"]), s["verify_steps"]) == want[:2]
        assert s["tokens_per_step"] * s["verify_steps"] == pytest.approx(want[2])
        assert s["tokens_per_step"] == pytest.approx(s["accepted_per_step"] + 1)
        assert s["us_per_token"] > 0


@pytest.mark.parametrize("args", [["--plot", "x.png"], ["--simulate-speculative", "0"]])
def test_speculative_usage_errors(tiny_file, capsys, args):
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tiny_file), *args])
    assert exc.value.code == 2


def test_plot_without_matplotlib_is_a_clear_usage_error(tiny_file, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib now fails
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tiny_file), "--simulate-speculative", "4", "--plot", "x.png"])
    assert exc.value.code == 2
    assert "needs matplotlib" in capsys.readouterr().err


def test_plot_is_written(tiny_file, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = tmp_path / "spec.png"
    assert cli.main([str(tiny_file), "-b", "2", "-n", "60", "--no-progress", "--backend", "all",
                     "--simulate-speculative", "4", "--plot", str(path)]) == 0
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
