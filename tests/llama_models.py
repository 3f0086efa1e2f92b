"""Small llama-architecture GGUF models, written with the ``gguf`` package,
for running the drafter inside llama.cpp without downloading anything.

* ``write_random_model``: seeded random weights.  Its greedy output never
  repeats its context on purpose, so nothing a drafter proposes is accepted;
  it checks that decoding with drafts gives the same tokens as without.
* ``write_copying_model``: hand-set weights whose greedy output continues the
  context by copying: the next token is the one that followed the most
  recent earlier occurrence of the last ``LOOKBACK + 1`` tokens (or of a
  shorter part of them when no earlier occurrence matches all).

How the copying model works (``copying_weights``), with rotary position
encoding of a very large base (1e24), so that the first pairs of a head's
dimensions rotate fast (position) and the last 96 pairs hardly at all over
a few thousand tokens (content):

* Every token embedding sets a constant dimension to 1 and writes the
  token's identity, a seeded random unit vector of ``ID`` dimensions.
* Layer 0, look back: head d-1 (d = 1 .. LOOKBACK) has a constant query and
  key in the fast pairs, the key turned by d steps, so that its score peaks
  at the position d tokens back; its value carries that position's identity
  into a subspace of its own.
* Layer 1, match: one head whose query is [current; 1 back; 2 back] and whose
  key is [1 back; 2 back; 3 back], in the slow pairs, so that it attends to
  the positions that follow an earlier occurrence of the last tokens; its
  value copies that position's identity into an output subspace.  A slow
  constant pair adds a small preference for recent occurrences.
* The output matrix reads the output subspace with the identities.
* Feed-forward layers are zero, and ``extra_layers`` zero layers (attention
  and feed-forward) pad the model to a realistic cost per forward.

Token ids 0, 1 and 2 are the unknown, begin and end tokens; the others are
plain pieces "t<id>".
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

HEAD_DIM = 256              # rotary dimension per head (all of it)
ROPE_BASE = 1e24            # theta_i = ROPE_BASE ** (-2 i / HEAD_DIM)
POSITION_PAIRS = 21         # pairs 0 .. 20 (theta from 1 down to 1.8e-4) locate positions
CONTENT_PAIR0 = 32          # pairs 32 .. 127 (theta <= 1e-6) carry identities
RECENCY_PAIR = 18           # theta = 4.2e-4: a score that falls slowly with distance
LOOKBACK = 3                # tokens before the current one that the match reads
ID = 64                     # dimensions of a token's identity
N_HEAD = LOOKBACK           # one look-back head per distance
N_EMBD = N_HEAD * HEAD_DIM  # 768

LOOK_SCALE = 280.0          # per position pair: the look-back's sharpness
MATCH_SCALE = 200.0         # per matching token
RECENCY_SCALE = 3000.0
OUTPUT_SCALE = 2.0

CONST = 0                   # residual dimension that every embedding sets to 1


def _sub(k: int) -> slice:
    """Residual subspace k: 0 the token itself, 1 .. LOOKBACK the tokens back, LOOKBACK + 1 the copy."""
    return slice(1 + k * ID, 1 + (k + 1) * ID)


def identities(vocab_size: int, seed: int) -> np.ndarray:
    """Seeded random unit vectors, one per token."""
    e = np.random.default_rng(seed).standard_normal((vocab_size, ID))
    return e / np.linalg.norm(e, axis=1, keepdims=True)


def copying_weights(vocab_size: int, extra_layers: int = 0, n_ff: int = 64, seed: int = 0
                    ) -> dict[str, np.ndarray]:
    """The copying model's tensors, as numpy arrays in GGUF's layout (a
    matrix is [outputs, inputs])."""
    theta = ROPE_BASE ** (-2.0 * np.arange(HEAD_DIM // 2) / HEAD_DIM)
    ident = identities(vocab_size, seed)
    out_sub = _sub(LOOKBACK + 1)
    # Root mean squares of the residual before each layer: the constant and
    # the unit identities it holds then (the look-backs write unit vectors).
    s0 = np.sqrt(2.0 / N_EMBD)
    s1 = np.sqrt((2.0 + LOOKBACK) / N_EMBD)
    s_out = np.sqrt((3.0 + LOOKBACK) / N_EMBD)

    t: dict[str, np.ndarray] = {}
    emb = np.zeros((vocab_size, N_EMBD))
    emb[:, CONST] = 1.0
    emb[:, _sub(0)] = ident
    t["token_embd.weight"] = emb
    out = np.zeros((vocab_size, N_EMBD))
    out[:, out_sub] = ident * (OUTPUT_SCALE * s_out)
    t["output.weight"] = out
    t["output_norm.weight"] = np.ones(N_EMBD)

    n_layer = 2 + extra_layers
    for layer in range(n_layer):
        wq, wk, wv, wo = (np.zeros((N_EMBD, N_EMBD)) for _ in range(4))
        if layer == 0:
            pairs = np.arange(POSITION_PAIRS)
            for h in range(N_HEAD):
                d = h + 1
                base = h * HEAD_DIM
                wq[base + 2 * pairs, CONST] = LOOK_SCALE * s0
                wk[base + 2 * pairs, CONST] = np.cos(d * theta[pairs]) * s0
                wk[base + 2 * pairs + 1, CONST] = np.sin(d * theta[pairs]) * s0
                wv[base : base + ID, _sub(0)] = np.eye(ID) * s0
                wo[_sub(d), base : base + ID] = np.eye(ID)
        elif layer == 1:
            c0 = 2 * CONTENT_PAIR0
            for j in range(LOOKBACK):
                wq[c0 + j * ID : c0 + (j + 1) * ID, _sub(j)] = np.eye(ID) * (MATCH_SCALE * s1)
                wk[c0 + j * ID : c0 + (j + 1) * ID, _sub(j + 1)] = np.eye(ID) * s1
            wq[2 * RECENCY_PAIR, CONST] = RECENCY_SCALE * s1
            wk[2 * RECENCY_PAIR, CONST] = s1
            wv[0:ID, _sub(0)] = np.eye(ID) * s1
            wo[out_sub, 0:ID] = np.eye(ID)
        p = f"blk.{layer}."
        t[p + "attn_norm.weight"] = np.ones(N_EMBD)
        t[p + "attn_q.weight"] = wq
        t[p + "attn_k.weight"] = wk
        t[p + "attn_v.weight"] = wv
        t[p + "attn_output.weight"] = wo
        t[p + "ffn_norm.weight"] = np.ones(N_EMBD)
        t[p + "ffn_gate.weight"] = np.zeros((n_ff, N_EMBD))
        t[p + "ffn_up.weight"] = np.zeros((n_ff, N_EMBD))
        t[p + "ffn_down.weight"] = np.zeros((N_EMBD, n_ff))
    return t


def random_weights(vocab_size: int, n_embd: int = 64, n_head: int = 4, n_layer: int = 2, n_ff: int = 128,
                   seed: int = 0) -> dict[str, np.ndarray]:
    """Seeded random tensors of a small llama model."""
    rng = np.random.default_rng(seed)

    def mat(rows: int, cols: int) -> np.ndarray:
        return rng.standard_normal((rows, cols)) / np.sqrt(cols)

    t: dict[str, np.ndarray] = {"token_embd.weight": rng.standard_normal((vocab_size, n_embd)),
                                "output.weight": mat(vocab_size, n_embd), "output_norm.weight": np.ones(n_embd)}
    for layer in range(n_layer):
        p = f"blk.{layer}."
        t[p + "attn_norm.weight"] = np.ones(n_embd)
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            t[p + name + ".weight"] = mat(n_embd, n_embd)
        t[p + "ffn_norm.weight"] = np.ones(n_embd)
        t[p + "ffn_gate.weight"] = mat(n_ff, n_embd)
        t[p + "ffn_up.weight"] = mat(n_ff, n_embd)
        t[p + "ffn_down.weight"] = mat(n_embd, n_ff)
    return t


def write_gguf(path: str | Path, tensors: dict[str, np.ndarray], *, n_head: int, rope_base: float,
               context_length: int = 4096) -> Path:
    """Writes a llama-architecture GGUF with these tensors (matrices as f16,
    norms as f32) and a vocabulary of plain pieces; returns the path."""
    import gguf

    path = Path(path)
    vocab_size, n_embd = tensors["token_embd.weight"].shape
    n_layer = sum(1 for name in tensors if name.endswith("attn_q.weight"))
    n_ff = tensors["blk.0.ffn_up.weight"].shape[0]
    w = gguf.GGUFWriter(str(path), "llama")
    w.add_name("tarn test model")
    w.add_context_length(context_length)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head)
    w.add_rope_dimension_count(n_embd // n_head)
    w.add_rope_freq_base(rope_base)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    w.add_tokenizer_model("llama")
    pieces = [b"<unk>", b"<s>", b"</s>"] + [f"t{i}".encode() for i in range(3, vocab_size)]
    w.add_token_list(pieces)
    w.add_token_scores([0.0] * vocab_size)
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    w.add_token_types(types + [gguf.TokenType.NORMAL] * (vocab_size - 3))
    w.add_unk_token_id(0)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_add_bos_token(False)
    for name, array in tensors.items():
        dtype = np.float32 if array.ndim == 1 else np.float16
        w.add_tensor(name, np.ascontiguousarray(array, dtype=dtype))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return path


def write_copying_model(path: str | Path, vocab_size: int, extra_layers: int = 0, n_ff: int = 64,
                        seed: int = 0) -> Path:
    """The copying model (module docstring) as a GGUF file."""
    return write_gguf(path, copying_weights(vocab_size, extra_layers, n_ff, seed), n_head=N_HEAD,
                      rope_base=ROPE_BASE)


def write_random_model(path: str | Path, vocab_size: int, seed: int = 0) -> Path:
    """A small model of seeded random weights as a GGUF file."""
    return write_gguf(path, random_weights(vocab_size, seed=seed), n_head=4, rope_base=10000.0)


def copying_parameters(vocab_size: int, extra_layers: int, n_ff: int) -> int:
    """Parameters of ``copying_weights(vocab_size, extra_layers, n_ff)``."""
    per_layer = 4 * N_EMBD * N_EMBD + 3 * N_EMBD * n_ff + 2 * N_EMBD
    return 2 * vocab_size * N_EMBD + N_EMBD + (2 + extra_layers) * per_layer


def reference_next_tokens(weights: dict[str, np.ndarray], tokens: np.ndarray, n_head: int,
                          rope_base: float) -> np.ndarray:
    """The greedy next token after every position, by ``reference_logits``."""
    return np.argmax(reference_logits(weights, tokens, n_head, rope_base), axis=1)


def reference_logits(weights: dict[str, np.ndarray], tokens: np.ndarray, n_head: int,
                     rope_base: float) -> np.ndarray:
    """The logits at every position, by a plain NumPy forward pass of
    llama's computation (for checking a construction without the engine)."""
    x = weights["token_embd.weight"][tokens].astype(np.float64)
    n, d = x.shape
    hd = d // n_head
    theta = rope_base ** (-2.0 * np.arange(hd // 2) / hd)
    ang = np.arange(n)[:, None] * theta[None, :]
    cos, sin = np.cos(ang), np.sin(ang)

    def rms(v: np.ndarray, w: np.ndarray) -> np.ndarray:
        return v / np.sqrt((v * v).mean(axis=1, keepdims=True) + 1e-6) * w

    def rope(v: np.ndarray) -> np.ndarray:  # [n, heads, hd], adjacent pairs
        a, b = v[..., 0::2], v[..., 1::2]
        out = np.empty_like(v)
        out[..., 0::2] = a * cos[:, None, :] - b * sin[:, None, :]
        out[..., 1::2] = a * sin[:, None, :] + b * cos[:, None, :]
        return out

    mask = np.triu(np.full((n, n), -np.inf), 1)
    layer = 0
    while f"blk.{layer}.attn_q.weight" in weights:
        p = f"blk.{layer}."
        h = rms(x, weights[p + "attn_norm.weight"])
        q = rope((h @ weights[p + "attn_q.weight"].T).reshape(n, n_head, hd))
        k = rope((h @ weights[p + "attn_k.weight"].T).reshape(n, n_head, hd))
        v = (h @ weights[p + "attn_v.weight"].T).reshape(n, n_head, hd)
        s = np.einsum("mhd,nhd->hmn", q, k) / np.sqrt(hd) + mask
        s = np.exp(s - s.max(axis=2, keepdims=True))
        s /= s.sum(axis=2, keepdims=True)
        att = np.einsum("hmn,nhd->mhd", s, v).reshape(n, d)
        x = x + att @ weights[p + "attn_output.weight"].T
        h = rms(x, weights[p + "ffn_norm.weight"])
        g = h @ weights[p + "ffn_gate.weight"].T
        x = x + ((g / (1 + np.exp(-g))) * (h @ weights[p + "ffn_up.weight"].T)) @ weights[p + "ffn_down.weight"].T
        layer += 1
    logits: np.ndarray = rms(x, weights["output_norm.weight"]) @ weights["output.weight"].T
    return logits
