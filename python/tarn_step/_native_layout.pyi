"""The array layouts of the states that NativeState and NativeCandidateState adopt"""

# Per array, in adoption order: (attribute name, NumPy dtype name, extents by
# symbol, the value every element holds in a fresh state).
inference_state: tuple[tuple[str, str, tuple[str, ...], int], ...]
candidate_state: tuple[tuple[str, str, tuple[str, ...], int], ...]
