"""The ``tarn-step`` command (``python -m tarn_step.cli``): its parser and
input (``args``), its runners (``runs``), its text report (``report``) and
the job that runs them in order (``job``)."""

from .job import main

__all__ = ["main"]
