"""The drafter inside llama.cpp (``tarn_step.drafting.llama_cpp``), on small models
that the tests write with ``gguf`` (``llama_models``): greedy outputs of
plain decoding, of ``Llama`` with our ``DraftModel``, of ``Llama`` with its
bundled prompt lookup, and of our own loop are equal; the copying model
copies; ``DraftModel`` appends only new tokens; bad arguments give one-line
errors; the module says what is missing without the extra."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest

llama_cpp = pytest.importorskip("llama_cpp")
pytest.importorskip("gguf")

from llama_cpp.llama_speculative import LlamaPromptLookupDecoding  # noqa: E402

import llama_models  # noqa: E402
from tarn_step.drafting.llama_cpp import (  # noqa: E402
    INSTALL_HINT, DraftModel, GenerateStats, _CostModel, choose_counts, generate, generate_batch)

COPY_VOCAB = 512
RANDOM_VOCAB = 256
N_CTX = 1024
MAX_TOKENS = 48


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("llama_models")
    return {"copying": str(llama_models.write_copying_model(d / "copying.gguf", COPY_VOCAB, seed=3)),
            "random": str(llama_models.write_random_model(d / "random.gguf", RANDOM_VOCAB, seed=4))}


def make_llama(path, draft_model=None):
    return llama_cpp.Llama(path, n_ctx=N_CTX, n_batch=256, n_threads=1, n_threads_batch=1, verbose=False,
                           draft_model=draft_model,
                           logits_all=draft_model is not None)


@pytest.fixture(scope="module")
def engines(models):
    """Per model: a plain Llama, one with our DraftModel and one with the
    bundled prompt lookup."""
    made = {name: {"plain": make_llama(path), "ours": make_llama(path, DraftModel(k=8, sequences=4)),
                   "bundled": make_llama(path, LlamaPromptLookupDecoding(num_pred_tokens=8))}
            for name, path in models.items()}
    yield made
    for per_model in made.values():
        for llm in per_model.values():
            llm.close()          # now, not when a garbage collection at exit gets to them


def distinct(rng, n, vocab):
    return rng.choice(np.arange(3, vocab), size=n, replace=False)


def prompt_cases():
    """(name, model, prompt): prompts with and without repeats."""
    rng = np.random.default_rng(11)
    a = distinct(rng, 120, COPY_VOCAB)
    code = rng.integers(3, 40, size=150)            # few distinct tokens: many short repeats
    edited = code.copy()
    edited[[20, 55, 90]] = rng.integers(40, 60, size=3)
    r = distinct(rng, 100, RANDOM_VOCAB)
    return [
        ("copy-repeat", "copying", np.concatenate([a, a[:15]])),
        ("copy-edit", "copying", np.concatenate([code, edited[:40]])),
        ("copy-no-repeat", "copying", distinct(rng, 200, COPY_VOCAB)),
        ("copy-one-token", "copying", np.array([7])),
        ("random-repeat", "random", np.concatenate([r, r, r[:30]])),
        ("random-no-repeat", "random", rng.integers(3, RANDOM_VOCAB, size=180)),
    ]


CASES = prompt_cases()


def llama_greedy(llm, prompt, n):
    """Llama's own greedy decoding, stopping as ``generate`` does: after
    ``n`` tokens or an end-of-generation token."""
    out = []
    vocab = llm._model.vocab
    for t in llm.generate([int(x) for x in prompt], temp=0.0, repeat_penalty=1.0):
        out.append(int(t))
        if len(out) == n or llama_cpp.llama_vocab_is_eog(vocab, t):
            break
    return out


@pytest.mark.parametrize("name,model,prompt", CASES, ids=[c[0] for c in CASES])
def test_every_decoding_path_gives_plain_greedy_output(engines, name, model, prompt):
    e = engines[model]
    plain = llama_greedy(e["plain"], prompt, MAX_TOKENS)
    assert len(plain) == MAX_TOKENS or llama_cpp.llama_vocab_is_eog(e["plain"]._model.vocab, plain[-1])
    paths = {
        "Llama+DraftModel": llama_greedy(e["ours"], prompt, MAX_TOKENS),
        "Llama+prompt lookup": llama_greedy(e["bundled"], prompt, MAX_TOKENS),
        "generate k=0": generate(e["plain"], prompt, MAX_TOKENS, k=0),
        "generate candidate": generate(e["plain"], prompt, MAX_TOKENS),
        "generate compact k=4 all": generate(e["plain"], prompt, MAX_TOKENS, k=4, backend="compact", choose=False),
        "generate exact k=16 cheap": generate(e["plain"], prompt, MAX_TOKENS, backend="exact", token_cost=0.0),
    }
    for path, out in paths.items():
        assert out == plain, path
    # the Llama is usable as before afterwards
    assert llama_greedy(e["plain"], prompt, MAX_TOKENS) == plain


@pytest.mark.parametrize("model", ["copying", "random"])
def test_several_sequences_in_one_batch_give_each_ones_plain_output(engines, model):
    cases = [c for c in CASES if c[1] == model]
    plain = [llama_greedy(engines[model]["plain"], p, MAX_TOKENS) for _, _, p in cases]
    stats = GenerateStats()
    got = generate_batch(engines[model]["plain"], [p for _, _, p in cases], MAX_TOKENS, k=8, stats=stats)
    assert got == plain
    assert max(stats.batch_tokens) > len(cases) or model == "random"


def test_the_copying_model_copies_its_context(engines):
    rng = np.random.default_rng(5)
    a = distinct(rng, 150, COPY_VOCAB)
    llm = engines["copying"]["plain"]
    # a repeated sequence of distinct tokens is copied on, to its end
    assert llama_greedy(llm, np.concatenate([a, a[:10]]), 100) == a[10:110].tolist()
    # the match reads the last four tokens: where a token and the one before it
    # recur with different followers, the longer context decides
    b = a.copy()
    b[60:64] = a[30:34]       # "a30 a31 a32 a33" recurs, followed differently
    b[64] = a[100]
    prompt = np.concatenate([b, b[55:63]])
    assert llama_greedy(llm, prompt, 20) == b[63:83].tolist()


@pytest.mark.parametrize("model", ["copying", "random"])
def test_the_engine_computes_what_the_numpy_reference_computes(engines, model):
    """llama.cpp's greedy next token at every prompt position against a plain
    NumPy forward of the same (f16) weights, wherever the reference's best
    token leads the next by more than the engine's rounding could change."""
    prompt = {"copying": CASES[1][2], "random": CASES[4][2]}[model]
    if model == "copying":
        weights, heads, base = llama_models.copying_weights(COPY_VOCAB, seed=3), llama_models.N_HEAD, \
            llama_models.ROPE_BASE
    else:
        weights, heads, base = llama_models.random_weights(RANDOM_VOCAB, seed=4), 4, 10000.0
    weights = {name: w.astype(np.float16).astype(np.float64) if w.ndim == 2 else w for name, w in weights.items()}
    ref = llama_models.reference_logits(weights, prompt, heads, base)
    top2 = np.sort(ref, axis=1)[:, -2:]
    clear = top2[:, 1] - top2[:, 0] > 0.05 * ref.std(axis=1)
    llm = engines[model]["bundled"]      # logits at every position
    llm.reset()
    llm.eval([int(t) for t in prompt])
    engine = np.argmax(llm.scores[: prompt.size], axis=1)
    assert clear.mean() > 0.8
    assert np.array_equal(engine[clear], np.argmax(ref, axis=1)[clear])


def test_drafts_are_accepted_on_the_copying_model_and_not_on_random_weights(engines):
    rng = np.random.default_rng(6)
    a = distinct(rng, 200, COPY_VOCAB)
    stats = GenerateStats()
    out = generate(engines["copying"]["plain"], np.concatenate([a, a[:20]]), 120, k=16, stats=stats)
    assert out == a[20:140].tolist()
    assert stats.generated == 120 and stats.forwards < 120 / 4
    assert 0 < stats.accepted <= stats.verified
    r = rng.integers(3, RANDOM_VOCAB, size=100)
    stats = GenerateStats()
    generate(engines["random"]["plain"], r, 40, k=8, stats=stats, choose=False)
    assert stats.forwards >= 30


def periodic(ids, period, k):
    """What a list of the given period continues with: the tokens that
    followed the previous period's end, up to the list's end, at most k."""
    return [int(t) for t in ids[len(ids) - period :][:k]]


def test_draft_model_appends_only_new_tokens_and_restarts_on_a_changed_list():
    dm = DraftModel(k=4, sequences=2, window=8)
    ids = np.array([5, 6, 7, 8, 5, 6, 7, 8, 5, 6], dtype=np.intc)
    assert dm(ids[:6]).tolist() == periodic(ids[:6], 4, 4)
    assert dm(ids).tolist() == periodic(ids, 4, 4)
    assert dm.starts == 1 and dm.drafter.lengths.max() == 10
    # the list goes on past the row's end: only the new tokens are appended
    longer = np.append(ids, [7, 9]).astype(np.intc)
    dm(longer)
    row = int(np.argmax(dm.drafter.lengths))
    assert dm.starts == 1 and np.array_equal(dm.drafter.history(row), longer)
    # a second sequence takes the other row, and both go on in their rows
    other = np.array([1, 2, 3, 1, 2], dtype=np.intc)
    assert dm(other).tolist() == periodic(other, 3, 4)
    dm(np.append(longer, 5).astype(np.intc))
    dm(np.append(other, 3).astype(np.intc))
    assert dm.starts == 2 and sorted(dm.drafter.lengths.tolist()) == [6, 13]
    # a list that leaves the history inside the window starts a row again
    changed = np.append(longer, 5).astype(np.intc)
    changed[-3] = 40
    dm(changed)
    assert dm.starts == 3
    # in the row used least recently: the other sequence keeps its row
    held = sorted((dm.drafter.history(r).tolist() for r in range(2)), key=len)
    assert held == [np.append(other, 3).tolist(), changed.tolist()]


@pytest.mark.parametrize("p", [1.0, 0.0])
def test_given_odds_decide_how_much_is_verified(engines, p):
    rng = np.random.default_rng(8)
    a = distinct(rng, 200, COPY_VOCAB)
    prompt = np.concatenate([a, a[:20]])
    llm = engines["copying"]["plain"]
    stats = GenerateStats()
    out = generate(llm, prompt, 60, k=8, stats=stats, odds=lambda drafts, lengths: np.full(drafts.shape, p))
    assert out == a[20:80].tolist()
    if p == 1.0:   # everything drafted is verified, and here accepted
        assert stats.verified == stats.accepted and stats.forwards <= 60 / 8 + 2
    else:          # nothing is worth verifying: one forward per token after the prompt's
        assert stats.verified == 0 and stats.forwards == 59
    with pytest.raises(ValueError) as excinfo:
        generate(llm, prompt, 10, k=8, odds=lambda drafts, lengths: np.ones(3))
    assert "odds must be of shape" in one_line(excinfo)


def linear(r, largest):
    """Forward costs 1 + r (n - 1), n = 0 .. largest."""
    return 1 + r * (np.arange(largest + 1) - 1.0)


def test_the_choice_follows_the_odds():
    s = np.cumprod(np.array([[0.99] * 4, [0.02] * 4]), axis=1)  # a copying row, a row of new text
    assert choose_counts(s, np.array([4, 4]), linear(0.1, 10)).tolist() == [4, 0]
    # a draft never verifies past its length, and a dear token is not verified
    assert choose_counts(s, np.array([2, 4]), linear(0.1, 10)).tolist() == [2, 0]
    assert choose_counts(np.full((1, 4), 0.3), np.array([4]), linear(0.9, 5)).tolist() == [0]
    # the forward's cost counts every row's tokens once: two rows of sure
    # drafts fill a forward whose cost barely grows
    sure = np.ones((2, 4))
    assert choose_counts(sure, np.array([4, 4]), linear(0.01, 10)).tolist() == [4, 4]
    # a forward that costs a step more past 6 tokens stops there
    step = np.where(np.arange(11) > 6, 5.0, 1.0)
    assert choose_counts(sure * 0.9, np.array([4, 4]), step).sum() == 4


def test_the_cost_model_trusts_each_size_s_fastest_forward_and_fills_in_the_rest():
    cm = _CostModel(None)
    assert np.allclose(cm.costs(4)[1:], linear(0.05, 4)[1:])   # before any forward: the prior
    for t in (2.0, 1.0, 1.5):
        cm.add(1, t)                 # a forward slowed by other work does not count
    for t in (1.4, 3.0):
        cm.add(5, t)
    c = cm.costs(9)
    assert c[1] == 1 and c[5] == pytest.approx(1.4)
    assert c[3] == pytest.approx(1.2) and c[9] == pytest.approx(1.8)   # on the line through them
    cm.add(7, 1.2)                   # cheaper than size 5: costs still never fall as n grows
    assert np.all(np.diff(cm.costs(9)[1:]) >= 0)
    assert np.allclose(_CostModel(0.25).costs(5)[1:], linear(0.25, 5)[1:])


def one_line(excinfo):
    text = str(excinfo.value)
    assert text and "\n" not in text
    return text


@pytest.mark.parametrize("args,kwargs,error,words", [
    (("abc", 5), {}, TypeError, "integer tokens"),
    (([1.5, 2.0], 5), {}, TypeError, "integer tokens"),
    (([True, False], 5), {}, TypeError, "integer tokens"),
    (([[1, 2]], 5), {}, ValueError, "one-dimensional"),
    (([], 5), {}, ValueError, "empty"),
    (([1, 2], -1), {}, ValueError, "max_tokens"),
    (([1, 2], 2.0), {}, TypeError, "max_tokens"),
    (([1, 2], 5), {"k": -1}, ValueError, "k must"),
    (([1, 10**6], 5), {}, ValueError, "vocabulary"),
    (([1, -3], 5), {}, ValueError, "vocabulary"),
    (([1] * (N_CTX - 4), 5), {}, ValueError, "context"),
    (([1, 2], 5), {"k": 400}, ValueError, "n_batch"),
    (([1, 2], 5), {"backend": "rlbwt"}, ValueError, "backend"),
    (([1, 2], 5), {"token_cost": 1.5}, ValueError, "token_cost"),
    (([1, 2], 5), {"half_life2": 3}, TypeError, "policy"),
], ids=["str", "floats", "bools", "2d", "empty", "negative-max", "float-max", "negative-k", "big-token",
        "negative-token", "too-long", "k-past-batch", "backend", "token-cost", "unknown-policy"])
def test_bad_arguments_give_one_line_errors(engines, args, kwargs, error, words):
    llm = engines["random"]["plain"]
    with pytest.raises(error) as excinfo:
        generate(llm, *args, **kwargs)
    assert words in one_line(excinfo)
    assert generate(llm, [5, 6, 7], 3) == llama_greedy(llm, [5, 6, 7], 3)


@pytest.mark.parametrize("call,error,words", [
    (lambda llm: generate(object(), [1], 3), TypeError, "llama_cpp.Llama"),
    (lambda llm: generate_batch(llm, [], 3), ValueError, "empty"),
    (lambda llm: generate_batch(llm, "12", 3), TypeError, "prompts"),
    (lambda llm: generate_batch(llm, [[1], [2.5]], 3), TypeError, "prompt 1"),
    (lambda llm: DraftModel(k=0), ValueError, "k must"),
    (lambda llm: DraftModel(sequences=1.0), TypeError, "sequences"),
    (lambda llm: DraftModel(backend="nope"), ValueError, "backend"),
    (lambda llm: DraftModel()(np.array([1.5, 2.5])), TypeError, "integer tokens"),
    (lambda llm: DraftModel()(np.ones((2, 2), dtype=np.intc)), ValueError, "one-dimensional"),
], ids=["not-llama", "no-prompts", "str-prompts", "float-prompt", "k0", "float-sequences", "backend", "float-ids",
        "2d-ids"])
def test_bad_arguments_elsewhere_give_one_line_errors(engines, call, error, words):
    with pytest.raises(error) as excinfo:
        call(engines["random"]["plain"])
    assert words in one_line(excinfo)


def test_without_the_extra_the_package_imports_and_the_module_says_what_to_install():
    script = textwrap.dedent("""
        import sys
        sys.modules["llama_cpp"] = None          # as if llama-cpp-python were not installed
        import tarn_step
        from tarn_step import Drafter
        try:
            import tarn_step.drafting.llama_cpp
        except ModuleNotFoundError as e:
            print(type(e).__name__, e.name, str(e))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.startswith("ModuleNotFoundError llama_cpp ")
    assert "llama-cpp-python" in out and INSTALL_HINT in out and out.count("\n") == 1
