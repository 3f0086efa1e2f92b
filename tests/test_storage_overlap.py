"""Where an argument may lie: an argument that shares a byte with the adopted
state's storage is refused, and one beside it is not, checked at every 8-byte
offset of a buffer that holds all of the state's arrays."""

import numpy as np
import pytest

import tarn_native_step as tns
from tarn_step import make_inference_state
from tarn_step.state import inference_state_layout

N_ROWS, MAX_LENGTH = 2, 8
INSIDE = "tokens must not overlap inference state storage"
EMPTY_ONLY = "prefill requires an empty inference state"


def carve(state, gap):
    """Moves every array of the state into one buffer, in layout order, each
    starting at a multiple of 8 bytes and `gap` bytes after the end of the one
    before (rounded up); returns the buffer and the byte spans in use."""
    arrays = [(a.name, getattr(state, a.name)) for a in inference_state_layout()]
    total = sum(v.nbytes + gap + 8 for _, v in arrays) + 64
    buf = np.zeros(total, np.uint8)
    spans, at = [], 8
    for name, value in arrays:
        view = buf[at:at + value.nbytes].view(value.dtype).reshape(value.shape)
        view[...] = value
        setattr(state, name, view)
        spans.append((at, at + value.nbytes))
        at = (at + value.nbytes + gap + 7) // 8 * 8
    return buf[: at + 8 * N_ROWS + 8], spans


@pytest.mark.parametrize("gap", [0, 8, 24])
def test_arguments_are_refused_exactly_where_they_share_bytes_with_the_state(gap):
    state = make_inference_state(N_ROWS, MAX_LENGTH)
    buf, spans = carve(state, gap)
    native = tns.NativeState(state)
    native.step(np.array([1, 2], np.int64))  # not empty: a prefill that gets past the overlap check is refused
    width = 8 * N_ROWS
    for start in range(0, buf.nbytes - width + 1, 8):
        tokens = buf[start:start + width].view(np.int64).reshape(N_ROWS, 1)
        shares = any(start < end and begin < start + width for begin, end in spans)
        with pytest.raises((ValueError, RuntimeError)) as err:
            native.prefill(tokens)
        assert str(err.value) == (INSIDE if shares else EMPTY_ONLY), (start, spans)
