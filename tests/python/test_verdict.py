"""converged and the light-row warning are measurements of the answer
returned: right answers are trusted, warnings come only where rows are off,
and what a warning advises clears it."""

import functools
import pathlib
import re
import warnings

import numpy as np
import pytest

from quorin import LsmrOptions, PreconditionerConfig, Solver, solve
from test_weights import least_squares

DATA = pathlib.Path(__file__).parent / "data"
CONFIGS = {"default": None, "diagonal": PreconditionerConfig.Diagonal}


def solve_caught(*args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = solve(*args, **kwargs)
    return r, [str(c.message) for c in caught if issubclass(c.category, UserWarning)]


def error(r, reference, y, w):
    rows = w > 0
    return np.max(np.abs(r.demeaned - reference)[rows]) / np.max(np.abs(y[rows]))


def users_panel(kind, n=3000, seed=7):
    """Three factors (300/60/10 levels) with weights as users have them."""
    rng = np.random.default_rng(seed)
    cats = np.asfortranarray(np.column_stack(
        [rng.integers(0, 300, n), rng.integers(0, 60, n), rng.integers(0, 10, n)]).astype(np.uint32))
    y = (rng.standard_normal(300)[cats[:, 0]] + rng.standard_normal(60)[cats[:, 1]]
         + rng.standard_normal(n))
    if kind == "lognormal1":
        w = rng.lognormal(0, 1, n)
    elif kind == "lognormal2":
        w = rng.lognormal(0, 2, n)
    elif kind == "population":
        w = 10 ** rng.uniform(2, 7, n)
    elif kind == "frequency":
        w = rng.integers(1, 10**4, n).astype(float)
    else:  # a few stray tiny rows among ordinary weights
        w = rng.uniform(0.5, 2, n)
        w[rng.choice(n, 4, replace=False)] = [1e-12, 1e-200, 1e-300, 5e-324]
    return cats, y, w


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("kind", ["lognormal1", "lognormal2", "population", "frequency", "stray",
                                  "fixture"])
def test_weights_as_users_have_them_are_solved_silently(kind, config):
    if kind == "fixture":
        d = np.load(DATA / "weights_as_users_have.npz")
        cats, y, w, reference = np.asfortranarray(d["cats"]), d["y"], d["w"], d["reference"]
    else:
        cats, y, w = users_panel(kind)
        reference = least_squares(cats, y, w)
    r, caught = solve_caught(cats, y, weights=w, preconditioner=CONFIGS[config])
    assert caught == []
    assert r.converged
    assert error(r, reference, y, w) < (1e-6 if config == "default" else 1e-5)


def test_exact_fit_with_a_reused_preconditioner_is_converged():
    # A response in the span of the fixed effects: the residual is rounding
    # noise, and a preconditioner passed back for the same categories must
    # not turn that into a verdict of not converged.
    rng = np.random.default_rng(0)
    n = 1000
    cats = np.asfortranarray(
        np.column_stack([rng.integers(0, 100, n), rng.integers(0, 20, n)]).astype(np.uint32))
    y = rng.standard_normal(100)[cats[:, 0]] + rng.standard_normal(20)[cats[:, 1]]
    for config in CONFIGS.values():
        s = Solver(cats, None, config)
        fresh = s.solve(y)
        reused = solve(cats, y, preconditioner=s.preconditioner)
        assert fresh.converged and reused.converged
        assert np.max(np.abs(reused.demeaned)) < 1e-6 * np.max(np.abs(y))


# The shared fixtures: (file, config, tol) -> the answer is within `within` of
# the dense reference, converged unless noted (None: either), and warned
# about with a bound only where level weight sums lie 1e8 and more apart
# (runaway_tol0, light_levels_1e9), where no estimate is trusted.
FIXTURES = [
    ("runaway_weighted", "default", 1e-12, 1e-9, True),
    ("runaway_weighted", "diagonal", 1e-12, 1e-9, True),
    ("runaway_weighted", "default", 0.0, 1e-9, None),
    ("runaway_tol0", "default", 1e-12, 1e-5, None),
    ("runaway_tol0", "diagonal", 0.0, 1e-5, None),
    ("light_levels_1e9", "default", 1e-8, 1e-6, True),
    ("weights_as_users_have", "default", 1e-8, 1e-6, True),
    ("weights_as_users_have", "diagonal", 1e-8, 1e-5, True),
    ("weights_as_users_have", "default", 0.0, 1e-8, None),
]
BOUNDED = {"runaway_tol0", "light_levels_1e9"}


@functools.lru_cache(maxsize=None)
def fixture(name):
    """The fixture's categories, response, weights and dense reference."""
    d = np.load(DATA / f"{name}.npz")
    cats, y, w = np.asfortranarray(d["cats"]), d["y"], d["w"]
    return cats, y, w, d["reference"] if "reference" in d else least_squares(cats, y, w)


@pytest.mark.parametrize("name,config,tol,within,converged", FIXTURES)
def test_shared_fixtures(name, config, tol, within, converged):
    cats, y, w, reference = fixture(name)
    r, caught = solve_caught(cats, y, LsmrOptions(tol=tol, maxiter=5000), weights=w,
                             preconditioner=CONFIGS[config])
    e = error(r, reference, y, w)
    if converged is not None:
        assert r.converged == converged
    if r.converged or not caught:
        assert e < within, e
    if name in BOUNDED:
        bound = re.search(r"may be off by (?:up to|about) (\S+) of max", caught[0]) if caught else None
        assert bound is None or e <= float(bound.group(1)), (e, caught)
    else:
        assert caught == []


def test_a_printed_remedy_clears_its_warning():
    # Light links that the residual barely sees: the warning gives a bound
    # and the tolerance that brings it under 1e-3; passed back, that
    # tolerance solves silently, within the bound.
    cats, y, w, reference = fixture("runaway_tol0")
    r, caught = solve_caught(cats, y, weights=w)
    assert len(caught) == 1, caught
    named = re.search(r"tol=(\S+) bounds them by 1e-3\.$", caught[0])
    assert named, caught[0]
    r, caught = solve_caught(cats, y, LsmrOptions(tol=float(named.group(1)), maxiter=5000),
                             weights=w)
    assert caught == []
    assert error(r, reference, y, w) < 1e-3
    # The iteration limit: the warning says to raise maxiter, and doing so
    # clears it.
    cats, y, w = users_panel("stray")
    w[cats[:, 0] % 10 == 0] *= 1e-6  # one level in ten of factor 0 light
    r, caught = solve_caught(cats, y, LsmrOptions(maxiter=1), weights=w,
                             preconditioner=PreconditionerConfig.Diagonal)
    assert not r.converged and len(caught) == 1, caught
    assert "a larger maxiter lets it go on" in caught[0]
    r, caught = solve_caught(cats, y, weights=w, preconditioner=PreconditionerConfig.Diagonal)
    assert r.converged and caught == []
    assert error(r, least_squares(cats, y, w), y, w) < 1e-5


@pytest.mark.parametrize("tol", [1e-8, 1e-12])
def test_the_verdict_on_an_answer_does_not_depend_on_the_claims_before_it(tol):
    # Level weight sums 8e12 apart. At tol 1e-8 the estimate calls an early
    # iterate's rows right, and they then move by 8e-2; the iteration goes on
    # to the same right answer as at tol 1e-12, where no such claim is made.
    # The verdict reads that answer, not the way to it: converged at both
    # tolerances. The bound still warns, as no estimate is trusted this far
    # apart.
    cats, y, w, reference = fixture("light_levels_8e12")
    r, caught = solve_caught(cats, y, LsmrOptions(tol=tol), weights=w)
    assert error(r, reference, y, w) < 1e-9
    assert r.converged
    assert len(caught) == 1 and "converged is False" not in caught[0], caught
