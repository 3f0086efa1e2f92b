#!/usr/bin/env bash
# The main job: sets up the module on a fresh machine, then feeds real token
# streams through a backend and reports hit rate, throughput and memory.
# Arguments go to the command (see `scripts/main.sh --help`).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
exec "$PY" -m tarn_step.cli "$@"
