#!/usr/bin/env bash
# Prepares a fresh machine: finds CPython 3.13, creates the project virtualenv
# in .venv, installs the build and run dependencies and builds and installs the
# package with its extension module.  Sourced by the other scripts.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${TARN_VENV:-$ROOT/.venv}"

is_313() { [ -x "$1" ] && "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' 2>/dev/null; }

find_python313() {
    local candidate
    if [ -n "${TARN_PYTHON:-}" ] && is_313 "$TARN_PYTHON"; then echo "$TARN_PYTHON"; return; fi
    for candidate in "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13 \
                     "$(command -v python3.13 2>/dev/null || true)"; do
        if is_313 "$candidate"; then echo "$candidate"; return; fi
    done
    echo "error: CPython 3.13 not found (set TARN_PYTHON to its path)" >&2
    return 1
}

if ! is_313 "$VENV/bin/python"; then
    PY313="$(find_python313)"
    rm -rf "$VENV"
    "$PY313" -m venv "$VENV"
fi
PY="$VENV/bin/python"
"$PY" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
"$PY" -m pip install -q 'pybind11>=3,<4' 'numpy>=2,<3' 'scikit-build-core>=0.10' 'cmake>=3.24' ninja 'pytest>=8' 'mypy>=1.10'
"$PY" -m pip install -q --no-build-isolation "$ROOT"
export PATH="$VENV/bin:$PATH"
