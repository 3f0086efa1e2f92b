"""Speculative decoding in llama.cpp with the drafter, through llama-cpp-python.

Needs the optional ``llama`` extra (``pip install 'tarn-native-step[llama]'``,
which builds llama-cpp-python from source).  Two ways in:

* ``DraftModel``: a ``draft_model`` for ``llama_cpp.Llama``.  Llama calls it
  with the whole token list on every step; it keeps one drafter row per
  sequence and appends only the tokens that are new since its last call.
  Llama then verifies the draft itself (and, for that, computes logits at
  every position, the prompt's too).
* ``generate(llm, prompt_tokens, max_tokens)``: a greedy speculative loop of
  its own over the binding's low-level API.  Each step drafts, evaluates the
  sequence's last token and the draft in one batch, with logits only there,
  keeps the agreeing part of the draft plus the model's own next token and
  removes the rejected positions from the model's cache.  Its output is
  plain greedy decoding's, token for token.  ``generate_batch`` does the same
  for several prompts at once, all sequences in one batch per step, in a
  context of its own.

How many draft tokens a step verifies: each verified token costs the model
a little, and is worth the chance that it and every draft token before it
are accepted.  The loop learns the cost of a forward of n tokens from its
own forwards (``_CostModel``), and takes the chance of acceptance from the
drafter's odds (each drafted token's estimate that it and every one before it
will be accepted, which each drafter row learns from its own verified drafts;
see ``Drafter.draft``), or from an ``odds`` function the caller gives; it
verifies the draft prefix that gives the most tokens per second.
"""

from __future__ import annotations

import ctypes
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import llama_cpp as _llama
    from llama_cpp.llama_speculative import LlamaDraftModel as _LlamaDraftModel
except ModuleNotFoundError as _missing:
    if _missing.name is None or _missing.name.split(".")[0] != "llama_cpp":
        raise
    raise ModuleNotFoundError(
        "tarn_step.drafting.llama_cpp needs llama-cpp-python, which is not installed: "
        "pip install 'tarn-native-step[llama]'", name="llama_cpp") from None

from ..checks import positive_int as _positive_int
from .drafter import DEFAULT_BACKEND, Drafter

__all__ = ["DraftModel", "GenerateStats", "OddsFunction", "choose_counts", "generate",
           "generate_batch"]

#: Extra a user installs for this module.
INSTALL_HINT = "pip install 'tarn-native-step[llama]'"


def _token_list(tokens: Any, what: str) -> np.ndarray:
    """A one-dimensional int64 array of integer tokens; anything else is a
    TypeError (never a silent cast) or ValueError."""
    if isinstance(tokens, (str, bytes)):
        raise TypeError(f"{what} must be a sequence of integer tokens, not {type(tokens).__name__}")
    try:
        a = np.asarray(tokens)
    except (ValueError, TypeError):
        raise TypeError(f"{what} must be a sequence of integer tokens") from None
    if a.dtype == np.bool_ or a.dtype.kind not in "iu":
        if a.size == 0 and a.dtype.kind == "f":
            a = a.astype(np.int64)
        else:
            raise TypeError(f"{what} must be integer tokens, not {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, not of shape {a.shape}")
    return a.astype(np.int64, copy=False)


def _nonnegative_int(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must be at least 0, not {value}")
    return int(value)


def _llama_of(llm: Any) -> Any:
    if not isinstance(llm, _llama.Llama):
        raise TypeError(f"llm must be a llama_cpp.Llama, not {type(llm).__name__}")
    return llm


# ---------------------------------------------------------------- draft_model


class DraftModel(_LlamaDraftModel):
    """A ``draft_model`` for ``llama_cpp.Llama`` that drafts with
    ``tarn_step.Drafter``: ``Llama(path, draft_model=DraftModel(k=8))``.

    ``k`` is the most tokens it proposes per call, ``backend`` the drafter's
    backend (``"candidate"``, ``"exact"`` or ``"compact"``), ``sequences``
    how many sequences it keeps at once (one drafter row each; a new sequence
    takes the row used least recently) and ``max_length`` the most tokens a
    sequence may hold.  ``min_match`` is the shortest longest-repeated-suffix
    from which it drafts; ``occurrences_r`` and the other keywords go to
    ``Drafter``.

    Each call finds the row whose history the given list continues: it
    compares the list with the last ``window`` tokens the row holds and
    appends only the list's tokens past them, so a call costs what the new
    tokens cost, whatever the history's length.  A list that leaves a row's
    history earlier starts the row again with the list.
    """

    def __init__(self, k: int = 8, backend: str = DEFAULT_BACKEND, *, sequences: int = 1,
                 max_length: int = 1 << 20, min_match: int = 1, window: int = 32,
                 **policy: Any) -> None:
        self.k = _positive_int(k, "k")
        self.min_match = _positive_int(min_match, "min_match")
        self.window = _positive_int(window, "window")
        self.drafter = Drafter(_positive_int(sequences, "sequences"), max_length, backend, **policy)
        self._held = [np.empty(0, dtype=np.intc) for _ in range(self.drafter.batch_size)]
        self._used = [0] * self.drafter.batch_size
        self._clock = 0
        self._empty: list[np.ndarray | None] = [None] * self.drafter.batch_size
        #: Seconds spent in the drafter (appending and drafting), all calls.
        self.seconds = 0.0
        #: Calls answered, and rows started again.
        self.calls = 0
        self.starts = 0

    def _continues(self, row: int, ids: np.ndarray) -> bool:
        held = self._held[row]
        n = held.size
        if n == 0 or ids.size < n:
            return False
        w = min(n, self.window)
        return bool(np.array_equal(ids[n - w : n], held[n - w : n]))

    def _row_for(self, ids: np.ndarray) -> tuple[int, int]:
        """(row, tokens of ``ids`` the row already holds)."""
        order = sorted(range(self.drafter.batch_size), key=lambda r: -self._used[r])
        for row in order:
            if self._continues(row, ids):
                return row, int(self._held[row].size)
        return order[-1], -1

    def __call__(self, input_ids: npt.NDArray[np.intc], /, **kwargs: Any) -> npt.NDArray[np.intc]:
        """Up to ``k`` proposed tokens after the token list ``input_ids`` (int32)."""
        ids = np.asarray(input_ids)
        if ids.dtype == np.bool_ or ids.dtype.kind not in "iu":
            raise TypeError(f"input_ids must be integer tokens, not {ids.dtype}")
        if ids.ndim != 1:
            raise ValueError(f"input_ids must be one-dimensional, not of shape {ids.shape}")
        t0 = time.perf_counter()
        row, held = self._row_for(ids)
        self._clock += 1
        self._used[row] = self._clock
        if held < 0:
            self.drafter.start(row, ids.astype(np.int64))
            self._held[row] = ids.astype(np.intc)  # a copy: Llama reuses its buffer
            self.starts += 1
        elif ids.size > held:
            new = ids[held:].astype(np.int64)
            rows = list(self._empty)
            rows[row] = new
            self.drafter.accept(rows)
            self._held[row] = _grow(self._held[row], ids[held:])
        tokens, lengths = self.drafter.draft(self.k, min_match=self.min_match)
        out = tokens[row, : int(lengths[row])].astype(np.intc)
        self.seconds += time.perf_counter() - t0
        self.calls += 1
        return out

    def reset(self) -> None:
        """Forgets every sequence."""
        for row in range(self.drafter.batch_size):
            if self.drafter.busy[row]:
                self.drafter.free(row)
            self._held[row] = np.empty(0, dtype=np.intc)
            self._used[row] = 0


def _grow(held: np.ndarray, new: np.ndarray) -> np.ndarray:
    """``held`` followed by ``new``, in a buffer that grows geometrically (the
    returned view's base keeps spare room)."""
    n, m = held.size, new.size
    base = held.base if held.base is not None else held
    if n + m <= base.size and held.ctypes.data == base.ctypes.data:
        base[n : n + m] = new
        return base[: n + m]
    bigger = np.empty(max(2 * (n + m), 1024), dtype=np.intc)
    bigger[:n] = held
    bigger[n : n + m] = new
    return bigger[: n + m]


# ---------------------------------------------------------------- odds and cost


class _CostModel:
    """The cost of a forward of n tokens, relative to a forward of one.

    With ``token_cost`` r fixed: 1 + r (n - 1).  Otherwise from the loop's
    own forwards: per size n, the fastest of its last ``window`` forwards
    (other work on the machine only ever slows a forward down, so the
    fastest is the one to trust); sizes not seen yet lie on the straight line
    through the sizes seen (a slope of ``prior`` per token while there is one
    size only), so that the loop tries them.  Costs never fall as n grows."""

    def __init__(self, token_cost: float | None, window: int = 16, prior: float = 0.05) -> None:
        self.token_cost = token_cost
        self.window = window
        self.prior = prior
        self.seen: dict[int, list[float]] = {}

    def add(self, n: int, seconds: float) -> None:
        times = self.seen.setdefault(n, [])
        times.append(seconds)
        if len(times) > self.window:
            del times[0]

    def costs(self, largest: int) -> np.ndarray:
        """[largest + 1]: entry n is the cost of a forward of n tokens (entry 0 unused)."""
        n = np.arange(largest + 1, dtype=np.float64)
        if self.token_cost is not None or not self.seen:
            r = self.prior if self.token_cost is None else self.token_cost
            return 1.0 + r * (n - 1)
        sizes = np.array(sorted(self.seen), dtype=np.float64)
        fastest = np.array([min(self.seen[int(m)]) for m in sizes])
        if sizes.size >= 2:
            slope, icept = np.polyfit(sizes, fastest, 1)
            if slope <= 0 or icept + slope <= 0:
                slope, icept = self.prior * fastest.min(), fastest.min() * (1 - self.prior)
        else:
            slope = self.prior * fastest[0] / (1 + self.prior * (sizes[0] - 1))
            icept = fastest[0] - slope * sizes[0]
        out = icept + slope * n
        inside = sizes <= largest
        out[sizes[inside].astype(np.int64)] = fastest[inside]
        out[1:] = np.maximum.accumulate(out[1:])
        result: np.ndarray = out / out[1]
        return result


def choose_counts(survival: np.ndarray, lengths: np.ndarray, costs: np.ndarray) -> np.ndarray:
    """How many draft tokens to verify per row, for the most tokens per unit
    of cost: a step over all rows makes rows + sum(survival of the verified
    tokens) tokens in one forward of rows + (verified tokens) tokens, which
    costs ``costs[n]`` for n tokens (non-decreasing, n up to rows x (k + 1)).
    A draft token is only verified with every one before it."""
    rows, k = survival.shape
    usable = np.arange(k)[None, :] < lengths[:, None]
    s = np.where(usable, survival, 0.0)
    # Per row the survival does not grow along the draft, so adding tokens
    # by decreasing survival keeps a prefix of every row; take the number of
    # them that gives the best rate.
    order = np.argsort(-s, axis=None, kind="stable")
    gains = s.reshape(-1)[order]
    made = rows + np.concatenate([[0.0], np.cumsum(gains)])
    rate = made / costs[rows : rows + gains.size + 1]
    best = int(np.argmax(rate))
    counts = np.zeros(rows, dtype=np.int64)
    if best:
        np.add.at(counts, order[:best] // k, 1)
    return counts


#: A source of per-token odds: given the drafts (int64 [rows, k], padded
#: with -1) and their lengths, the chance of each draft token being accepted
#: when every one before it in its row was (float [rows, k]).
OddsFunction = Callable[[np.ndarray, np.ndarray], np.ndarray]


def _survival(odds_of: OddsFunction, drafts: np.ndarray, lengths: np.ndarray, k: int) -> np.ndarray:
    p = np.asarray(odds_of(drafts, lengths), dtype=np.float64)
    if p.shape != drafts.shape:
        raise ValueError(f"odds must be of shape {drafts.shape}, not {p.shape}")
    out: np.ndarray = np.cumprod(np.clip(p, 0.0, 1.0), axis=1)
    return out


# ---------------------------------------------------------------- the loop


@dataclass
class GenerateStats:
    """What a ``generate`` call did: ``forwards`` (model evaluations of the
    generation, the prompt's not counted), ``verified`` and ``accepted``
    draft tokens, ``generated`` tokens, and seconds: ``prompt_seconds``,
    ``decode_seconds`` (the model's forwards after the prompt),
    ``draft_seconds`` (the drafter's draft and accept calls) and
    ``total_seconds``."""

    forwards: int = 0
    verified: int = 0
    accepted: int = 0
    generated: int = 0
    prompt_seconds: float = 0.0
    decode_seconds: float = 0.0
    draft_seconds: float = 0.0
    total_seconds: float = 0.0
    batch_tokens: list[int] = field(default_factory=list)
    forward_seconds: list[float] = field(default_factory=list)

    @property
    def tokens_per_forward(self) -> float:
        return self.generated / self.forwards if self.forwards else 0.0


class _Batch:
    """A llama_batch of up to ``capacity`` tokens, filled through NumPy views."""

    def __init__(self, capacity: int, n_seq: int) -> None:
        self.capacity = capacity
        self.batch = _llama.llama_batch_init(capacity, 0, n_seq)
        b = self.batch
        self.token = np.ctypeslib.as_array(b.token, shape=(capacity,))
        self.pos = np.ctypeslib.as_array(b.pos, shape=(capacity,))
        self.n_seq_id = np.ctypeslib.as_array(b.n_seq_id, shape=(capacity,))
        self.logits = np.ctypeslib.as_array(ctypes.cast(b.logits, ctypes.POINTER(ctypes.c_int8)), shape=(capacity,))
        self.n_seq_id[:] = 1
        self._seq = [0] * capacity
        for i in range(capacity):
            b.seq_id[i][0] = 0

    def fill(self, tokens: np.ndarray, pos: np.ndarray, seq: np.ndarray | int, logits: np.ndarray | bool) -> None:
        n = tokens.size
        if n > self.capacity:
            raise ValueError(f"a batch of {n} tokens does not fit in {self.capacity}")
        self.batch.n_tokens = n
        self.token[:n] = tokens
        self.pos[:n] = pos
        self.logits[:n] = logits
        seqs = np.broadcast_to(np.asarray(seq), (n,))
        for i in range(n):
            s = int(seqs[i])
            if self._seq[i] != s:
                self.batch.seq_id[i][0] = s
                self._seq[i] = s

    def free(self) -> None:
        if self.batch is not None:
            _llama.llama_batch_free(self.batch)
            self.batch = None


class _Loop:
    """Greedy speculative decoding of ``len(prompts)`` sequences (ids 0 ..)
    in one llama context."""

    def __init__(self, ctx: Any, model: Any, n_batch: int, n_seq: int) -> None:
        self.ctx = ctx
        self.vocab = _llama.llama_model_get_vocab(model)
        self.n_vocab = int(_llama.llama_vocab_n_tokens(self.vocab))
        self.mem = _llama.llama_get_memory(ctx)
        self.n_batch = n_batch
        self.batch = _Batch(n_batch, n_seq)

    def _decode(self) -> None:
        rc = _llama.llama_decode(self.ctx, self.batch.batch)
        if rc != 0:
            raise RuntimeError(f"llama_decode returned {rc}")

    def _argmax(self, rows: int) -> np.ndarray:
        ptr = _llama.llama_get_logits(self.ctx)
        logits = np.ctypeslib.as_array(ptr, shape=(rows, self.n_vocab))
        return logits.argmax(axis=1)

    def prefill(self, seq: int, prompt: np.ndarray) -> int:
        """Evaluates the prompt into sequence ``seq``; returns the model's next token."""
        n = prompt.size
        for start in range(0, n, self.n_batch):
            chunk = prompt[start : start + self.n_batch]
            last = np.zeros(chunk.size, dtype=np.int8)
            if start + chunk.size == n:
                last[-1] = 1
            self.batch.fill(chunk, np.arange(start, start + chunk.size), seq, last)
            self._decode()
        return int(self._argmax(1)[0])

    def run(self, prompts: list[np.ndarray], max_tokens: int, drafter: Drafter | None, k: int, choose: bool,
            per_token: float | None, stop_at_eog: bool, stats: GenerateStats, odds_of: OddsFunction | None
            ) -> list[list[int]]:
        t_start = time.perf_counter()
        n_seq = len(prompts)
        _llama.llama_memory_clear(self.mem, True)
        out: list[list[int]] = [[] for _ in range(n_seq)]
        pending = np.zeros(n_seq, dtype=np.int64)   # the model's last token, not yet in its cache
        pos = np.zeros(n_seq, dtype=np.int64)       # tokens in the cache per sequence
        live = np.ones(n_seq, dtype=bool)
        eog = _llama.llama_vocab_is_eog
        for s, prompt in enumerate(prompts):
            pending[s] = self.prefill(s, prompt)
            pos[s] = prompt.size
            out[s].append(int(pending[s]))
            if len(out[s]) >= max_tokens or (stop_at_eog and eog(self.vocab, int(pending[s]))):
                live[s] = False
        t_prompt = time.perf_counter()
        stats.prompt_seconds += t_prompt - t_start
        t0 = time.perf_counter()
        for s, prompt in enumerate(prompts):
            if live[s] and drafter is not None:
                drafter.start(s, np.append(prompt, pending[s]))
        stats.draft_seconds += time.perf_counter() - t0
        cost = _CostModel(per_token)
        empty: list[np.ndarray | None] = [None] * n_seq
        no_drafts = np.zeros((n_seq, 0), dtype=np.int64)
        while live.any():
            t0 = time.perf_counter()
            chances: np.ndarray | None = None
            if drafter is not None:
                drafts, lengths, chances = drafter.draft(k, odds=True)
            else:
                drafts, lengths = no_drafts, np.zeros(n_seq, dtype=np.int64)
            t1 = time.perf_counter()
            lengths = np.where(live, lengths[:n_seq], 0)
            # never past max_tokens: a sequence needs at most this many more drafts
            room = max_tokens - 1 - np.array([len(o) for o in out])
            lengths = np.minimum(lengths, np.maximum(room, 0))
            if choose and drafter is not None:
                if odds_of is None:
                    assert chances is not None
                    survival = chances[:n_seq]
                else:
                    survival = _survival(odds_of, drafts[:n_seq], lengths, drafts.shape[1])
                counts = choose_counts(survival, lengths, cost.costs(n_seq * (k + 1)))
            else:
                counts = lengths
            seqs = np.flatnonzero(live)
            sizes = counts[seqs] + 1
            n = int(sizes.sum())
            tokens = np.empty(n, dtype=np.int64)
            positions = np.empty(n, dtype=np.int64)
            owner = np.repeat(seqs, sizes)
            at = 0
            for s, m in zip(seqs.tolist(), sizes.tolist()):
                tokens[at] = pending[s]
                tokens[at + 1 : at + m] = drafts[s, : m - 1]
                positions[at : at + m] = np.arange(pos[s], pos[s] + m)
                at += m
            self.batch.fill(tokens, positions, owner, True)
            self._decode()
            best = self._argmax(n)
            t2 = time.perf_counter()
            cost.add(n, t2 - t1)
            stats.forwards += 1
            stats.batch_tokens.append(n)
            new_rows = list(empty)
            at = 0
            for s, m in zip(seqs.tolist(), sizes.tolist()):
                model = best[at : at + m]
                draft = tokens[at + 1 : at + m]
                agree = model[: m - 1] == draft
                j = int(m - 1 if agree.all() else np.argmin(agree))
                made = np.append(draft[:j], model[j])
                if stop_at_eog:
                    ends = [i for i, t in enumerate(made.tolist()) if eog(self.vocab, t)]
                    if ends:
                        made = made[: ends[0] + 1]
                        live[s] = False
                made = made[: max_tokens - len(out[s])]
                out[s].extend(made.tolist())
                if len(out[s]) >= max_tokens:
                    live[s] = False
                # the cache keeps the pending token and the accepted drafts
                if j + 1 < m:
                    _llama.llama_memory_seq_rm(self.mem, s, int(pos[s]) + j + 1, -1)
                pos[s] += j + 1
                pending[s] = model[j]
                new_rows[s] = made
                stats.verified += m - 1
                stats.accepted += j
                at += m
            stats.decode_seconds += t2 - t1
            stats.forward_seconds.append(t2 - t1)
            if drafter is None:
                continue
            t3 = time.perf_counter()
            drafter.accept(new_rows + [None] * (drafter.batch_size - n_seq))
            stats.draft_seconds += (t1 - t0) + (time.perf_counter() - t3)
        for s in range(n_seq):
            if drafter is not None and drafter.busy[s]:
                drafter.free(s)
        stats.generated += sum(len(o) for o in out)
        stats.total_seconds += time.perf_counter() - t_start
        return out

    def free(self) -> None:
        self.batch.free()


def _check(llm: Any, prompts: list[np.ndarray], max_tokens: Any, k: Any, per_token: Any, n_ctx: int,
           n_vocab: int) -> tuple[int, int]:
    max_tokens = _nonnegative_int(max_tokens, "max_tokens")
    k = _nonnegative_int(k, "k")
    if per_token is not None and (isinstance(per_token, bool) or not isinstance(per_token, (int, float))
                                  or not 0.0 <= per_token < 1.0):
        raise ValueError(f"token_cost must be a number in [0, 1) or None, not {per_token!r}")
    for i, p in enumerate(prompts):
        if p.size == 0:
            raise ValueError(f"prompt {i} is empty")
        if p.min() < 0 or p.max() >= n_vocab:
            raise ValueError(f"prompt {i} holds a token outside the vocabulary [0, {n_vocab})")
        if p.size + max_tokens + k + 1 > n_ctx:
            raise ValueError(f"prompt {i} of {p.size} tokens, {max_tokens} generated and {k + 1} verified "
                             f"do not fit in the context of {n_ctx} tokens per sequence")
    return max_tokens, k


def generate(llm: Any, prompt_tokens: Any, max_tokens: int, *, k: int = 16, backend: str = DEFAULT_BACKEND,
             choose: bool = True, token_cost: float | None = None, odds: OddsFunction | None = None,
             stop_at_eog: bool = True, stats: GenerateStats | None = None,
             **policy: Any) -> list[int]:
    """The greedy continuation of ``prompt_tokens`` by the model of ``llm`` (a
    ``llama_cpp.Llama``), at most ``max_tokens`` tokens, without the prompt,
    by speculative decoding with a drafter on the backend ``backend``
    (``occurrences_r`` and the other keywords go to ``Drafter``).  It stops
    after an end-of-generation token when ``stop_at_eog``.  The tokens are
    those of plain greedy decoding.

    Each step drafts up to ``k`` tokens; with ``choose`` it verifies the
    part of the draft that is worth its cost (module docstring), otherwise
    all of it; ``k`` = 0 decodes plainly, one token per forward, in the same
    loop.  ``token_cost`` fixes the cost of one more verified token
    relative to a forward of one token (in [0, 1)); None measures it during
    the run.  ``odds`` (an ``OddsFunction``) gives each draft token's chance
    of acceptance in place of the estimate learned during the run.
    ``stats``, when given, is filled in (``GenerateStats``).

    It uses ``llm``'s context and leaves its cache empty, so ``llm`` may be
    used as usual afterwards.
    """
    llm = _llama_of(llm)
    prompt = _token_list(prompt_tokens, "prompt_tokens")
    max_tokens, k = _check(llm, [prompt], max_tokens, k, token_cost, llm.n_ctx(), llm.n_vocab())
    if k + 1 > llm.n_batch:
        raise ValueError(f"k + 1 = {k + 1} tokens do not fit in the context's batch of {llm.n_batch} (n_batch)")
    if max_tokens == 0:
        return []
    drafter = Drafter(1, prompt.size + max_tokens + 1, backend, **policy) if k else None
    loop = _Loop(llm.ctx, llm.model, llm.n_batch, 1)
    try:
        out = loop.run([prompt], max_tokens, drafter, k, choose, token_cost, stop_at_eog,
                       stats if stats is not None else GenerateStats(), odds)
    finally:
        loop.free()
        _llama.llama_memory_clear(loop.mem, True)
        llm.n_tokens = 0
        if hasattr(llm, "_requires_eval"):
            llm._requires_eval = True
    return out[0]


def generate_batch(llm: Any, prompts: Sequence[Any], max_tokens: int, *, k: int = 16,
                   backend: str = DEFAULT_BACKEND, choose: bool = True, token_cost: float | None = None,
                   odds: OddsFunction | None = None, stop_at_eog: bool = True,
                   stats: GenerateStats | None = None,
                   **policy: Any) -> list[list[int]]:
    """``generate`` for several prompts at once: one sequence per prompt, all
    of them in one batch per step, in a llama context of their own made from
    ``llm``'s model and settings (``llm``'s own context is not touched).
    Returns each prompt's tokens, in order."""
    llm = _llama_of(llm)
    if isinstance(prompts, (str, bytes)) or not isinstance(prompts, Sequence):
        raise TypeError(f"prompts must be a sequence of token lists, not {type(prompts).__name__}")
    if not prompts:
        raise ValueError("prompts is empty")
    rows = [_token_list(p, f"prompt {i}") for i, p in enumerate(prompts)]
    longest = max(p.size for p in rows)
    n_seq = len(rows)
    params = _llama.llama_context_default_params()
    for name, _ in type(params)._fields_:
        setattr(params, name, getattr(llm.context_params, name))
    k0 = _nonnegative_int(k, "k")
    max_tokens = _nonnegative_int(max_tokens, "max_tokens")
    per_seq = longest + max_tokens + k0 + 1
    params.n_seq_max = n_seq
    params.n_ctx = per_seq * n_seq
    params.kv_unified = False
    params.n_batch = max(int(params.n_batch), n_seq * (k0 + 1))
    params.n_ubatch = params.n_batch
    max_tokens, k = _check(llm, rows, max_tokens, k0, token_cost, per_seq, llm.n_vocab())
    if max_tokens == 0:
        return [[] for _ in rows]
    ctx = _llama.llama_init_from_model(llm.model, params)
    if ctx is None:
        raise RuntimeError(f"llama.cpp could not make a context for {n_seq} sequences of {per_seq} tokens")
    loop = None
    try:
        loop = _Loop(ctx, llm.model, int(params.n_batch), n_seq)
        drafter = Drafter(n_seq, per_seq, backend, **policy) if k else None
        return loop.run(rows, max_tokens, drafter, k, choose, token_cost, stop_at_eog,
                        stats if stats is not None else GenerateStats(), odds)
    finally:
        if loop is not None:
            loop.free()
        _llama.llama_free(ctx)
