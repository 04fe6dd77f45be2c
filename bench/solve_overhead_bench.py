"""What a solve costs outside its iterations, against one iteration.

For each panel and preconditioner configuration a Solver is built once; then
Solver.solve(y) runs with LsmrOptions(maxiter=1) and with maxiter=9, --reps
times each, alternating, and the best time of each is kept. One iteration is
the slope between the two (over the iterations the two solves report), and
the cost outside the iterations is the maxiter=1 solve less one iteration:

  outside    best(maxiter=1) - iteration
  iteration  (best(maxiter=9) - best(maxiter=1)) / (its(9) - its(1))
  ratio      outside / iteration
  faults     minor page faults per maxiter=1 solve (new pages touched)

Panels (unweighted unless --weighted):
  person-year  500,000 persons x 20 years, 10% of rows dropped (9.0M rows)
  firm-year    Zipf(1.5) firms (about 22,000) x 30 years, 2,000,000 rows
  five         five effects (200,000 / 20,000 / 2,000 / 300 / 20 levels),
               1,400,000 rows

Each thread count runs in a process of its own (QUORIN_NUM_THREADS). Each
interpreter given is measured in turn and the figures are printed side by
side, one column group per interpreter:

    python bench/solve_overhead_bench.py /work/base/.venv/bin/python .venv/bin/python

Without interpreters the current one is measured alone. Timings on a shared
machine are noisy: compare best-of figures, and rerun when in doubt.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

CONFIGS = ("off", "diagonal", "default")
PANELS = ("person-year", "firm-year", "five")


def make_panel(name, weighted):
    import numpy as np

    rng = np.random.default_rng(11)
    if name == "person-year":
        persons, years = 500_000, 20
        p = np.repeat(np.arange(persons, dtype=np.uint32), years)
        t = np.tile(np.arange(years, dtype=np.uint32), persons)
        keep = rng.random(p.size) >= 0.1
        cols = [p[keep], t[keep]]
    elif name == "firm-year":
        n = 2_000_000
        f = rng.zipf(1.5, 3 * n)
        f = f[f <= 10**7][:n]
        _, firm = np.unique(f, return_inverse=True)
        cols = [firm.astype(np.uint32), rng.integers(0, 30, n).astype(np.uint32)]
    elif name == "five":
        n = 1_400_000
        worker = np.sort(rng.integers(0, 200_000, n)).astype(np.uint32)
        firm = rng.integers(0, 20_000, 200_000)[worker]
        move = rng.random(n) < 0.1
        firm = np.where(move, rng.integers(0, 20_000, n), firm).astype(np.uint32)
        cols = [worker, firm, rng.integers(0, 2_000, n).astype(np.uint32),
                rng.integers(0, 300, n).astype(np.uint32),
                rng.integers(0, 20, n).astype(np.uint32)]
    else:
        raise ValueError(name)
    cats = np.asfortranarray(np.column_stack(cols).astype(np.uint32))
    n = cats.shape[0]
    y = rng.standard_normal(n)
    for c in cols:
        y += rng.standard_normal(int(c.max()) + 1)[c]
    w = rng.uniform(0.5, 2.0, n) if weighted else None
    return cats, y, w


def measure(panels, configs, reps, weighted):
    import quorin

    choice = {"off": quorin.PreconditionerConfig.Off,
              "diagonal": quorin.PreconditionerConfig.Diagonal, "default": None}
    one, nine = quorin.LsmrOptions(maxiter=1), quorin.LsmrOptions(maxiter=9)
    for name in panels:
        cats, y, w = make_panel(name, weighted)
        for config in configs:
            pc = choice[config]
            solver = (quorin.Solver(cats, weights=w) if pc is None
                      else quorin.Solver(cats, weights=w, preconditioner=pc))
            solver.solve(y, one)
            best1 = best9 = float("inf")
            its1 = its9 = 0
            faults = None
            for _ in range(reps):
                f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                t0 = time.perf_counter()
                r = solver.solve(y, one)
                t1 = time.perf_counter()
                f1 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                faults = f1 - f0 if faults is None else min(faults, f1 - f0)
                best1, its1 = min(best1, t1 - t0), r.iterations
                del r
                t0 = time.perf_counter()
                r = solver.solve(y, nine)
                best9, its9 = min(best9, time.perf_counter() - t0), r.iterations
                del r
            iteration = (best9 - best1) / max(its9 - its1, 1)
            outside = best1 - iteration * its1
            print(json.dumps({"panel": name, "rows": int(cats.shape[0]), "config": config,
                              "solve1": best1, "solve9": best9, "its1": its1, "its9": its9,
                              "iteration": iteration, "outside": outside,
                              "ratio": outside / iteration if iteration > 0 else float("nan"),
                              "faults": faults}), flush=True)
            del solver


def child_records(python, threads, args):
    env = dict(os.environ, QUORIN_NUM_THREADS=str(threads))
    cmd = [python, os.path.abspath(__file__), "--child", "--reps", str(args.reps),
           "--panels", *args.panels, "--configs", *args.configs]
    if args.weighted:
        cmd.append("--weighted")
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pythons", nargs="*", help="interpreters to compare (default: this one)")
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 4])
    ap.add_argument("--panels", nargs="+", choices=PANELS, default=list(PANELS))
    ap.add_argument("--configs", nargs="+", choices=CONFIGS, default=list(CONFIGS))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--weighted", action="store_true")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        measure(args.panels, args.configs, args.reps, args.weighted)
        return
    pythons = args.pythons or [sys.executable]
    table = {}
    for threads in args.threads:
        for k, python in enumerate(pythons):
            for rec in child_records(python, threads, args):
                table[(threads, rec["panel"], rec["config"], k)] = rec
    head = f"{'threads':>7} {'panel':<12} {'rows':>9} {'config':<9}"
    for k in range(len(pythons)):
        head += f" | {'outside':>8} {'one it':>8} {'ratio':>5} {'faults':>6}"
    print("Weighted." if args.weighted else "Unweighted.", "Times in ms; interpreters:",
          ", ".join(pythons))
    print(head)
    for threads in args.threads:
        for panel in args.panels:
            for config in args.configs:
                recs = [table.get((threads, panel, config, k)) for k in range(len(pythons))]
                if recs[0] is None:
                    continue
                line = f"{threads:>7} {panel:<12} {recs[0]['rows']:>9} {config:<9}"
                for r in recs:
                    line += (f" | {1e3 * r['outside']:8.1f} {1e3 * r['iteration']:8.1f}"
                             f" {r['ratio']:5.2f} {r['faults']:6d}")
                    if r["its9"] - r["its1"] != 8:
                        line += f" (its {r['its1']}->{r['its9']})"
                print(line)


if __name__ == "__main__":
    main()
