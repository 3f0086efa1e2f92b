"""Python-side companion of the tarn_native_step extension module."""

from .state import _StatefulInferenceState, make_inference_state

__all__ = ["_StatefulInferenceState", "make_inference_state"]
