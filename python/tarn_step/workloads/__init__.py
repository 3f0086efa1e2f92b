"""Token streams to measure on: text read as bytes, words or BPE ids
(``corpus``), generated edit streams (``edit_streams``) and the edit requests
of a git history (``git_edits``)."""
