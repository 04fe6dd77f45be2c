"""Honest convergence over many weighted panels with tight tolerances.

Solves small panels whose weights span many orders of magnitude (1 and 1e-8
on random halves of the rows, or log-uniform over 1e-4..1e4), with 2 to 4
factors, 300 to 2,500 rows and, in half of them, level codes that never
occur, in four configurations (default, additive with dense_threshold=0,
Diagonal, Off) at tolerances 1e-12, 1e-13, 1e-14 and 0 with an iteration
limit of 20,000 (so that slow configurations reach their floor), and counts:

  - converged=True with a residual above 1e-6 (must be 0);
  - at 1e-13, 1e-14 and 0, a returned residual above 1e-8 (must be 0);
  - errors (must be 0), and runs that stopped at the limit;

and prints the distribution of iterations and of the returned residual.

    python bench/convergence_sweep.py [n_problems] [first_seed]

Each problem gives 16 solves; the default, 625 problems, gives 10,000.
"""

import collections
import multiprocessing
import sys

import numpy as np

import quorin
from quorin import AdditiveSchwarz, LocalSolverConfig, LsmrOptions, PreconditionerConfig

CONFIGS = {
    "default": None,
    "dense0": AdditiveSchwarz(LocalSolverConfig(dense_threshold=0)),
    "diagonal": PreconditionerConfig.Diagonal,
    "off": PreconditionerConfig.Off,
}
TOLS = (1e-12, 1e-13, 1e-14, 0.0)
# Enough for Off and Diagonal to reach their floor on these panels; runs whose
# light rows keep the iteration going past its tolerance can still meet it
# (about 6% of the solves, all Off or Diagonal, not converged).
MAXITER = 20000


def panel(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(300, 2501))
    n_factors = int(rng.integers(2, 5))
    levels = [max(2, n // int(rng.integers(2, 9))), max(2, n // int(rng.integers(3, 12)))]
    levels += [int(rng.integers(2, 21)) for _ in range(n_factors - 2)]
    cats = np.column_stack([rng.integers(0, k, n) for k in levels])
    if rng.random() < 0.5:  # leave some codes unused
        for f in range(n_factors):
            unused = rng.integers(0, levels[f], max(1, levels[f] // 10))
            cats[np.isin(cats[:, f], unused), f] = levels[f] - 1
    cats = np.asfortranarray(cats.astype(np.uint32))
    if rng.random() < 0.5:
        w = np.ones(n)
        w[rng.random(n) < 0.5] = 1e-8
    else:
        w = np.exp(rng.uniform(np.log(1e-4), np.log(1e4), n))
    y = rng.standard_normal(n) + cats[:, 0] % 3
    return cats, y, w


def run(seed):
    cats, y, w = panel(seed)
    rows = []
    for name, config in CONFIGS.items():
        for tol in TOLS:
            try:
                r = quorin.solve(cats, y, LsmrOptions(tol=tol, maxiter=MAXITER), weights=w,
                                 preconditioner=config)
                finite = bool(np.isfinite(r.x).all() and np.isfinite(r.demeaned).all())
                rows.append((seed, name, tol, r.converged, r.iterations, r.residual, finite, None))
            except Exception as e:  # counted, never expected
                rows.append((seed, name, tol, False, 0, float("nan"), False, repr(e)))
    return rows


def main():
    n_problems = int(sys.argv[1]) if len(sys.argv) > 1 else 625
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    with multiprocessing.Pool() as pool:
        rows = [row for chunk in pool.map(run, range(first, first + n_problems)) for row in chunk]
    false_claims = [r for r in rows if r[3] and not (r[5] <= 1e-6 and r[6])]
    inaccurate = [r for r in rows if r[2] in (1e-13, 1e-14, 0.0) and not r[5] <= 1e-8]
    errors = [r for r in rows if r[7] is not None]
    at_limit = [r for r in rows if r[4] == MAXITER]
    print(f"solves: {len(rows)} ({n_problems} panels x {len(CONFIGS)} configurations x "
          f"{len(TOLS)} tolerances)")
    print(f"converged=True with residual > 1e-6 or a non-finite output: {len(false_claims)}")
    print(f"tol in (1e-13, 1e-14, 0) with residual > 1e-8: {len(inaccurate)}")
    print(f"errors: {len(errors)}")
    print(f"stopped at the iteration limit ({MAXITER}): {len(at_limit)}")
    for r in (false_claims + inaccurate + errors)[:20]:
        print("  ", r)
    print()
    print(f"{'config':10s} {'tol':>7s} {'converged':>10s} {'median it':>10s} {'max it':>7s} "
          f"{'max residual':>13s}")
    by = collections.defaultdict(list)
    for r in rows:
        by[(r[1], r[2])].append(r)
    for (name, tol), group in by.items():
        its = [g[4] for g in group]
        print(f"{name:10s} {tol:7.0e} {sum(g[3] for g in group):10d} {int(np.median(its)):10d} "
              f"{max(its):7d} {max(g[5] for g in group):13.2e}")


if __name__ == "__main__":
    main()
