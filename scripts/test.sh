#!/usr/bin/env bash
# Runs every test on a fresh machine: sets up the virtualenv and the module,
# builds and runs the C++ unit tests through CTest, then runs pytest.
#   TARN_SANITIZE=1 scripts/test.sh   builds the C++ tests with AddressSanitizer
#                                     and UndefinedBehaviorSanitizer.
set -euo pipefail
# The optional extras are tested for real.  llama-cpp-python builds from
# source, about 11 minutes on 2 cores the first time; pip keeps the built
# wheel in its cache, so a later set-up (or a new virtualenv on the same
# machine) installs it in seconds.
TARN_EXTRAS="bpe llama ${TARN_EXTRAS:-}"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

if [ ! -f /usr/include/gtest/gtest.h ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q libgtest-dev
fi

SANITIZE=OFF
BUILD_DIR="$ROOT/build/cpp"
if [ "${TARN_SANITIZE:-0}" = "1" ]; then SANITIZE=ON; BUILD_DIR="$ROOT/build/cpp-sanitize"; fi
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARN_BUILD_MODULE=OFF -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCH=ON -DTARN_SANITIZE="$SANITIZE" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

"$PY" -m pytest -q "$ROOT/tests" "$@"
