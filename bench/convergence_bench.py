"""Iterations and solve times of the benchmark panels, this build against an
earlier one.

Panels (the example's and the benchmarks' own):
  panel 100k   100,000 rows, workers/firms/years 5,000/500/20, weights
               uniform(0.5, 2) (examples/demean_panel.py)
  panel 1M     1,000,000 rows, 100,000 workers, 10,000 firms, weights
               uniform(0.5, 2) (bench/reuse_bench.py)
  panel 2M     2,000,000 rows, 200,000 and 20,000 levels, no weights
               (bench/additive_build_bench.py)
For each panel and configuration (default, Diagonal and Off on the two
smaller panels, default on the largest) a Solver is built once and the same
response is solved seven times at the default tolerance; the script prints the
iterations, whether it converged and the fastest solve. With a baseline the
two builds take turns, three rounds each, and each prints its best round (the
machine's other load moves single runs by tens of percent).

    python bench/convergence_bench.py [--baseline PYTHON]

With --baseline, the same measurements run under PYTHON (an interpreter with
the earlier quorin installed) right after this build's, and both are printed
side by side.
"""

import json
import subprocess
import sys
import time

import numpy as np


def panels():
    rng = np.random.default_rng(0)
    n = 100_000
    cats = np.column_stack([rng.integers(0, k, n) for k in (5_000, 500, 20)])
    cats = np.asfortranarray(cats.astype(np.uint32))
    effects = [rng.standard_normal(k) for k in (5_000, 500, 20)]
    y = sum(e[cats[:, f]] for f, e in enumerate(effects)) + rng.standard_normal(n)
    yield "panel 100k", cats, y, rng.uniform(0.5, 2.0, n), ("default", "diagonal", "off")

    rng = np.random.default_rng(1)
    n = 1_000_000
    cats = np.asfortranarray(np.column_stack(
        [rng.integers(0, 100_000, n), rng.integers(0, 10_000, n)]).astype(np.uint32))
    yield "panel 1M", cats, rng.standard_normal(n), rng.uniform(0.5, 2.0, n), (
        "default", "diagonal", "off")

    rng = np.random.default_rng(1)
    n = 2_000_000
    cats = np.asfortranarray(np.column_stack(
        [rng.integers(0, 200_000, n), rng.integers(0, 20_000, n)]).astype(np.uint32))
    yield "panel 2M", cats, rng.standard_normal(n), None, ("default",)


def measure():
    import quorin

    configs = {"default": None, "diagonal": quorin.PreconditionerConfig.Diagonal,
               "off": quorin.PreconditionerConfig.Off}
    rows = []
    for name, cats, y, w, which in panels():
        for config in which:
            solver = quorin.Solver(cats, w, preconditioner=configs[config])
            times, r = [], None
            for _ in range(7):
                t = time.perf_counter()
                r = solver.solve(y)
                times.append(time.perf_counter() - t)
            rows.append((name, config, r.iterations, r.converged, min(times)))
    return rows


def main():
    if "--measure" in sys.argv:
        print(json.dumps(measure()))
        return
    def run(python):
        out = subprocess.run([python, __file__, "--measure"], capture_output=True, text=True,
                             check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])

    def best(rounds):
        return [min(rows, key=lambda r: r[4]) for rows in zip(*rounds)]

    baseline = sys.argv[sys.argv.index("--baseline") + 1] if "--baseline" in sys.argv else None
    rounds, base_rounds = [], []
    for k in range(3 if baseline else 1):
        if baseline and k % 2 == 0:
            base_rounds.append(run(baseline))
        rounds.append(run(sys.executable))
        if baseline and k % 2 == 1:
            base_rounds.append(run(baseline))
    mine = best(rounds)
    theirs = best(base_rounds) if baseline else None
    head = f"{'panel':11s} {'config':9s} {'iters':>6s} {'conv':>5s} {'solve s':>8s}"
    print(head + ("   |  baseline: iters  conv  solve s" if theirs else ""))
    for i, (name, config, it, conv, t) in enumerate(mine):
        line = f"{name:11s} {config:9s} {it:6d} {conv!s:>5s} {t:8.3f}"
        if theirs:
            _, _, it0, conv0, t0 = theirs[i]
            line += f"   |  {it0:15d} {conv0!s:>5s} {t0:8.3f}"
        print(line)


if __name__ == "__main__":
    main()
