"""Random misuse of the adopted-state backends, run in a child process by
``test_fuzz.py`` so that a crash or a hang is seen from outside.

Each try builds a small state, feeds it a few tokens through the native
object and, in step, a twin object on a state of its own, then does one of:

* an argument misuse: an operation called with arguments of the wrong dtype,
  shape, strides or alignment, read-only or overlapping outputs, arrays
  inside the state's own storage, values out of range.  It must either raise
  a clean exception and leave every array of the state byte-identical, or
  answer exactly as the twin does with well-formed arguments;
* a state mutation: counters, links, payload, positions or the history
  written over, an array resized behind the module or made read-only.  Then
  a few operations must each raise a clean exception or answer (for the
  exact backend: with tokens the row's history holds, or -1);
* a counter extreme: one row's `last`, `size`, `edge_count` or adopted
  position written over with 0, its capacity - 1, its capacity, -1 or a huge
  value.  The next step (or, in the candidate backend, a reset, which reads
  only `size` and `edge_count`) must be refused with every array
  byte-identical, and once the counter is put back the state must answer as
  the twin does.

``main`` prints one JSON line: the number of tries of each kind, the
exceptions met, and the failures (an exception of an unexpected class, a
changed state after a refusal, or a wrong answer).
"""

from __future__ import annotations

import json
import sys
import traceback
import warnings
from collections import Counter

import numpy as np

from state_arrays import snapshot
from suite_helpers import SMALL_OPTIONS, small_state, unaligned
from tarn_step.backends import BACKENDS

CLEAN = (ValueError, TypeError, RuntimeError, IndexError, OverflowError)
K, R = SMALL_OPTIONS["candidate"]["suffix_k"], SMALL_OPTIONS["candidate"]["occurrences_r"]


class Failure(Exception):
    pass


def same_arrays(state, before):
    now = snapshot(state)
    return all(now[k].tobytes() == v.tobytes() and now[k].shape == v.shape for k, v in before.items())


class Try:
    """One state, its native object, and a twin fed the same tokens."""

    def __init__(self, rng, backend, ragged):
        self.rng, self.backend, self.ragged = rng, backend, ragged
        self.n = int(rng.integers(1, 4))
        self.L = int(rng.integers(4, 24))
        self.state = self.build()
        self.native = self.cls(self.state)
        self.history = self.state.history  # the array the module works on, even if the state's is replaced
        self.twin_state = self.build()
        self.twin = self.cls(self.twin_state)
        self.alphabet = int(rng.integers(1, 5))
        for _ in range(int(rng.integers(0, self.L - 1))):
            self.good_step(self.tokens())

    @property
    def cls(self):
        return BACKENDS[self.backend].native_class

    def build(self):
        return small_state(self.backend, self.n, self.L, self.ragged)

    def tokens(self):
        return self.rng.integers(0, self.alphabet, self.n).astype(np.int64)

    def call_step(self, native, tokens, active=None, reset=None):
        if self.ragged:
            active = np.ones(self.n, np.bool_) if active is None else active
            reset = np.zeros(self.n, np.bool_) if reset is None else reset
            return native.step_masked(tokens, active, reset)
        return native.step(tokens)

    def good_step(self, tokens):
        a = self.call_step(self.native, tokens)
        b = self.call_step(self.twin, tokens)
        check_same(a, b)

    def room(self):
        p = self.native.positions
        return bool((p < self.L).all())


def check_same(a, b):
    a = a if isinstance(a, tuple) else (a,)
    b = b if isinstance(b, tuple) else (b,)
    for x, y in zip(a, b, strict=True):
        if not np.array_equal(np.asarray(x), np.asarray(y)):
            raise Failure(f"answer differs from the twin's: {x!r} != {y!r}")


# --------------------------------------------------------------------------
# Argument misuse


def strided(values):
    wide = np.zeros((len(values), 2), np.int64)
    wide[:, 0] = values
    return wide[:, 0]


def token_variants(t, rng, state):
    """(description, argument) pairs: the tokens in forms an operation may
    convert, and forms it must refuse."""
    n = len(t)
    inside = pick(rng, sorted(k for k, v in vars(state).items() if isinstance(v, np.ndarray) and v.dtype == np.int64))
    storage = getattr(state, inside).reshape(-1)
    return [
        ("list", t.tolist()),
        ("int32", t.astype(np.int32)),
        ("float64", t.astype(np.float64)),
        ("float64 with fractions", t + 0.5),
        ("bool", t.astype(bool)),
        ("object", t.astype(object)),
        ("strings", t.astype(str)),
        ("uint64", t.astype(np.uint64)),
        ("too long", np.append(t, 1)),
        ("too short", t[:-1]),
        ("two-dimensional", t.reshape(n, 1)),
        ("zero-dimensional", np.int64(t[0])),
        ("None", None),
        ("strided", strided(t)),
        ("unaligned", unaligned(t)),
        ("read-only", np.frombuffer(t.tobytes(), np.int64)),
        ("inside the state", storage[:n]),
        ("huge", np.array([2**63 + 5] * n, dtype=object)),
        ("negative", -t - 1),
    ]


def as_tokens(arg, shape):
    """What an accepted argument means: its values as int64 of `shape`."""
    return np.ascontiguousarray(np.asarray(arg).astype(np.int64).reshape(shape))


def argument_misuse(tr, kinds):
    before = snapshot(tr.state)
    position = tr.native.position
    desc, outcome, expected = pick(tr.rng, operations(tr))(tr, tr.tokens())
    kinds[f"argument: {desc}"] += 1
    return f"argument: {desc}", before, position, outcome, expected


def operations(tr):
    ops = [misuse_tokens]
    if tr.ragged:
        ops.append(misuse_masks)
    else:
        ops.append(misuse_prefill)
    if tr.backend == "candidate" and not tr.ragged:
        ops.append(misuse_outputs)
        ops.append(misuse_queries)
    return ops


def attempt(f):
    try:
        return ("answer", f())
    except CLEAN as error:
        return ("error", error)


# Each misuse returns (description, outcome, expected): `expected()` gives the
# twin's answer to the well-formed call that an accepted argument stands for.

def misuse_tokens(tr, t):
    desc, arg = pick(tr.rng, token_variants(t, tr.rng, tr.state))
    # What the argument says before the call, which may write where it lies.
    meant = attempt(lambda: as_tokens(arg, tr.n))
    return (f"tokens {desc}", attempt(lambda: tr.call_step(tr.native, arg)),
            lambda: tr.call_step(tr.twin, meant[1]))


def misuse_masks(tr, t):
    n = tr.n
    ones, zeros = np.ones(n, np.bool_), np.zeros(n, np.bool_)
    variants = [
        ("active int64", np.ones(n, np.int64), zeros),
        ("active float", np.ones(n, np.float64), zeros),
        ("active too long", np.ones(n + 1, np.bool_), zeros),
        ("active None", None, zeros),
        ("reset two-dimensional", ones, np.zeros((n, 1), np.bool_)),
        ("reset strided", ones, np.zeros(2 * n, np.bool_)[::2]),
        ("active inside the state", tr.state.size[:n], zeros),
        ("active and reset one array", ones, ones),
        ("tokens unaligned", ones, zeros),
    ]
    desc, active, reset = pick(tr.rng, variants)
    tokens = unaligned(t) if desc == "tokens unaligned" else t
    same = active is reset

    def expected():
        a = as_tokens(active, n).astype(np.bool_)
        r = a if same else as_tokens(reset, n).astype(np.bool_)
        return tr.twin.step_masked(t, a, r)

    return f"masks {desc}", attempt(lambda: tr.native.step_masked(tokens, active, reset)), expected


def misuse_prefill(tr, t):
    n, L = tr.n, tr.L
    block = tr.rng.integers(0, tr.alphabet, (n, int(tr.rng.integers(0, L + 2)))).astype(np.int64)
    variants = [
        ("block", block),
        ("block Fortran order", np.asfortranarray(block)),
        ("block int32", block.astype(np.int32)),
        ("block one-dimensional", block.reshape(-1)),
        ("block wrong rows", np.zeros((n + 1, 2), np.int64)),
        ("block unaligned", unaligned(block)),
        ("block inside the state", tr.state.history[:, :1]),
    ]
    desc, arg = pick(tr.rng, variants)
    return (f"prefill {desc}", attempt(lambda: tr.native.prefill(arg)),
            lambda: tr.twin.prefill(as_tokens(arg, block.shape)))


def misuse_outputs(tr, t):
    n, w = tr.n, K * R
    outs = [np.zeros((n, w), np.int64) for _ in range(4)] + [np.zeros(n, np.int32)]
    which = int(tr.rng.integers(0, 5))
    tokens = t
    desc = pick(tr.rng, ["output int32", "output read-only", "output too small", "output strided",
                         "output unaligned", "output repeated", "output inside the state",
                         "output overlaps the tokens"])
    o = outs[which]
    if desc == "output int32":
        outs[which] = o.astype(np.int32 if which < 4 else np.int64)
    elif desc == "output read-only":
        outs[which] = np.frombuffer(o.tobytes(), o.dtype).reshape(o.shape)
    elif desc == "output too small":
        outs[which] = o[:-1]
    elif desc == "output strided":
        outs[which] = np.zeros((o.shape[0] * 2,) + o.shape[1:], o.dtype)[::2]
    elif desc == "output unaligned":
        outs[which] = unaligned(o, o.dtype)
    elif desc == "output repeated":
        outs[(which + 1) % 4] = outs[which % 4]
    elif desc == "output inside the state":
        source = tr.state.frequency if which < 4 else tr.state.last
        if source.size >= o.size:
            outs[which] = source.reshape(-1)[: o.size].reshape(o.shape)
    else:
        tokens = outs[0].reshape(-1)[:n]
        tokens[:] = t

    def run():
        tr.native.step_into(tokens, *outs)
        return tuple(outs)

    return f"step_into {desc}", attempt(run), lambda: tr.twin.step(t)


def misuse_queries(tr, t):
    n = tr.n
    N = int(tr.rng.integers(1, tr.L + 1))
    block = tr.rng.integers(0, tr.alphabet, (n, N)).astype(np.int64)
    variants = [
        ("queries out of range", np.full((n, 1), N, np.int64)),
        ("queries negative", np.full((n, 1), -1, np.int64)),
        ("queries repeated", np.zeros((n, 2), np.int64)),
        ("queries empty", np.zeros((n, 0), np.int64)),
        ("queries float", np.zeros((n, 1), np.float64)),
        ("queries wrong rows", np.zeros((n + 1, 1), np.int64)),
    ]
    desc, q = pick(tr.rng, variants)
    return (f"prefill_selected {desc}", attempt(lambda: tr.native.prefill_selected(block, q)),
            lambda: tr.twin.prefill_selected(block, as_tokens(q, q.shape)))


def pick(rng, items):
    return items[int(rng.integers(0, len(items)))]


def judge_argument(tr, before, position, outcome, expected):
    kind, value = outcome
    if kind == "error":
        if not same_arrays(tr.state, before):
            raise Failure(f"state changed by a refused call ({type(value).__name__}: {value})")
        if tr.native.position != position:
            raise Failure("position changed by a refused call")
        return type(value).__name__
    # Accepted: the answer must be the twin's to the well-formed call.
    check_same(value, expected())
    return "answer"


# --------------------------------------------------------------------------
# State mutation

EXTREMES = [-(2**31), -2, -1, 0, 1, 2**31 - 1]


def mutate(tr, kinds):
    rng, st = tr.rng, tr.state
    arrays = {k: v for k, v in vars(st).items() if isinstance(v, np.ndarray)}
    kind = pick(rng, ["counter", "link", "link", "payload", "resize", "read-only", "position", "history",
                      "replace"])
    if kind == "resize":
        name = pick(rng, sorted(arrays))
        a = arrays[name]
        a.resize((a.shape[0] + 1,) + a.shape[1:], refcheck=False)
    elif kind == "read-only":
        name = pick(rng, sorted(arrays))
        arrays[name].flags.writeable = False
    elif kind == "replace":
        name = pick(rng, sorted(arrays))
        setattr(st, name, arrays[name].copy())
    elif kind == "position":
        p = tr.native.positions
        if p.flags.writeable:
            p[int(rng.integers(0, tr.n))] = int(rng.integers(-2, tr.L + 3))
        name = "positions"
    elif kind == "history":
        name = "history"
        st.history[...] = rng.integers(-3, 3, st.history.shape)
    else:
        if kind == "counter":
            names = ["last", "size", "edge_count"]
        elif kind == "link":
            names = ["suffix_link", "head", "edge_target", "edge_next", "hash_state", "hash_edge", "lct_left",
                     "lct_right", "lct_parent", "length"]
        elif tr.backend == "exact":
            names = ["lct_value", "lct_lazy", "lct_lazy_valid", "lct_stack", "hash_token", "edge_token"]
        else:
            names = ["occurrences", "occurrence_size", "frequency", "lazy_prefix", "lazy_size", "lazy_delta",
                     "lct_stack"]
        name = pick(rng, names)
        target = arrays[name]
        limit = max(target.shape[-1] if target.ndim > 1 else target.size, 4)
        for _ in range(int(rng.integers(1, 4))):
            index = tuple(int(rng.integers(0, d)) for d in target.shape)
            if target.ndim > 1 and rng.random() < 0.7:
                # Mostly where the row keeps what it holds: its states, transitions and slots in use.
                row = index[0]
                used = {"hash_state": tr.state.hash_state.shape[1], "hash_edge": tr.state.hash_state.shape[1]}
                bound = used.get(name, int(tr.state.size[row]) + int(tr.state.edge_count[row]) + 1)
                index = (row, int(rng.integers(0, min(bound, target.shape[1])))) + index[2:]
            value = pick(rng, EXTREMES) if rng.random() < 0.3 else int(rng.integers(-3, limit + 3))
            info = np.iinfo(target.dtype)
            target[index] = min(max(value, info.min), info.max)
    kinds[f"mutation: {kind} {name}"] += 1
    return f"mutation: {kind} {name}"


def after_mutation(tr, seen):
    for _ in range(int(tr.rng.integers(1, 4))):
        choice = int(tr.rng.integers(0, 4))
        try:
            if choice == 0 and not tr.ragged:
                out = tr.native.prefill(tr.rng.integers(0, 3, (tr.n, int(tr.rng.integers(0, 4)))).astype(np.int64))
            elif choice == 1 and tr.backend == "candidate":
                if tr.ragged:
                    tr.native.reset_masked(tr.rng.integers(0, 2, tr.n).astype(bool))
                else:
                    tr.native.reset()
                out = None
            else:
                t = tr.tokens()
                if tr.ragged:
                    out = tr.native.step_masked(t, tr.rng.integers(0, 2, tr.n).astype(bool),
                                                tr.rng.integers(0, 2, tr.n).astype(bool))
                else:
                    out = tr.native.step(t)
            _ = tr.native.position, tr.native.positions
        except CLEAN as error:
            seen[type(error).__name__ + ": " + first_words(str(error))] += 1
            continue
        seen["answer"] += 1
        if tr.backend == "exact" and out is not None and out.ndim == 1:
            for i, a in enumerate(out.tolist()):
                if a != -1 and a not in set(tr.history[i].tolist()):
                    raise Failure(f"answer {a} is no token of row {i}'s history")


# --------------------------------------------------------------------------
# Counter extremes


def counter_extreme(tr, kinds):
    """Writes one counter of one row over with an extreme value; the next
    operation on the row must be refused and change nothing."""
    st = tr.state
    # A reset reads only the counters that say what to clear.
    reset_only = tr.backend == "candidate" and tr.rng.random() < 0.25
    names = ["size", "edge_count"] if reset_only else ["last", "size", "edge_count"]
    names += ["positions"] if hasattr(st, "positions") and not reset_only else []
    name = pick(tr.rng, names)
    array = st.positions if name == "positions" else getattr(st, name)
    capacity = {"last": st.head.shape[1], "size": st.head.shape[1], "edge_count": st.edge_token.shape[1],
                "positions": tr.L}[name]
    huge = int(np.iinfo(array.dtype).max)
    label, value = pick(tr.rng, [("0", 0), ("capacity-1", capacity - 1), ("capacity", capacity), ("-1", -1),
                                 ("huge", huge)])
    row = int(tr.rng.integers(0, tr.n))
    what = f"counter extreme: {name} = {label}"
    kinds[what] += 1
    kept = int(array[row])
    if value == kept:
        return what, "already held"
    array[row] = value
    before, position = snapshot(st), tr.native.position
    t = tr.tokens()
    try:
        if reset_only:
            if tr.ragged:
                mask = np.zeros(tr.n, np.bool_)
                mask[row] = True
                tr.native.reset_masked(mask)
            else:
                tr.native.reset()
        else:
            tr.call_step(tr.native, t)
    except CLEAN as error:
        if not same_arrays(st, before):
            raise Failure(f"{what}: state changed by a refused call ({type(error).__name__}: {error})") from None
        if tr.native.position != position:
            raise Failure(f"{what}: position changed by a refused call") from None
        outcome = type(error).__name__ + ": " + first_words(str(error))
    else:
        raise Failure(f"{what}: row {row} was {'reset' if reset_only else 'stepped'} with {name} = {value} "
                      f"(it held {kept})")
    array[row] = kept
    if tr.room():
        tr.good_step(tr.tokens())
    return what, outcome


def first_words(message):
    return message if len(message) < 60 else message[:57] + "..."


# --------------------------------------------------------------------------


def main(backend, seed, tries):
    warnings.simplefilter("error")
    rng = np.random.default_rng(seed)
    kinds, seen, failures = Counter(), Counter(), []
    for k in range(tries):
        ragged = bool(rng.integers(0, 2))
        what = "building the state"
        try:
            tr = Try(rng, backend, ragged)
            choice = rng.random()
            if choice < 0.4:
                what, before, position, outcome, expected = argument_misuse(tr, kinds)
                seen[judge_argument(tr, before, position, outcome, expected)] += 1
            elif choice < 0.6:
                what, outcome = counter_extreme(tr, kinds)
                seen[outcome] += 1
            else:
                what = mutate(tr, kinds)
                after_mutation(tr, seen)
        except Failure as failure:
            failures.append(f"try {k} ({what}, ragged={ragged}): {failure}")
        except Exception:  # an exception of a class no operation should raise
            failures.append(f"try {k} ({what}, ragged={ragged}): {traceback.format_exc(limit=3)}")
    print(json.dumps({"tries": tries, "kinds": len(kinds), "seen": dict(seen), "failures": failures[:10],
                      "failure_count": len(failures)}))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
