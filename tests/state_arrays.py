"""Byte copies of every array of a Python-side state, to show that a refused
operation changed nothing."""

from __future__ import annotations

import numpy as np


def snapshot(state) -> dict[str, np.ndarray]:
    return {name: value.copy() for name, value in vars(state).items() if isinstance(value, np.ndarray)}


def assert_unchanged(state, before: dict[str, np.ndarray]) -> None:
    after = snapshot(state)
    for name, value in before.items():
        assert after[name].tobytes() == value.tobytes(), name
