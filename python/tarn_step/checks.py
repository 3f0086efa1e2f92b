"""The package's one input policy for sizes and counts: an int (or a NumPy
integer), never a bool, float or string, and at least 1.  Errors are one line
and name the argument."""

from __future__ import annotations

from typing import Any

import numpy as np


def positive_int(value: Any, name: str) -> int:
    """``value`` as an int: TypeError unless it is an integer (bool is not),
    ValueError unless it is at least 1."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {int(value)}")
    return int(value)
