"""Step cost of two builds of the module, side by side.

    .venv/bin/python bench/compare_builds.py DIR_A DIR_B [--rounds 5]
    .venv/bin/python bench/compare_builds.py --without-checks [--rounds 5] [--layouts 4]
    .venv/bin/python bench/compare_builds.py --switched-checks [--rounds 5]

With ``--without-checks`` the two builds are made here, from this checkout,
with the same flags: A without the per-operation checks of the adopted
backends (the benchmark-only CMake option TARN_BENCH_WITHOUT_CHECKS, in
build/bench-without-checks) and B with them (build/bench-with-checks), so
that B/A - 1 is what the checks cost.  The build without the checks keeps
its own pybind11 registry, so both are loaded into each child process and
timed in alternating chunks of steps on two states that take the same
tokens (halfway each build adopts the other's state): a change of the
machine's speed, and where each state's memory lies, fall on both.  Two
builds also differ in where their shared code lies, which moves a step by a
few per cent either way; with ``--switched-checks`` one build (the
benchmark-only CMake option TARN_BENCH_CHECK_SWITCH, in
build/bench-check-switch) times both sides in one process: chunks of
steps with the checks switched off (A) and on (B) alternate, so that only
the checks differ and a change of the machine's speed falls on both.
``--layouts N`` makes N pairs of builds, the pair k with k KB (and a few
bytes more, for another alignment) of code that never runs placed before
the module's code (the benchmark-only CMake option
TARN_BENCH_CODE_SHIFT); each B/A is then the geometric mean over the pairs
of each pair's median B/A, which averages out where the code happens to lie.

Each DIR holds a built ``tarn_native_step`` extension (for example a copy of
the installed one made before a change).  Two such builds share one pybind11
registry and cannot be loaded into one process, so each measurement runs in
a child process with its DIR first on ``sys.path``; the children
alternate A, B, A, B ... so that both see the same machine load, and the
median of the rounds is reported.
Measured: ns per row-token of ``NativeState.step`` and
``NativeCandidateState.step`` in the steady state after a prefill, on the
standard-library words stream, as wall time and as the process's CPU time
(which a loaded machine disturbs less; with ``--threads 1`` no worker's
spinning is counted in it), medians of 21 groups of steps, and the wall time
of the fastest group (``best``: the one other work disturbed least).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
from typing import Any

CONFIGS = [(1, 16 * 1024), (64, 16 * 1024), (8, 64 * 1024)]

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(1, sys.argv[2])
import numpy as np
import tarn_native_step
assert tarn_native_step.__file__.startswith(sys.argv[1]), tarn_native_step.__file__
import bench_native_state as b
from tarn_step.backends import BACKENDS
configs = json.loads(sys.argv[3])
tokens, _ = b.load_tokens("words", 64 * max(h for _, h in configs) + 100_000)
rows = b.Rows(tokens)
out = {}

def load(directory):
    # A build of the module by its path, not by sys.path, so that two builds
    # can share this process (each keeps its own pybind11 registry; see
    # paired below).  pybind11 hands out the module of that name made
    # before, from a cache in the interpreter's state dict, unless its entry
    # is dropped first.
    import ctypes, glob, importlib.util
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.restype = ctypes.py_object
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    api.PyInterpreterState_GetDict(api.PyInterpreterState_Get()).get(
        "__pybind11_module_cache", {}).pop("tarn_native_step", None)
    path, = glob.glob(os.path.join(directory, "tarn_native_step.*.so"))
    spec = importlib.util.spec_from_file_location("tarn_native_step", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

switch = None
if sys.argv[4] == "paired":
    builds = [tarn_native_step, load(sys.argv[6])]
    assert builds[1] is not builds[0] and builds[1].__file__.startswith(sys.argv[6]), builds[1].__file__
if sys.argv[4] == "switched":
    # The benchmark build's switch of the checks (a C symbol of the module).
    import ctypes
    switch = ctypes.c_int.in_dll(ctypes.CDLL(tarn_native_step.__file__), "tarn_bench_operation_checks")

def chunk_time(step, cols):
    w, c = time.perf_counter(), time.process_time()
    for col in cols:
        step(col)
    return (time.perf_counter() - w) / len(cols), (time.process_time() - c) / len(cols)

def figures(times):
    # Of chunks' (wall, CPU) seconds: the median chunk of each, and the
    # fastest chunk's wall time, which other work on the machine disturbs
    # least.
    wall, cpu = sorted(t[0] for t in times), sorted(t[1] for t in times)
    return {"wall": wall[len(wall) // 2], "cpu": cpu[len(cpu) // 2], "best": wall[0]}

def steady(step, cols, start, count, chunks=21):
    per = max(count // chunks, 1)
    return figures([chunk_time(step, cols[start + k * per:start + (k + 1) * per]) for k in range(chunks)])

def switched(step, cols, start, count, pairs=21):
    # Chunks with the checks off (A) and on (B) in the order A B B A A B ...,
    # so that a drift of the machine's speed falls on both alike; besides
    # each side's figures, the median over adjacent pairs of B's CPU time
    # over A's.
    per = max(count // (2 * pairs), 1)
    sides = {0: [], 1: []}
    for k in range(2 * pairs):
        on = (k + k // 2) % 2  # 0 1 1 0 0 1 1 0 ...
        switch.value = on
        sides[on].append(chunk_time(step, cols[start + k * per:start + (k + 1) * per]))
    switch.value = 1
    ratios = sorted(b[1] / a[1] for a, b in zip(sides[0], sides[1]))
    return figures(sides[0]), figures(sides[1]), ratios[pairs // 2]

def fill(name, native, data, hist):
    if name == "exact":
        native.prefill(np.ascontiguousarray(data[:, :hist]))
    else:
        native.prefill_selected(np.ascontiguousarray(data[:, :hist]), np.full((data.shape[0], 1), hist - 1, np.int64))

def paired(name, batch, data, cols, hist, count, pairs=21):
    # Both builds in this process, on two states that take the same tokens:
    # chunks of steps of A and of B in the order A B B A A B ..., each
    # object going on through the columns, so that a change of the
    # machine's speed falls on both.  Halfway the objects are dropped and
    # each build adopts the other's state, so that where each state's
    # memory lies weighs on both alike.  Each side's figures and the median
    # B/A over adjacent chunks (CPU time).
    backend = BACKENDS[name]
    capacity = hist + 256 + count
    states = [backend.build(batch, capacity), backend.build(batch, capacity)]
    per = max(count // (2 * pairs), 1)
    sides = {0: [], 1: []}
    ratios = []
    at = hist + 256
    for half in range(2):
        natives = [getattr(builds[side], backend.class_name)(states[(side + half) % 2]) for side in (0, 1)]
        if half == 0:
            for k in (0, 1):
                fill(name, natives[k], data, hist)
                for col in cols[hist:hist + 256]:  # the preferred paths form
                    natives[k].step(col)
        for k in range(pairs):
            chunk = cols[at:at + per]
            at += per
            spent = {}
            for side in ((0, 1) if k % 2 == 0 else (1, 0)):
                spent[side] = chunk_time(natives[side].step, chunk)
                sides[side].append(spent[side])
            ratios.append(spent[1][1] / spent[0][1])
        del natives
    return figures(sides[0]), figures(sides[1]), sorted(ratios)[pairs]

for batch, hist in configs:
    count = int(min(max(100_000 // batch, 256), 8192))
    data = rows.get(batch, hist + 256 + count)
    cols = np.ascontiguousarray(data.T)
    for name in json.loads(sys.argv[5]):
        key = f"{name} {batch}x{hist // 1024}K"
        scale = lambda f: {k: v * 1e9 / batch for k, v in f.items()}
        if sys.argv[4] == "paired":
            a, b, ratio = paired(name, batch, data, cols, hist, count)
            out[key] = {"A": scale(a), "B": scale(b), "paired": ratio}
            continue
        state, native = BACKENDS[name].create(batch, hist + 256 + count)
        fill(name, native, data, hist)
        for col in cols[hist:hist + 256]:  # the preferred paths form
            native.step(col)
        if switch is None:
            out[key] = scale(steady(native.step, cols, hist + 256, count))
        else:
            a, b, paired = switched(native.step, cols, hist + 256, count)
            out[key] = {"A": scale(a), "B": scale(b), "paired": paired}
        del state, native
print(json.dumps(out))
"""

def build_module(root: str, name: str, checks: str, shift: int | None = None) -> str:
    """Builds the extension into build/<name> (the module target only) with
    the checks "on", "off" (compiled out) or "switched" (at run time), and
    returns that directory.  With `shift`, that many bytes of code that never
    runs come first, and the module is copied to build/<name>/shift-<shift>,
    which is returned, so that the builds of several shifts stand side by
    side."""
    import pybind11

    out = os.path.join(root, "build", name)
    subprocess.run(["cmake", "-S", root, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARN_BUILD_MODULE=ON", "-DTARN_BUILD_TESTS=OFF",
                    f"-DTARN_BENCH_WITHOUT_CHECKS={'ON' if checks == 'off' else 'OFF'}",
                    f"-DTARN_BENCH_CHECK_SWITCH={'ON' if checks == 'switched' else 'OFF'}",
                    f"-DTARN_BENCH_CODE_SHIFT={shift or 0}",
                    f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "-j", "2", "--target", "tarn_native_step"], check=True,
                   stdout=subprocess.DEVNULL)
    if shift is None:
        return out
    kept = os.path.join(out, f"shift-{shift}")
    os.makedirs(kept, exist_ok=True)
    for f in os.listdir(out):
        if f.startswith("tarn_native_step.") and f.endswith(".so"):
            shutil.copy2(os.path.join(out, f), kept)
    return kept


def shifts(layouts: int) -> list[int]:
    """k KB plus 0, 48, 32 or 16 bytes, for k < layouts: other pages and
    other alignments within a cache line."""
    return [1024 * k + (48 * k) % 64 for k in range(layouts)]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("a", nargs="?")
    ap.add_argument("b", nargs="?")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, help="TARN_NATIVE_THREADS for the children (default: as set here)")
    ap.add_argument("--without-checks", action="store_true",
                    help="build this checkout without (A) and with (B) the per-operation checks and compare")
    ap.add_argument("--switched-checks", action="store_true",
                    help="build this checkout once, with the checks switched off (A) and on (B) at load")
    ap.add_argument("--configs", default=",".join(f"{b}x{h // 1024}K" for b, h in CONFIGS),
                    help="batch x tokens per row, comma-separated (default: %(default)s)")
    ap.add_argument("--backends", default="exact,candidate", help="default: %(default)s")
    ap.add_argument("--layouts", type=int, default=1,
                    help="with --without-checks: pairs of builds with the code placed differently")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    env = dict(os.environ)
    if args.threads is not None:
        env["TARN_NATIVE_THREADS"] = str(args.threads)
    try:
        configs = json.dumps([[int(b), 1024 * int(h.rstrip("K"))] for b, h in
                              (c.split("x") for c in args.configs.split(",") if c)])
    except ValueError:
        ap.error(f"--configs: {args.configs!r} is not a list like 1x16K,64x16K")
    backends = json.dumps([n for n in args.backends.split(",") if n])
    if args.layouts > 1 and not args.without_checks:
        ap.error("--layouts goes with --without-checks")
    # Each pair of sides (one pair per layout): their build directories.
    if args.without_checks:
        layouts = [(build_module(root, "bench-without-checks", "off", k),
                    build_module(root, "bench-with-checks", "on", k))
                   for k in (shifts(args.layouts) if args.layouts > 1 else [None])]
    elif args.switched_checks:
        d = build_module(root, "bench-check-switch", "switched")
        layouts = [(d, d)]
    elif args.a is None or args.b is None:
        ap.error("give DIR_A and DIR_B, --without-checks or --switched-checks")
    else:
        layouts = [(args.a, args.b)]
    # Per layout, side and configuration, each round's figures ("wall",
    # "cpu", "best").
    results: list[list[dict[str, list[dict[str, float]]]]] = [[{}, {}] for _ in layouts]
    # Per layout and configuration, each round's median B/A of adjacent
    # chunks, when one child times both sides.
    paired: list[dict[str, list[float]]] = [{} for _ in layouts]
    load = os.getloadavg()

    def child(d: str, mode: str, other: str = "") -> dict[str, Any]:
        out = subprocess.run([sys.executable, "-c", CHILD, os.path.abspath(d), here, configs, mode, backends,
                              os.path.abspath(other) if other else ""],
                             check=True, capture_output=True, text=True, env=env).stdout
        return json.loads(out)

    for _ in range(args.rounds):
        for layout, (a_dir, b_dir) in enumerate(layouts):
            if args.switched_checks or args.without_checks:
                # One child times both sides, alternating chunks of steps:
                # one build with the checks switched, or both builds.
                got = child(a_dir, "switched") if args.switched_checks else child(a_dir, "paired", b_dir)
                for k, v in got.items():
                    results[layout][0].setdefault(k, []).append(v["A"])
                    results[layout][1].setdefault(k, []).append(v["B"])
                    paired[layout].setdefault(k, []).append(v["paired"])
                continue
            for side, d in enumerate((a_dir, b_dir)):
                for k, v in child(d, "").items():
                    results[layout][side].setdefault(k, []).append(v)
    print(f"median of {args.rounds} alternating rounds, ns per row-token; wall time and the process's CPU "
          f"time (TARN_NATIVE_THREADS={env.get('TARN_NATIVE_THREADS', 'unset')}, load average before "
          f"{load[0]:.1f})")
    print(f"  {'configuration':<20} {'wall A':>8} {'wall B':>8} {'B/A':>6}   {'cpu A':>8} {'cpu B':>8} {'B/A':>6}"
          f"   {'best A':>8} {'best B':>8} {'B/A':>6}" + ("   paired" if paired[0] else ""))
    per_layout: dict[str, list[float]] = {}
    for k in results[0][0]:
        line = f"  {k:<20}"
        for clock in ("wall", "cpu", "best"):
            a = [statistics.median(r[clock] for r in got[0][k]) for got in results]
            b = [statistics.median(r[clock] for r in got[1][k]) for got in results]
            ratios = [y / x for x, y in zip(a, b)]
            if clock == "cpu":
                per_layout[k] = ratios
            line += (f" {statistics.median(a):>8.0f} {statistics.median(b):>8.0f} "
                     f"{statistics.geometric_mean(ratios):>6.3f}  ")
        if paired[0]:
            per_layout[k] = [statistics.median(got[k]) for got in paired]
            line += f" {statistics.geometric_mean(per_layout[k]):>6.3f}"
        print(line)
    for layout, (a_dir, b_dir) in enumerate(layouts):
        print(f"  A = {a_dir}\n  B = {b_dir}")
    if len(layouts) > 1:
        print("  B/A: the geometric mean over the layouts of each layout's B/A; per layout, "
              + ("the paired B/A:" if paired[0] else "CPU time:"))
        for k, ratios in per_layout.items():
            print(f"    {k:<20} " + " ".join(f"{r:.3f}" for r in ratios))
    if args.switched_checks:
        print("  A: the checks switched off, B: on, in alternating chunks of steps in one process")
    if args.without_checks:
        print("  A: the build without the checks, B: the build with them, both in one process, in alternating "
              "chunks of steps, each build on each of two states in turn")
    if paired[0]:
        print("  paired: the median over rounds of the median B/A of adjacent chunks' CPU time")
    if args.without_checks or args.switched_checks:
        print("  B/A - 1 is the share of a step that the checks cost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
