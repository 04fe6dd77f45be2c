import numpy as np
import pytest


def make_categories(rng, n_obs, levels, order="F"):
    """n_obs x len(levels) uint32 codes; factor f draws from 0 .. levels[f] - 1."""
    cols = [rng.integers(0, n, n_obs) for n in levels]
    return np.array(np.column_stack(cols), dtype=np.uint32, order=order)


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def problem(rng):
    """A small two-factor problem: F-ordered categories, response, weights."""
    categories = make_categories(rng, 40, [6, 4])
    y = rng.standard_normal(40)
    weights = rng.uniform(0.5, 2.0, 40)
    return categories, y, weights
