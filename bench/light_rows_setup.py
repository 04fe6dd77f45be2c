"""What measuring the light rows costs a solver's construction: the seconds
`quorin.Solver(categories, weights)` takes (best of 3) and the bytes per row
the process still holds once the solver is built.

Three panels of random codes: 2e6 rows over 3 factors of 100,000, 100,000
and 10 levels with 90 % of the rows weighing 1e-7 and the rest 1 (light rows
link groups of levels of the first two factors), 4e6 rows over 4 factors of
100,000, 1,000, 100 and 10 levels with lognormal(0, 2) weights, and the same
4e6 rows unweighted. Each panel is built in a process of its own, with
QUORIN_NUM_THREADS set to each count given by --threads; the bytes held are
the resident size after the first construction (freed memory handed back
with malloc_trim) less the resident size before it, the panel already
made. To compare builds, install each into its own environment and name
their interpreters:

    python bench/light_rows_setup.py --baseline /path/to/before/bin/python

The interpreter running the script is measured first, then every baseline,
side by side.
"""

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import ctypes, json, os, sys, time
import numpy as np
import quorin

case = sys.argv[1]
rng = np.random.default_rng(0)
if case == "light90":
    n, levels = 2_000_000, (100_000, 100_000, 10)
else:
    n, levels = 4_000_000, (100_000, 1_000, 100, 10)
cats = np.asfortranarray(
    np.column_stack([rng.integers(0, k, n) for k in levels]).astype(np.uint32))
if case == "light90":
    w = np.where(rng.random(n) < 0.9, 1e-7, 1.0)
elif case == "lognormal":
    w = rng.lognormal(0.0, 2.0, n)
else:
    w = None

try:
    trim = ctypes.CDLL("libc.so.6").malloc_trim
except OSError:
    trim = lambda _: None
page = os.sysconf("SC_PAGE_SIZE")


def resident():
    trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page


before = resident()
times = []
for k in range(3):
    t = time.perf_counter()
    s = quorin.Solver(cats, w) if w is not None else quorin.Solver(cats)
    times.append(time.perf_counter() - t)
    if k == 0:
        held = resident() - before
    del s
print(json.dumps([min(times), held / n]))
"""

CASES = [
    ("light90", "2e6 rows, 3 factors, 90 % at 1e-7"),
    ("lognormal", "4e6 rows, 4 factors, lognormal(0, 2)"),
    ("unweighted", "4e6 rows, 4 factors, unweighted"),
]


def measure(python, case, threads):
    env = dict(os.environ, QUORIN_NUM_THREADS=str(threads))
    proc = subprocess.run([python, "-c", CHILD, case], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--baseline", action="append", default=[],
                        help="another interpreter to measure (repeatable)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    args = parser.parse_args()
    pythons = [sys.executable] + args.baseline
    for i, python in enumerate(pythons):
        print(f"[{i}] {python}")
    print(f"{'panel':38s} {'threads':>7s}  " +
          "  |  ".join(f"[{i}] {'build s':>7s} {'B/row':>6s}" for i in range(len(pythons))))
    for case, label in CASES:
        for threads in args.threads:
            cells = []
            for i, python in enumerate(pythons):
                r = measure(python, case, threads)
                cells.append(f"[{i}] {'failed':>14s}" if r is None
                             else f"[{i}] {r[0]:7.3f} {r[1]:6.1f}")
            print(f"{label:38s} {threads:>7d}  " + "  |  ".join(cells))


if __name__ == "__main__":
    main()
