"""Whether the module under test runs with a sanitizer runtime preloaded
(scripts/test_sanitized.sh).  Such a runtime reserves address space of its
own and ends the process on an allocation it cannot serve, instead of letting
``new`` throw, so tests that exhaust memory cannot run under it."""

from __future__ import annotations

import os

import pytest

SANITIZED = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))

needs_plain_allocator = pytest.mark.skipif(
    SANITIZED, reason="a sanitizer runtime ends the process where memory runs out instead of throwing")
