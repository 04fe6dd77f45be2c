"""Build time of the additive Schwarz preconditioner on one large subdomain.

2,000,000 observations with two factors of 200,000 and 20,000 levels and
uniform random codes (one factor pair, so one subdomain whose Schur
complement lives on the 20,000 levels of the smaller factor). For each
local-solver configuration, prints the time of quorin.Solver(cats) (the
preconditioner build, which dominates it), then the iterations and the time
of one solve with a random right-hand side.

Configurations:
  default              sampled Schur complement, AC2 with split_merge 2
  exact schur          exact Schur complement (about ten times denser), AC2
  AC (no split-merge)  exact Schur complement (LocalSolverConfig leaves
                       approx_schur unset), AC
  sampled schur + AC   sampled Schur complement, AC

    python bench/additive_build_bench.py
"""

import time

import numpy as np

import quorin

rng = np.random.default_rng(1)
n = 2_000_000
cats = np.asfortranarray(np.column_stack([rng.integers(0, 200_000, n),
                                          rng.integers(0, 20_000, n)]).astype(np.uint32))
sampled = quorin.ApproxSchurConfig()
ac = quorin.ApproxCholConfig(split_merge=None)
configs = [
    ("default", None),
    ("exact schur", quorin.LocalSolverConfig(approx_schur=None)),
    ("AC (no split-merge)", quorin.LocalSolverConfig(approx_chol=ac)),
    ("sampled schur + AC", quorin.LocalSolverConfig(approx_schur=sampled, approx_chol=ac)),
]
for name, ls in configs:
    cfg = quorin.AdditiveSchwarz(local_solver=ls) if ls is not None else None
    t = time.perf_counter()
    s = quorin.Solver(cats, preconditioner=cfg)
    tb = time.perf_counter() - t
    r = s.solve(rng.standard_normal(n))
    print(f"{name:22s} build {tb:.2f}s  iters {r.iterations} solve {r.time_solve:.2f}s")
