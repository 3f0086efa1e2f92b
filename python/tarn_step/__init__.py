"""Python-side companion of the tarn_native_step extension module."""

try:
    from ._version import __version__
except ImportError:  # imported from the source tree: the version file is written by the build
    __version__ = "0+source"
from .candidate import CandidateState, make_candidate_state
from .drafter import Drafter
from .state import _StatefulInferenceState, make_inference_state

__all__ = [
    "__version__",
    "CandidateState", "Drafter", "_StatefulInferenceState", "make_candidate_state", "make_inference_state"]
