"""Generates a small worker-firm-year panel and demeans it."""

import numpy as np

import quorin

rng = np.random.default_rng(0)
n_obs = 100_000
categories = np.asfortranarray(
    np.column_stack(
        [
            rng.integers(0, 5_000, n_obs),  # worker
            rng.integers(0, 500, n_obs),  # firm
            rng.integers(0, 20, n_obs),  # year
        ]
    ).astype(np.uint32)
)
y = rng.standard_normal(n_obs) + 0.1 * categories[:, 2]

if hasattr(quorin, "solve"):
    result = quorin.solve(categories, y)
    print(result)
    print("converged:", result.converged, "iterations:", result.iterations)
    print("demeaned[:5]:", result.demeaned[:5])
else:
    print("quorin", quorin._quorin.__name__, "loaded; solvers not built yet")
