"""Generates a worker-firm-year panel, demeans an outcome by all three fixed
effects, and prints what came back."""

import numpy as np

import quorin

rng = np.random.default_rng(0)
n_obs = 100_000
n_workers, n_firms, n_years = 5_000, 500, 20

# Codes in column-major order: the solver reads each factor as one run.
categories = np.asfortranarray(
    np.column_stack(
        [
            rng.integers(0, n_workers, n_obs),
            rng.integers(0, n_firms, n_obs),
            rng.integers(0, n_years, n_obs),
        ]
    ).astype(np.uint32)
)
effects = [rng.standard_normal(n) for n in (n_workers, n_firms, n_years)]
y = sum(e[categories[:, f]] for f, e in enumerate(effects)) + rng.standard_normal(n_obs)
weights = rng.uniform(0.5, 2.0, n_obs)

result = quorin.solve(categories, y, weights=weights)
print(f"observations: {n_obs}, coefficients: {result.x.size}")
print(f"converged: {result.converged} after {result.iterations} iterations")
print(f"relative residual of the normal equations: {result.residual:.3e}")
print(
    f"time: {result.time_total:.3f} s total, {result.time_setup:.3f} s set-up, "
    f"{result.time_solve:.3f} s solve"
)
print("demeaned[:5]:", np.round(result.demeaned[:5], 4))
print(f"std of y: {y.std():.4f}, std of the demeaned outcome: {result.demeaned.std():.4f}")

# A persistent solver builds once and then demeans several outcomes together.
solver = quorin.Solver(categories, weights)
Y = np.column_stack([y, rng.standard_normal(n_obs)])
batch = solver.solve_batch(Y)
print("batch: converged", batch.converged, "iterations", batch.iterations)
print(
    "max difference to the single solve:",
    f"{np.abs(batch.demeaned[:, 0] - result.demeaned).max():.2e}",
)
