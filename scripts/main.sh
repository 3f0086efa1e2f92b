#!/usr/bin/env bash
# The main job: sets up the module on a fresh machine, then feeds real token
# streams through a backend and reports hit rate, throughput and memory.
# Arguments go to the command (see `scripts/main.sh --help`).  Nothing is
# built again when the sources did not change since the last set-up.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Help needs only the package's Python sources and NumPy, not the built
# module: it is read from the sources, so it is current without a build.
for arg in "$@"; do
    [ "$arg" = "--" ] && break
    if [ "$arg" = "-h" ] || [ "$arg" = "--help" ]; then
        TARN_SETUP=help source "$ROOT/scripts/setup.sh"
        PYTHONPATH="$ROOT/python${PYTHONPATH:+:$PYTHONPATH}" exec "$PY" -m tarn_step.cli "$@"
    fi
done

source "$ROOT/scripts/setup.sh"
exec "$PY" -m tarn_step.cli "$@"
