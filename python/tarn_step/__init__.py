"""Python-side companion of the tarn_native_step extension module.

The public face: ``Drafter`` (drafts for speculative decoding), the backends
by name (``backend_names()``, ``open_backend(name, batch_size, max_length)``)
and the builders of the Python-side states the automaton backends adopt
(``make_inference_state``, ``make_candidate_state``).  Sub-packages by role:
``tarn_step.drafting`` (the drafter, the lookup baseline, the replay and
llama.cpp), ``tarn_step.workloads`` (token streams) and ``tarn_step.cli``
(the ``tarn-step`` command)."""

try:
    from ._version import __version__
except ImportError:  # imported from the source tree: the version file is written by the build
    __version__ = "0+source"
from .backends import backend_names, open_backend
from .candidate import CandidateState, make_candidate_state
from .drafting.drafter import Drafter
from .state import _StatefulInferenceState as _StatefulInferenceState  # the class the exact backend adopts
from .state import make_inference_state

__all__ = [
    "__version__",
    "CandidateState", "Drafter", "backend_names", "make_candidate_state", "make_inference_state", "open_backend"]
