"""Solves with a reused additive Schwarz preconditioner on a worker-firm panel.

1,000,000 observations: 100,000 workers seen 10 times each, 10,000 firms,
a worker moving to a random firm with probability 0.2 before each later
observation; weights uniform in [1, 2]. The preconditioner is built once
(quorin.Solver(cats, w)); then, each the median of --repeats runs:

  Solver(p)   quorin.Solver(cats, w, preconditioner=p): the categories
              copied, the checks of a pre-built preconditioner
  solve(p)    quorin.solve(cats, y, weights=w, preconditioner=p)
  batch(p)    quorin.solve_batch(cats, Y, weights=w, preconditioner=p), 4 columns

and a hash of the demeaned response of solve(p). With more than one thread
the last bits of a solve vary from run to run; run with QUORIN_NUM_THREADS=1
to see from the hashes whether two builds solve bit-identically.

Each interpreter given runs the measurements in a process of its own, the
interpreters taking turns for --rounds rounds; the figures are printed side by
side, one column per interpreter (the best round of each). To compare two
builds, install each into its own environment:

    python bench/reuse_bench.py /path/to/before/bin/python /path/to/after/bin/python

Without interpreters the current one is measured alone.
"""

import argparse
import hashlib
import json
import subprocess
import sys
import time


def panel():
    import numpy as np

    rng = np.random.default_rng(7)
    workers, periods, firms = 100_000, 10, 10_000
    firm = rng.integers(0, firms, workers)
    codes = np.empty((workers, periods), dtype=np.uint32)
    for t in range(periods):
        if t > 0:
            move = rng.random(workers) < 0.2
            firm = np.where(move, rng.integers(0, firms, workers), firm)
        codes[:, t] = firm
    worker = np.repeat(np.arange(workers, dtype=np.uint32), periods)
    cats = np.asfortranarray(np.column_stack([worker, codes.ravel()]))
    n = cats.shape[0]
    y = rng.standard_normal(workers)[worker] + rng.standard_normal(firms)[cats[:, 1]]
    y = y + rng.standard_normal(n)
    w = rng.uniform(1.0, 2.0, n)
    Y = np.column_stack([y + k * rng.standard_normal(n) for k in range(4)])
    return cats, y, Y, w


def measure(repeats):
    import numpy as np

    import quorin

    cats, y, Y, w = panel()
    t = time.perf_counter()
    p = quorin.Solver(cats, w).preconditioner
    build = time.perf_counter() - t

    def median(call):
        times = []
        for _ in range(repeats):
            t = time.perf_counter()
            out = call()
            times.append(time.perf_counter() - t)
        return float(np.median(times)), out

    solver, _ = median(lambda: quorin.Solver(cats, w, preconditioner=p))
    solve, r = median(lambda: quorin.solve(cats, y, weights=w, preconditioner=p))
    batch, _ = median(lambda: quorin.solve_batch(cats, Y, weights=w, preconditioner=p))
    return {
        "build": build,
        "Solver(p)": solver,
        "solve(p)": solve,
        "batch(p)": batch,
        "iterations": r.iterations,
        "demeaned hash": hashlib.sha256(r.demeaned.tobytes()).hexdigest()[:12],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("python", nargs="*", help="interpreters to compare")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.repeats)))
        return
    pythons = args.python or [sys.executable]
    best = [None] * len(pythons)
    for _ in range(args.rounds):
        for i, py in enumerate(pythons):
            out = subprocess.run([py, __file__, "--child", f"--repeats={args.repeats}"],
                                 check=True, capture_output=True, text=True).stdout
            got = json.loads(out.strip().splitlines()[-1])
            if best[i] is None:
                best[i] = got
            else:
                for key, value in got.items():
                    if isinstance(value, float):
                        best[i][key] = min(best[i][key], value)
    width = 16
    print(f"{'':14s}" + "".join(f"{'#' + str(i + 1):>{width}s}" for i in range(len(pythons))))
    for key in best[0]:
        cells = []
        for b in best:
            v = b[key]
            cells.append(f"{v * 1e3:{width - 3}.1f} ms" if isinstance(v, float) else f"{v:>{width}}")
        print(f"{key:14s}" + "".join(cells))
    for i, py in enumerate(pythons):
        print(f"#{i + 1}: {py}")


if __name__ == "__main__":
    main()
