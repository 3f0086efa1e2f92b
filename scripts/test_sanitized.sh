#!/usr/bin/env bash
# Builds the extension modules themselves with sanitizers, in a build
# directory of their own (the installed modules are left alone), and runs the
# Python tests against them.
#   scripts/test_sanitized.sh            AddressSanitizer + UndefinedBehaviorSanitizer,
#                                        the whole pytest suite (build/module-asan)
#   scripts/test_sanitized.sh thread     ThreadSanitizer, the tests that use
#                                        threads (build/module-tsan)
# Extra arguments go to pytest.  CPython itself is not instrumented, so the
# sanitizer runtime and libstdc++ are preloaded, and leak detection is off
# (the interpreter keeps memory until exit on purpose).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

MODE="${1:-address}"
[ $# -gt 0 ] && shift
CXX="${CXX:-c++}"
case "$MODE" in
    address)
        BUILD_DIR="$ROOT/build/module-asan"; SANITIZE=ON
        RUNTIME="$("$CXX" -print-file-name=libasan.so)"
        TESTS=("$ROOT/tests")
        ;;
    thread)
        BUILD_DIR="$ROOT/build/module-tsan"; SANITIZE=thread
        RUNTIME="$("$CXX" -print-file-name=libtsan.so)"
        mapfile -t TESTS < <(grep -l "threading" "$ROOT"/tests/test_*.py)
        ;;
    *) echo "usage: $0 [address|thread] [pytest arguments]" >&2; exit 2 ;;
esac
LIBSTDCXX="$("$CXX" -print-file-name=libstdc++.so)"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX" \
    -DTARN_BUILD_MODULE=ON -DTARN_BUILD_TESTS=OFF -DTARN_SANITIZE="$SANITIZE" \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target tarn_native_step _native_draft _native_layout

# The package tarn_step is the source tree's, with the sanitized drafting and
# layout modules and the installed version file, in an overlay of its own.
OVERLAY="$BUILD_DIR/overlay"
INSTALLED="$("$PY" -c 'import os, tarn_step; print(os.path.dirname(tarn_step.__file__))')"
rm -rf "$OVERLAY"
mkdir -p "$OVERLAY"
cp -r "$ROOT/python/tarn_step" "$OVERLAY/tarn_step"
cp "$INSTALLED/_version.py" "$OVERLAY/tarn_step/"
cp "$BUILD_DIR"/_native_draft*.so "$BUILD_DIR"/_native_layout*.so "$OVERLAY/tarn_step/"

# The sanitized modules come first on the path, before the installed ones.
# Child processes (the fuzz batches) inherit all of this.
export PYTHONPATH="$BUILD_DIR:$OVERLAY${PYTHONPATH:+:$PYTHONPATH}"
export LD_PRELOAD="$RUNTIME $LIBSTDCXX"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
"$PY" -c "import tarn_native_step, tarn_step._native_draft as d, sys; sys.exit(0 if all(m.__file__.startswith('$BUILD_DIR') for m in (tarn_native_step, d)) else 'a sanitized module is not the one imported')"
"$PY" -m pytest -q -p no:cacheprovider "${TESTS[@]}" "$@"
