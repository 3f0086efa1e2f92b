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
from tarn_step import cli
from tarn_step.cli import args as cli_args
from tarn_step.cli import job as cli_job
from tarn_step.cli import progress as cli_progress
from tarn_step.cli import runs as cli_runs
from tarn_step.drafting import speculative
from tarn_step.workloads import corpus
from draft_policy import PolicyReference
from tarn_step.backends import BACKENDS
from reference import repeated_suffix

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


def test_short_input_cuts_rows(tmp_path, capsys):
    longer = tmp_path / "longer.py"
    longer.write_text(TEXT * 8)
    doc = run_json(capsys, [str(longer), "--tokenize", "words", "-b", "3", "-n", "100000"])
    meta = doc["input"]
    total = corpus.load_stream([longer], "words").tokens.size
    assert total // 3 >= cli_args.MIN_CUT_LENGTH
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


# --------------------------------------------------------------------------
# What the command says about its input, backends and pool


def usage_error(capsys, args: list[str]) -> str:
    with pytest.raises(SystemExit) as exc:
        cli.main([*args, "--no-progress"])
    assert exc.value.code == 2
    return capsys.readouterr().err.strip().splitlines()[-1]


@pytest.fixture
def text_dir(tmp_path):
    folder = tmp_path / "notes"
    folder.mkdir()
    for i in range(3):
        (folder / f"n{i}.txt").write_text(TEXT * 4)
    return folder


def test_a_pattern_that_matches_nothing_is_named_with_its_directory(text_dir, capsys):
    err = usage_error(capsys, [str(text_dir)])
    assert err == (f"tarn-step: error: no file in {text_dir} matches --pattern '*.py', "
                   f"the default with --tokenize words")
    err = usage_error(capsys, [str(text_dir), "--pattern", "*.md"])
    assert err == f"tarn-step: error: no file in {text_dir} matches --pattern '*.md'"


def test_a_directory_without_matches_beside_other_input_is_a_note(text_dir, tiny_file, capsys):
    doc = run_json(capsys, [str(text_dir), str(tiny_file), "-b", "1", "-n", "100"])
    assert f"no file in {text_dir} matches --pattern '*.py', the default with --tokenize words" in doc["input"]["notes"]
    assert doc["input"]["source"] == f"{text_dir} (0 file(s) matching '*.py'), {tiny_file}"


@pytest.mark.parametrize(("args", "files_read"), [
    (["--tokenize", "bytes"], 3),  # every regular file
    (["--tokenize", "bytes", "--pattern", "n1*"], 1),
    (["--pattern", "*.txt"], 3),
])
def test_which_files_a_directory_stands_for(text_dir, capsys, args, files_read):
    os.mkfifo(text_dir / "pipe.txt")  # not a regular file: never read (it would block)
    doc = run_json(capsys, [str(text_dir), "-b", "1", "-n", "100000", *args])
    assert doc["input"]["files_read"] == files_read
    per_file = corpus.load_stream([text_dir / "n0.txt"], doc["input"]["tokenize"]).tokens.size
    assert doc["input"]["length"] == files_read * per_file  # one row of everything read


@pytest.mark.parametrize(("content", "binary"), [
    (b"plain text\n" * 100, False),
    ("ünïcödé text\n".encode() * 100, False),
    (b"text\0with a NUL\n" * 40, True),
    (bytes(range(256)) * 4, True),  # not UTF-8
])
@pytest.mark.parametrize("tokenize", ["words", "bytes"])
def test_binary_input_read_as_words_is_warned_about(tmp_path, capsys, content, binary, tokenize):
    path = tmp_path / "input.dat"
    path.write_bytes(content)
    assert cli.main([str(path), "-b", "1", "-n", "300", "--tokenize", tokenize, "--json", "--no-progress"]) == 0
    captured = capsys.readouterr()
    notes = json.loads(captured.out)["input"]["notes"]
    warned = binary and tokenize == "words"
    assert ("warning: 1 file(s) read as words are not text" in captured.err) == warned
    assert any(str(path) in n and "not text" in n for n in notes) == warned


@pytest.mark.parametrize(("batch", "length", "message"), [
    (3, 100000, "the input holds 1,120 tokens: 3 rows would get 373 tokens each"),
    (5, 100000, "the input holds 1,120 tokens: 5 rows would get 224 tokens each, fewer than the 256 a row "
                "needs to be measured (the smaller of -n and 256); use at most 4 rows (-b) or more input"),
    (6, 200, "the input holds 1,120 tokens: 6 rows would get 186 tokens each, fewer than the 200 a row "
             "needs to be measured (the smaller of -n and 256); use at most 5 rows (-b) or more input"),
    (1, 100000, None),
])
def test_rows_are_cut_but_not_below_the_minimum(tmp_path, capsys, batch, length, message):
    path = tmp_path / "longer.py"
    path.write_text(TEXT * 8)
    args = [str(path), "-b", str(batch), "-n", str(length)]
    if message is None or "fewer" not in message:
        doc = run_json(capsys, args)
        assert doc["input"]["length"] == 1120 // batch
        assert any(n.startswith("input holds 1,120 tokens: rows cut from") for n in doc["input"]["notes"])
    else:
        assert usage_error(capsys, args) == f"tarn-step: error: {message}"


def test_too_little_input_for_one_row(tiny_file, capsys):
    assert usage_error(capsys, [str(tiny_file), "-b", "1", "-n", "1000"]) == (
        "tarn-step: error: the input holds 140 tokens: 1 rows would get 140 tokens each, fewer than the 256 "
        "a row needs to be measured (the smaller of -n and 256); give at least 256 tokens of input")


def test_backend_help_names_every_backend_and_its_class():
    text = " ".join(cli_args.build_parser().format_help().split())
    for name, backend in BACKENDS.items():
        assert f"{name} = {backend.class_name}" in text
    assert "all = every backend" in text


@pytest.mark.parametrize("env", [None, "1", "2", "3", "", "x", "99999999999", "0"])
@pytest.mark.parametrize("batch", [1, 3, 64, 200])
def test_pool_size_rule_agrees_with_the_module(monkeypatch, env, batch):
    """The command computes the RLBWT pool size, which those classes do not
    report, by the rule NativeState's worker_count follows."""
    import tarn_native_step as tns
    from tarn_step import make_inference_state

    if env is None:
        monkeypatch.delenv("TARN_NATIVE_THREADS", raising=False)
    else:
        monkeypatch.setenv("TARN_NATIVE_THREADS", env)
    native = tns.NativeState(make_inference_state(batch, 2))
    native.prefill(np.ones((batch, 1), dtype=np.int64))  # makes the pool from 4 rows on
    assert native.worker_count == (cli_runs.pool_participants(batch) - 1 if batch >= 4 else 0)


@pytest.mark.parametrize(("batch", "prompt", "workers"), [(4, 30, 1), (4, 0, 0), (2, 30, 0)])
def test_rlbwt_runs_report_their_pool(tmp_path, capsys, monkeypatch, batch, prompt, workers):
    monkeypatch.setenv("TARN_NATIVE_THREADS", "2")
    path = tmp_path / "longer.py"
    path.write_text(TEXT * 8)
    doc = run_json(capsys, [str(path), "--backend", "rlbwt", "-b", str(batch), "-n", "60", "-p", str(prompt)])
    assert doc["runs"][0]["worker_count"] == (min(2, os.cpu_count() or 1) - 1 if workers else 0)


def test_binned_history_against_a_hand_count():
    # (mean history, accepted, rows verified, generated, seconds)
    trace = [(10.0, 3, 1, 4, 4e-6), (12.0, 1, 1, 2, 6e-6), (25.0, 0, 2, 2, 2e-6)]
    xs, acc, us = speculative.binned(trace, np.array([0.0, 20.0, 40.0, 60.0]))
    assert xs.tolist() == [10.0, 30.0, 50.0]
    assert acc[:2].tolist() == [2.0, 0.0] and np.isnan(acc[2])
    assert us[:2].tolist() == pytest.approx([(1 + 3) / 2, 1.0]) and np.isnan(us[2])  # medians per step


def test_plot_replays_start_from_a_short_prompt(tiny_file, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = tmp_path / "spec.png"
    doc = run_json(capsys, [str(tiny_file), "-b", "1", "-n", "140", "--simulate-speculative", "3",
                            "--plot", str(path), "--plot-passes", "2"])
    assert doc["input"]["speculative_prompt"] == max(1, 140 // 64)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    doc = run_json(capsys, [str(tiny_file), "-b", "1", "-n", "140", "-p", "50", "--simulate-speculative", "3",
                            "--plot", str(path), "--plot-passes", "1"])
    assert doc["input"]["speculative_prompt"] == 50


def test_main_script_help_comes_from_the_sources_without_a_build(tmp_path):
    """scripts/main.sh --help needs only the virtualenv's NumPy and the
    package's sources: the help it prints is the sources' own."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, TARN_VENV=sys.prefix)
    env.pop("PYTHONPATH", None)
    res = subprocess.run(["bash", os.path.join(root, "scripts", "main.sh"), "--backend", "all", "--help"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stderr
    assert res.stdout == cli_args.build_parser().format_help()


# --------------------------------------------------------------------------
# What a new user runs into: the rows replayed, the drafters, refusals before
# the run, interrupts and set-up


@pytest.mark.parametrize(("args", "names"), [
    ([], ["lookup", "exact", "candidate"]),  # the default backend is exact
    (["--backend", "rlbwt-compact", "--tokenize", "bytes"], ["lookup", "candidate"]),
    (["--backend", "rlbwt", "--drafters", "compact"], ["lookup", "compact"]),
    (["--backend", "rlbwt", "--drafters", "compact,exact"], ["lookup", "exact", "compact"]),
    (["--drafters", "all"], ["lookup", "exact", "candidate", "compact"]),
    (["--drafters", "compact"], ["lookup", "exact", "compact"]),
])
def test_every_drafting_kind_can_be_chosen(tiny_file, capsys, args, names):
    doc = run_json(capsys, [str(tiny_file), "-b", "2", "-n", "60", "--simulate-speculative", "4", *args])
    assert [s["drafter"] for s in doc["speculative"]] == names
    assert doc["input"]["speculative_requests"] == 2
    assert all(s["verify_steps"] > 0 for s in doc["speculative"])


@pytest.mark.parametrize(("args", "message"), [
    (["--streams", "edit"], "--streams needs --simulate-speculative"),
    (["--edits-from-git", "."], "--edits-from-git needs --simulate-speculative"),
    (["--drafters", "compact"], "--drafters needs --simulate-speculative"),
    (["--simulate-speculative", "4", "--drafters", "exact,suffix"], "--drafters: unknown backend suffix"),
    (["--simulate-speculative", "4", "--edits-from-git", ".", "--streams", "edit"],
     "--edits-from-git and --streams name different rows: give one"),
    (["--answers-out", "/nonexistent/a.npz"], "--answers-out /nonexistent/a.npz: no directory /nonexistent"),
    (["--simulate-speculative", "4", "--plot", "/nonexistent/x.png"],
     "--plot /nonexistent/x.png: no directory /nonexistent"),
    (["--answers-out", "/"], "--answers-out /: is a directory"),
])
def test_refusals_are_one_line_before_any_work(tiny_file, capsys, args, message):
    if "--plot" in args:
        pytest.importorskip("matplotlib")
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tiny_file), "-b", "2", "-n", "60", "--no-progress", *args])
    assert exc.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == ""  # refused before the input line of the report
    lines = captured.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"tarn-step: error: {message}")


def test_errors_found_after_parsing_are_one_line(tmp_path, capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tmp_path / "missing.py")])
    assert exc.value.code == 2
    assert len(capsys.readouterr().err.strip().splitlines()) == 1


def test_the_not_text_warning_is_said_once(tmp_path, capsys):
    path = tmp_path / "input.dat"
    path.write_bytes(b"text\0with a NUL\n" * 40)
    assert cli.main([str(path), "-b", "1", "-n", "300", "--no-progress"]) == 0
    captured = capsys.readouterr()
    assert (captured.out + captured.err).count("are not text") == 1


def test_ctrl_c_in_process_is_one_line_and_status_130(tiny_file, capsys, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(cli_job, "run_backend", interrupted)
    assert cli.main([str(tiny_file), "-b", "2", "-n", "60", "--no-progress"]) == 130
    assert capsys.readouterr().err == "tarn-step: interrupted\n"


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_ctrl_c_swallowed_by_a_finalizer_still_stops_the_run(tiny_file, capsys, monkeypatch):
    """The interrupt the handler raised inside a finalizer is lost, but the
    handler remembered it: the run stops at its next step, with one line."""
    original = cli_job.run_backend

    def interrupted_in_a_finalizer(*args, **kwargs):
        class Finalized:
            def __del__(self):
                cli_progress.Interrupt.handler(2, None)

        Finalized()  # "Exception ignored in ...": the KeyboardInterrupt is swallowed
        return original(*args, **kwargs)

    monkeypatch.setattr(cli_job, "run_backend", interrupted_in_a_finalizer)
    assert cli.main([str(tiny_file), "-b", "2", "-n", "60", "--no-progress"]) == 130
    assert capsys.readouterr().err.splitlines()[-1] == "tarn-step: interrupted"
    monkeypatch.setattr(cli_job, "run_backend", original)
    assert cli.main([str(tiny_file), "-b", "2", "-n", "60", "--no-progress"]) == 0  # forgotten after the run


def test_ctrl_c_stops_the_command_with_one_line(tmp_path):
    """SIGINT once the run has begun (the report's first line is out): exit
    status 130 and one line, no traceback."""
    import signal

    path = tmp_path / "long.py"
    path.write_text(TEXT * 4000)
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    proc = subprocess.Popen([sys.executable, "-m", "tarn_step.cli", str(path), "-b", "4", "-n", "100000",
                             "--no-progress", "--backend", "all", "--simulate-speculative", "8"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout is not None and proc.stdout.readline().startswith("tarn-step:")
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=300)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert err.splitlines()[-1] == "tarn-step: interrupted" and "Traceback" not in err, err


def test_the_trace_leaves_out_drafts_cut_by_a_rows_end():
    rows = np.tile(np.arange(10, dtype=np.int64), 12)[None, :]  # a period: every draft is accepted
    k = 8
    res = speculative.simulate(speculative.make_drafter("candidate", 1, 120), rows, 20, k)
    assert res.trace and res.calls > len(res.trace)
    assert all(hist < 120 - k for hist, *_ in res.trace)
    assert sum(t[3] for t in res.trace) < res.generated  # the end's tokens are in the totals only
    assert all(acc == k * rows_ for _, acc, rows_, _, _ in res.trace)  # far from the end, full drafts


def test_a_second_set_up_is_silent_and_an_unknown_extra_is_named():
    """Set-up says on stderr what it does; with nothing to do it says
    nothing.  (The dependencies only: the test builds nothing.)"""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, TARN_VENV=sys.prefix, TARN_SETUP="deps")
    res = subprocess.run(["bash", os.path.join(root, "scripts", "setup.sh")], env=env, capture_output=True,
                         text=True, timeout=600)
    assert res.returncode == 0 and res.stderr == "", res.stderr
    res = subprocess.run(["bash", os.path.join(root, "scripts", "setup.sh")], env={**env, "TARN_EXTRAS": "nope"},
                         capture_output=True, text=True, timeout=600)
    assert res.returncode != 0
    assert res.stderr.strip().splitlines()[-1].startswith("set-up: no extra 'nope' (extras: ")


def test_the_oracle_is_the_longest_earlier_prefix_at_every_step():
    """Against brute force on random, periodic and copy-heavy rows: at every
    position the longest prefix (at most k) of what follows that occurs
    entirely inside what came before; the oracle's loop accepts it whole."""
    rng = np.random.default_rng(11)
    rows = [rng.integers(0, 3, size=120), np.tile(np.arange(7), 15), rng.integers(0, 40, size=90),
            np.array([5, -1, 2**63 - 1, -(2**63), 5, -1, 2**63 - 1, 0]), np.array([], dtype=np.int64)]
    base = rng.integers(0, 50, size=60)
    rows.append(np.concatenate([base, base[10:40], rng.integers(0, 50, size=5), base[20:50]]))
    for k in (1, 4, 9):
        for row in rows:
            h = [int(x) for x in row]
            want = []
            for i in range(len(h)):
                best = 0
                for m in range(1, min(k, len(h) - i) + 1):
                    piece = h[i : i + m]
                    if any(h[s : s + m] == piece for s in range(0, i - m + 1)):
                        best = m
                    else:
                        break
                want.append(best)
            assert speculative.longest_earlier_prefixes(np.array(h, dtype=np.int64), k).tolist() == want
    res = speculative.oracle([rows[1]], 14, 4)  # a period of 7: four accepted at each step but the last
    assert (res.accepted, res.verify_steps) == (18 * 4, 19) and res.generated == len(rows[1]) - 14
