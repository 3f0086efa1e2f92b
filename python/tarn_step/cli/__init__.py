"""The ``tarn-step`` command (``python -m tarn_step.cli``): its parser and
checks (``args``), its input (``inputs``), its runners and scoring
(``runs``), its speculative replays (``replays``), its progress bar and
Ctrl-C (``progress``), its text report (``report``) and the job that runs
them in order (``job``)."""

from .job import main

__all__ = ["main"]
