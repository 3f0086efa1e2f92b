"""Speculative drafting: the native ``Drafter`` (``drafter``), the NumPy
prompt lookup it is measured against (``lookup``), the replay of a decoding
loop and its oracle (``speculative``), and the drafter inside llama.cpp
(``llama_cpp``, with the ``llama`` extra)."""
