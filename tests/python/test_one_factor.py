"""One fixed effect under the default configuration: the weighted level means,
at once, through every entry point; and rows of weight 0, whose response
steers nothing."""

import warnings

import numpy as np
import pytest

from quorin import LsmrOptions, PreconditionerConfig, Solver, solve, solve_batch


def level_means(codes, y, w):
    """y minus the weighted mean of each row's level (0 for a level of no
    weight)."""
    sums = np.bincount(codes, weights=w * y)
    totals = np.bincount(codes, weights=w)
    means = np.divide(sums, totals, out=np.zeros_like(sums), where=totals > 0)
    return y - means[codes]


def panel(kind):
    rng = np.random.default_rng(3)
    if kind == "population-weighted countries":
        per = rng.integers(20, 80, 200)
        codes = np.repeat(np.arange(200), per)
        pop = 10 ** rng.uniform(4, 9.1, 200)
        y = rng.standard_normal(len(codes)) + np.log(pop[codes])
        return codes, y, pop[codes] * rng.uniform(0.8, 1.2, len(codes))
    n = 20_000
    if kind == "Zipf sizes, unweighted":
        codes = np.minimum(rng.zipf(1.5, n) - 1, 1999)
        return codes, rng.standard_normal(n) + codes % 5, None
    codes = rng.integers(0, 900, n)
    y = rng.standard_normal(n) + codes % 7
    if kind == "lognormal sigma 2":
        return codes, y, rng.lognormal(0, 2, n)
    if kind == "lognormal sigma 3":
        return codes, y, rng.lognormal(0, 3, n)
    if kind == "a ninth of the levels 1e-12 lighter":
        return codes, y, np.where(codes % 9 == 0, 1e-12, 1.0) * rng.uniform(1, 2, n)
    # levels 0..49 of weight 0, and a tenth of the other rows
    w = rng.uniform(0.5, 2, n)
    w[(codes < 50) | (rng.random(n) < 0.1)] = 0.0
    return codes, y, w


KINDS = ["population-weighted countries", "Zipf sizes, unweighted", "lognormal sigma 2",
         "lognormal sigma 3", "a ninth of the levels 1e-12 lighter",
         "zero-weight levels and rows"]


def solved(entry, categories, y, w, options):
    if entry == "solve":
        return solve(categories, y, options, weights=w)
    if entry == "Solver.solve":
        return Solver(categories, w).solve(y, options)
    columns = np.column_stack([y, 2.0 * y])
    if entry == "solve_batch":
        return solve_batch(categories, columns, options, weights=w)
    return Solver(categories, w).solve_batch(columns, options)


@pytest.mark.parametrize("tol", [1e-8, 0.0])
@pytest.mark.parametrize("entry", ["solve", "Solver.solve", "solve_batch", "Solver.solve_batch"])
@pytest.mark.parametrize("kind", KINDS)
def test_the_default_returns_the_weighted_level_means_at_once(kind, entry, tol):
    codes, y, w = panel(kind)
    weights = np.ones(len(y)) if w is None else w
    exact = level_means(codes, y, weights)
    rows = weights > 0
    # codes[:, None] has a column stride of 0: one column is column-major all
    # the same, and draws no layout warning.
    categories = codes.astype(np.uint32)[:, None]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = solved(entry, categories, y, w, LsmrOptions(tol=tol))
    assert [str(c.message) for c in caught] == []
    demeaned = np.asarray(r.demeaned).reshape(len(y), -1)
    for j, scale in enumerate([1.0, 2.0][: demeaned.shape[1]]):
        error = np.max(np.abs(demeaned[:, j] - scale * exact)[rows]) / np.max(np.abs(scale * y[rows]))
        assert error <= 1e-12, error
    assert np.all(r.converged)
    assert np.max(r.iterations) <= (3 if tol else 6)
    if kind == "zero-weight levels and rows":
        x = np.asarray(r.x).reshape(-1, demeaned.shape[1])
        assert np.all(x[:50] == 0.0)


def test_the_solver_keeps_no_preconditioner_and_off_stays_plain():
    codes, y, w = panel("population-weighted countries")
    categories = np.asfortranarray(codes.astype(np.uint32)[:, None])
    assert Solver(categories, w).preconditioner is None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        off = solve(categories, y, weights=w, preconditioner=PreconditionerConfig.Off)
    assert off.iterations > 3


@pytest.mark.parametrize("y0", [1e20, 1e25, 1e300])
def test_a_response_on_a_row_of_weight_zero_steers_nothing(y0):
    # Two factors, row 0 of weight 0, two iterations: the verdict, the
    # residual and every other row are those of a 0 there, and row 0 reads
    # its own y minus its fitted value.
    rng = np.random.default_rng(0)
    n = 400
    categories = np.asfortranarray(
        np.column_stack([rng.integers(0, 40, n), rng.integers(0, 30, n)]).astype(np.uint32))
    y = rng.standard_normal(n)
    w = rng.uniform(1, 2, n)
    w[0] = 0.0
    base = solve(categories, y, LsmrOptions(maxiter=2), weights=w)
    y[0] = y0
    r = solve(categories, y, LsmrOptions(maxiter=2), weights=w)
    assert (r.converged, r.iterations, r.residual) == (base.converged, base.iterations,
                                                       base.residual)
    assert not r.converged
    np.testing.assert_array_equal(r.demeaned[1:], base.demeaned[1:])
    np.testing.assert_array_equal(r.x, base.x)
    fitted = r.x[categories[0, 0]] + r.x[categories[:, 0].max() + 1 + categories[0, 1]]
    assert r.demeaned[0] == y0 - fitted


def test_tiny_responses_beside_a_huge_one_of_weight_zero_are_demeaned():
    # The response's scale comes from the rows of positive weight: the tiny
    # values are demeaned, not rounded to zero against 1e300.
    y = np.array([1e300, 1e-30, 3e-30, 2e-30, 7e-30, 4e-30])
    w = np.array([0.0, 1, 1, 1, 1, 1])
    categories = np.asfortranarray(np.column_stack([np.zeros(6), np.arange(6) % 2]).astype(np.uint32))
    r = solve(categories, y, weights=w)
    assert r.converged and r.demeaned[0] == 1e300
    # y minus the mean of its level of the second factor (odd and even rows).
    expected = y[1:] - np.where(np.arange(1, 6) % 2, 7e-30 / 3, 5e-30)
    np.testing.assert_allclose(r.demeaned[1:], expected, rtol=1e-12, atol=0)
