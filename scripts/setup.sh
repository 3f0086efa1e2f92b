#!/usr/bin/env bash
# Prepares a fresh machine: finds CPython 3.13, creates the project virtualenv
# in .venv, installs the build, test and plot dependencies and builds and
# installs the package with its extension module.  Sourced by the other
# scripts.
#
# Every step is skipped when it has nothing to do: the dependencies when the
# list below is the one installed last, the build when the installed package
# was built from the sources as they are now (a hash over src/, python/,
# CMakeLists.txt, pyproject.toml, the stubs and this script, kept in
# .venv/tarn-installed).  A second run therefore takes well under a second.
# Each step that runs says so on stderr, with the seconds since set-up began.
#   TARN_SETUP=deps   stops after the dependencies (no build);
#   TARN_SETUP=help   only makes sure the virtualenv has NumPy, which is all
#                     the command's help needs (scripts/main.sh --help);
#   TARN_EXTRAS="bpe ..."  also installs these optional extras of
#                     pyproject.toml (their own requirements, with pip, into
#                     the virtualenv) without building the package again.
# It can be run as a command as well: TARN_EXTRAS=bpe scripts/setup.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${TARN_VENV:-$ROOT/.venv}"
SETUP_STARTED="$(date +%s)"

say() { echo "set-up [$(( $(date +%s) - SETUP_STARTED )) s]: $*" >&2; }

# What the build (no build isolation), the tests and the plot need.
REQUIREMENTS=('pybind11>=3,<4' 'numpy>=2,<3' 'scikit-build-core>=0.10' 'cmake>=3.24' 'ninja'
              'pytest>=8' 'mypy>=1.10' 'matplotlib>=3.8')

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

# A hash over everything the installed package is built from.
source_stamp() {
    (
        cd "$ROOT"
        printf '%s\n' "${REQUIREMENTS[@]}"
        find src python scripts/setup.sh scripts/stub_docstrings.py CMakeLists.txt pyproject.toml ./*.pyi \
            -type f ! -name '*.pyc' ! -name '_version.py' ! -path '*/__pycache__/*' -print0 2>/dev/null \
            | LC_ALL=C sort -z | xargs -0 sha256sum
    ) | sha256sum | cut -d' ' -f1
}

if [ ! -x "$VENV/bin/python" ] || ! is_313 "$VENV/bin/python"; then
    PY313="$(find_python313)"
    say "making the virtualenv $VENV with $PY313"
    rm -rf "$VENV"
    "$PY313" -m venv "$VENV"
fi
PY="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"

if [ "${TARN_SETUP:-}" = "help" ]; then
    "$PY" -c 'import numpy' 2>/dev/null || { say "installing NumPy"; "$PY" -m pip install -q "${REQUIREMENTS[1]}"; }
    return 0 2>/dev/null || exit 0
fi

DEPS_STAMP="$(printf '%s\n' "${REQUIREMENTS[@]}" | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$VENV/tarn-requirements" 2>/dev/null)" != "$DEPS_STAMP" ]; then
    say "installing the build, test and plot dependencies (about a minute the first time)"
    "$PY" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
    "$PY" -m pip install -q "${REQUIREMENTS[@]}"
    echo "$DEPS_STAMP" > "$VENV/tarn-requirements"
fi

# The requirements of an optional extra, one per line, as pyproject.toml
# lists them.
extra_requirements() {
    "$PY" - "$ROOT/pyproject.toml" "$1" <<'PYTHON'
import sys, tomllib
extras = tomllib.load(open(sys.argv[1], "rb"))["project"]["optional-dependencies"]
if sys.argv[2] not in extras:
    sys.exit(f"set-up: no extra {sys.argv[2]!r} (extras: {', '.join(extras)})")
print("\n".join(extras[sys.argv[2]]))
PYTHON
}

for extra in ${TARN_EXTRAS:-}; do
    wanted="$(extra_requirements "$extra")"
    if [ "$(cat "$VENV/tarn-extra-$extra" 2>/dev/null)" != "$wanted" ]; then
        say "installing the $extra extra: $(echo $wanted)"
        mapfile -t reqs <<< "$wanted"
        "$PY" -m pip install -q "${reqs[@]}"
        echo "$wanted" > "$VENV/tarn-extra-$extra"
    fi
done

if [ "${TARN_SETUP:-}" != "deps" ]; then
    BUILD_STAMP="$(source_stamp)"
    if [ "$(cat "$VENV/tarn-installed" 2>/dev/null)" != "$BUILD_STAMP" ]; then
        say "building and installing the package and its extension modules (about 2 minutes on 2 cores)"
        rm -f "$VENV/tarn-installed"
        "$PY" -m pip install -q --no-build-isolation "$ROOT"
        echo "$BUILD_STAMP" > "$VENV/tarn-installed"
        say "built and installed"
    fi
fi
